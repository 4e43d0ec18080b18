#include "audio/host/mac/download_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/host/platform/curl_loader.h"
#include "audio/host/platform/sha256.h"

namespace tarnel::audio {
namespace {

constexpr char kNotUrl[] = "The address is not a URL.";
constexpr char kNotSent[] = "The server did not send the file.";
constexpr char kNotKept[] = "The downloaded file could not be kept.";
constexpr char kNotDownloaded[] = "The file could not be downloaded: ";

// A cached copy counts only when it is a file with content: an empty one is what a crash or a
// full disk leaves behind, never a download.
bool cachedCopyAt(std::string const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string cacheExtension(std::string const& url) {
  std::string const base = url.substr(0, url.find_first_of("#?"));
  std::size_t const dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::size_t const slash = base.rfind('/');
  if (slash != std::string::npos && slash > dot) return {};
  if (base.size() - dot > 6) return {};
  return base.substr(dot);
}

std::string cacheFileName(std::string const& url) {
  return platform::sha256Hex(url) + cacheExtension(url);
}

AppleFetch::AppleFetch(std::string folder, std::shared_ptr<platform::UrlLoader> loader)
    : jobs_(std::make_shared<Jobs>()), loader_(std::move(loader)) {
  jobs_->folder = std::move(folder);
}

AppleFetch::~AppleFetch() {
  std::vector<std::uint64_t> running;
  {
    std::lock_guard<std::mutex> lock(jobs_->mutex);
    for (auto& [url, job] : jobs_->jobs)
      if (job.load != 0) running.push_back(job.load);
  }
  // Outside the mutex: a cancel waits for a completion that is taking it.
  for (std::uint64_t id : running) loader_->cancel(id);
}

FetchResult AppleFetch::fetch(std::string const& url) {
  std::lock_guard<std::mutex> lock(jobs_->mutex);
  Job& job = jobs_->jobs[url];
  if (job.state == FetchResult::kPending && !job.started) {
    job.started = true;
    job.path = jobs_->folder + "/" + cacheFileName(url);
    if (cachedCopyAt(job.path)) {
      job.state = FetchResult::kReady;
    } else if (!platform::parsesAsUrl(url)) {
      job.state = FetchResult::kFailed;
      job.message = kNotUrl;
    } else {
      download(url, job.path, job);
    }
  }
  return {job.state, job.path, job.message};
}

void AppleFetch::download(std::string const& url, std::string const& path, Job& job) {
  std::error_code ignored;
  std::filesystem::create_directories(jobs_->folder, ignored);  // a failure shows at the download
  std::weak_ptr<Jobs> weak = jobs_;
  job.load = loader_->start(url, jobs_->folder, [weak, url, path](platform::LoadOutcome outcome) {
    std::shared_ptr<Jobs> jobs = weak.lock();
    if (jobs) {
      complete(*jobs, url, path, std::move(outcome));
    } else if (!outcome.file.empty()) {
      ::unlink(outcome.file.c_str());
    }
  });
}

void AppleFetch::complete(Jobs& jobs, std::string const& url, std::string const& path,
                          platform::LoadOutcome outcome) {
  std::lock_guard<std::mutex> lock(jobs.mutex);
  auto it = jobs.jobs.find(url);
  if (it == jobs.jobs.end()) {
    if (!outcome.file.empty()) ::unlink(outcome.file.c_str());
    return;
  }
  Job& job = it->second;
  job.load = 0;
  auto fail = [&](std::string message) {
    job.state = FetchResult::kFailed;
    job.message = std::move(message);
    if (!outcome.file.empty()) ::unlink(outcome.file.c_str());
  };
  if (outcome.failed) return fail(kNotDownloaded + outcome.error);
  if (outcome.http && (outcome.status < 200 || outcome.status >= 300)) return fail(kNotSent);
  if (outcome.unstored) return fail(kNotKept);
  if (outcome.file.empty()) return fail(kNotSent);
  if (!cachedCopyAt(outcome.file)) return fail(kNotSent);
  // Renamed within the folder: the cache file appears whole or not at all, replacing any older
  // copy in one step.
  if (::rename(outcome.file.c_str(), path.c_str()) != 0) return fail(kNotKept);
  job.state = FetchResult::kReady;
}

std::unique_ptr<MediaFetchPort> makeMediaFetch(std::string const& folder) {
  if (folder.empty()) return nullptr;
  return std::make_unique<AppleFetch>(folder, std::make_shared<platform::CurlLoader>());
}

std::unique_ptr<MediaFetchPort> makeMediaFetch(std::string const& folder,
                                               std::shared_ptr<platform::UrlLoader> loader) {
  if (folder.empty() || !loader) return nullptr;
  return std::make_unique<AppleFetch>(folder, std::move(loader));
}

}  // namespace tarnel::audio
