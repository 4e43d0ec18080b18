#pragma once
// The download port of the media worker: keeps remote media files in a cache folder, named by
// the SHA-256 of their URL, and downloads each URL at most once per run on the URL loader.
// `fetch` runs on the media decode thread and never waits for the network; completions run on
// the loader's thread. Both take the port's mutex for every access to the jobs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine/media/media_fetch.h"
#include "audio/host/platform/url_loader.h"

namespace tarnel::audio {

// The URL's extension for its cache name (dot included, at most 6 characters), or empty.
std::string cacheExtension(std::string const& url);
// The cache file's name: the URL's SHA-256 in lowercase hex followed by its extension.
std::string cacheFileName(std::string const& url);

class AppleFetch final : public MediaFetchPort {
 public:
  AppleFetch(std::string folder, std::shared_ptr<platform::UrlLoader> loader);
  // Cancels the downloads still running; their completions then find nothing to touch.
  ~AppleFetch() override;
  AppleFetch(AppleFetch const&) = delete;
  AppleFetch& operator=(AppleFetch const&) = delete;

  FetchResult fetch(std::string const& url) override;

 private:
  struct Job {
    bool started = false;
    std::int32_t state = FetchResult::kPending;
    std::string path;
    std::string message;
    std::uint64_t load = 0;  // the running download's id; 0 none
  };
  // What completions reach: shared with them, so one that ends after the port is gone finds
  // the table expired instead of freed memory.
  struct Jobs {
    std::string folder;
    std::mutex mutex;
    std::map<std::string, Job> jobs;
  };

  // Creates the folder and starts the download of url into path; under the mutex.
  void download(std::string const& url, std::string const& path, Job& job);
  static void complete(Jobs& jobs, std::string const& url, std::string const& path,
                       platform::LoadOutcome outcome);

  std::shared_ptr<Jobs> jobs_;
  std::shared_ptr<platform::UrlLoader> loader_;
};

// The program's download port for folder (libcurl); null when folder is empty. Nothing is
// created on disk here.
std::unique_ptr<MediaFetchPort> makeMediaFetch(std::string const& folder);
// The same on a given loader (the tests' fake).
std::unique_ptr<MediaFetchPort> makeMediaFetch(std::string const& folder,
                                               std::shared_ptr<platform::UrlLoader> loader);

}  // namespace tarnel::audio
