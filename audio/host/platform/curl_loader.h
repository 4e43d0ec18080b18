#pragma once
// The URL loader on libcurl: one worker thread drives every transfer through a multi handle.
// Only http and https are loaded (also after a redirect), redirects are limited, connect and
// total times are bounded, and the body goes to a temporary file created inside the target
// folder (dropped, and the outcome marked unstored, when the folder can hold no file). `start`
// and `cancel` run on any thread; outcomes are reported on the worker thread.
// Destroying the loader cancels every transfer still running.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/platform/url_loader.h"

namespace tarnel::audio::platform {

struct CurlOptions {
  long connectTimeoutMs = 15000;
  long totalTimeoutMs = 600000;
  long maxRedirects = 5;
  std::int64_t maxBytes = std::int64_t(4) << 30;  // a body longer than this fails the load
};

// True when the text parses as an absolute URL (any scheme).
bool parsesAsUrl(std::string const& text);

class CurlLoader final : public UrlLoader {
 public:
  explicit CurlLoader(CurlOptions options = {});
  ~CurlLoader() override;
  CurlLoader(CurlLoader const&) = delete;
  CurlLoader& operator=(CurlLoader const&) = delete;

  std::uint64_t start(std::string const& url, std::string const& folder, Done done) override;
  void cancel(std::uint64_t id) override;

 private:
  struct Transfer;
  void run();

  CurlOptions options_;
  std::mutex mutex_;
  std::condition_variable idle_;  // a completion finished running
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancelled_;
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;  // id of the load whose done is running; 0 none
  bool stopping_ = false;
  void* multi_ = nullptr;
  std::thread worker_;
};

}  // namespace tarnel::audio::platform
