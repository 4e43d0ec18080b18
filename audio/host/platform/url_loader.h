#pragma once
// Stands in for the platform's shared URL loader: downloads one URL into a new temporary file
// inside a given folder and reports the outcome once, on a thread of the loader. libcurl
// implements it for the program (curl_loader.h), a fake that tests complete by hand for the
// tests (fake_loader.h). `start` and `cancel` may be called from any thread and never wait for
// the network.

#include <cstdint>
#include <functional>
#include <string>

namespace tarnel::audio::platform {

struct LoadOutcome {
  bool failed = false;
  std::string error;        // failed: why, as an English sentence
  std::string file;         // the temporary file with the body; empty when there is none
  bool http = false;        // the response was an HTTP response
  std::int32_t status = 0;  // its status code
  bool unstored = false;    // the body came but the folder could hold no file for it
};

class UrlLoader {
 public:
  using Done = std::function<void(LoadOutcome)>;

  virtual ~UrlLoader() = default;

  // Starts downloading url into a temporary file in folder (when the folder cannot hold one, the
  // body is read and dropped, and the outcome says so); done runs once with the outcome, never
  // inside start, unless the load is cancelled first. The caller owns (renames or removes)
  // the outcome's file. Returns the load's id.
  virtual std::uint64_t start(std::string const& url, std::string const& folder, Done done) = 0;
  // Stops a load: its done is not called after cancel returns, and its file is removed.
  virtual void cancel(std::uint64_t id) = 0;
};

}  // namespace tarnel::audio::platform
