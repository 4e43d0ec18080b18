#pragma once
// The download port of the media worker: turns a remote media URL into a local file. `fetch`
// is called on the media decode thread and answers at once, without waiting for the network;
// the worker asks again on a later pass while a download is under way.

#include <cstdint>
#include <string>

namespace tarnel::audio {

struct FetchResult {
  static constexpr std::int32_t kPending = 0;
  static constexpr std::int32_t kReady = 1;
  static constexpr std::int32_t kFailed = 2;

  std::int32_t state = kPending;
  std::string path;     // the local file, when ready
  std::string message;  // why it failed, when failed (may be empty)
};

class MediaFetchPort {
 public:
  virtual ~MediaFetchPort() = default;

  virtual FetchResult fetch(std::string const& url) = 0;
};

}  // namespace tarnel::audio
