#include "audio/host/platform/curl_loader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace tarnel::audio::platform {
namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return "The transfer failed.";
  if (text.back() != '.') text.push_back('.');
  return text;
}

// The URL's scheme in lowercase; empty when it does not parse.
std::string schemeOf(std::string const& url) {
  if (url.find('\0') != std::string::npos) return {};
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string scheme;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
    scheme = part;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  }
  curl_free(part);
  curl_url_cleanup(u);
  return scheme;
}

}  // namespace

bool parsesAsUrl(std::string const& text) {
  initCurl();
  return !schemeOf(text).empty();
}

struct CurlLoader::Transfer {
  std::uint64_t id = 0;
  std::string url;
  std::string folder;
  Done done;
  CURL* easy = nullptr;
  int fd = -1;
  std::string temp;
  std::int64_t bytes = 0;
  std::int64_t maxBytes = 0;
  bool tooBig = false;
  bool writeFailed = false;
  bool unstored = false;  // no file in the folder: the body is counted and dropped
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() { discard(); }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Drops the transfer's handle and its file.
  void discard() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    closeFile();
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t const n = size * count;
    if (t->bytes + std::int64_t(n) > t->maxBytes) {
      t->tooBig = true;
      return 0;
    }
    std::size_t done = t->fd < 0 ? n : 0;
    while (done < n) {
      ssize_t const w = ::write(t->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->writeFailed = true;
        return 0;
      }
      done += std::size_t(w);
    }
    t->bytes += std::int64_t(n);
    return n;
  }
};

CurlLoader::CurlLoader(CurlOptions options) : options_(options) {
  initCurl();
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { run(); });
}

CurlLoader::~CurlLoader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  worker_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

std::uint64_t CurlLoader::start(std::string const& url, std::string const& folder, Done done) {
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->folder = folder;
  t->done = std::move(done);
  t->maxBytes = options_.maxBytes;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    t->id = id;
    incoming_.push_back(std::move(t));
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  return id;
}

void CurlLoader::cancel(std::uint64_t id) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_.push_back(id);
    // A completion already running is waited for, unless it is the caller itself.
    if (std::this_thread::get_id() != worker_.get_id())
      idle_.wait(lock, [&] { return running_ != id; });
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CurlLoader::run() {
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;

  // Reports an outcome unless the load was cancelled meanwhile; the transfer is gone after.
  auto finish = [&](std::unique_ptr<Transfer> t, LoadOutcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bool const cancelled =
          std::find(cancelled_.begin(), cancelled_.end(), t->id) != cancelled_.end();
      if (cancelled || stopping_) return;  // the transfer's file goes with it
      running_ = t->id;
    }
    if (!outcome.file.empty() && outcome.file == t->temp) t->temp.clear();  // the receiver's now
    t->discard();
    Done done = std::move(t->done);
    t.reset();
    done(std::move(outcome));
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = 0;
    idle_.notify_all();
  };

  auto begin = [&](std::unique_ptr<Transfer> t) {
    std::string const scheme = schemeOf(t->url);
    if (scheme != "http" && scheme != "https") {
      finish(std::move(t), {true, "Only http and https addresses are downloaded.", {}, false, 0});
      return;
    }
    // A folder that cannot hold the file does not stop the transfer: what the server answers
    // is still told apart (an error, a refusal) from a body that could not be kept.
    std::string pattern = t->folder + "/.download-XXXXXX";
    t->fd = ::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW);
    if (t->fd >= 0) {
      t->temp = pattern;
      if (::fchmod(t->fd, 0644) != 0) t->discard();
    }
    t->unstored = t->fd < 0;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      finish(std::move(t), {true, "The transfer could not be set up.", {}, false, 0});
      return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.maxRedirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, options_.totalTimeoutMs);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options_.maxBytes));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (multi_ == nullptr || curl_multi_add_handle(multi_, e) != CURLM_OK) {
      finish(std::move(t), {true, "The transfer could not be set up.", {}, false, 0});
      return;
    }
    std::uint64_t const id = t->id;
    active[id] = std::move(t);
  };

  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    std::vector<std::uint64_t> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      fresh.swap(incoming_);
      dropped = cancelled_;
    }
    for (auto& t : fresh) begin(std::move(t));
    for (std::uint64_t id : dropped) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      curl_multi_remove_handle(multi_, it->second->easy);
      active.erase(it);
    }
    {
      // Ids seen now can no longer be running or waiting: forget them.
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.erase(cancelled_.begin(), cancelled_.begin() + std::ptrdiff_t(dropped.size()));
    }
    int still = 0;
    int queued = 0;
    if (multi_ != nullptr) curl_multi_perform(multi_, &still);
    while (CURLMsg* msg = multi_ != nullptr ? curl_multi_info_read(multi_, &queued) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode const rc = msg->data.result;
      auto it = raw != nullptr ? active.find(raw->id) : active.end();
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      LoadOutcome outcome;
      if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        outcome.http = true;
        outcome.status = std::int32_t(status);
        outcome.file = t->temp;
        outcome.unstored = t->unstored;
      } else {
        outcome.failed = true;
        if (t->tooBig || rc == CURLE_FILESIZE_EXCEEDED)
          outcome.error = "The file is larger than the download limit.";
        else if (t->writeFailed)
          outcome.error = "The download could not be written to the cache folder.";
        else
          outcome.error = sentence(t->error[0] != 0 ? t->error : curl_easy_strerror(rc));
      }
      t->closeFile();
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      if (outcome.failed) {
        ::unlink(t->temp.c_str());
        t->temp.clear();
      }
      finish(std::move(t), std::move(outcome));
    }
    if (multi_ != nullptr) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    } else {
      // Without a multi handle (out of memory) every load fails; nothing wakes the worker.
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  for (auto& [id, t] : active) curl_multi_remove_handle(multi_, t->easy);
  active.clear();  // removes the files of transfers still running
}

}  // namespace tarnel::audio::platform
