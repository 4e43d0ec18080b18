#pragma once
// A URL loader for the tests: records each load and completes it only when the test says so,
// on the test's thread, with the outcome the test gives (writing the body it names into a
// temporary file in the load's folder first). Cancelled loads are recorded and never complete.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/host/platform/url_loader.h"

namespace tarnel::audio::platform {

class FakeLoader final : public UrlLoader {
 public:
  struct Load {
    std::uint64_t id = 0;
    std::string url;
    std::string folder;
    Done done;
    bool cancelled = false;
    bool completed = false;
  };

  // False: cancel is recorded but the load can still be completed, as a loader racing its
  // cancellation would.
  bool honoursCancel = true;

  std::uint64_t start(std::string const& url, std::string const& folder, Done done) override;
  void cancel(std::uint64_t id) override;

  // Completes load i (in start order) with outcome; when body is given it is written to a new
  // temporary file in the load's folder and named as the outcome's file. False when the load is
  // cancelled or already completed (nothing is called then).
  bool complete(std::size_t i, LoadOutcome outcome, std::optional<std::string> body = {});

  std::size_t loads() const;
  Load load(std::size_t i) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Load> loads_;
};

}  // namespace tarnel::audio::platform
