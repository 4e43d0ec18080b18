#include "audio/host/platform/fake_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace tarnel::audio::platform {

std::uint64_t FakeLoader::start(std::string const& url, std::string const& folder, Done done) {
  std::lock_guard<std::mutex> lock(mutex_);
  Load l;
  l.id = loads_.size() + 1;
  l.url = url;
  l.folder = folder;
  l.done = std::move(done);
  loads_.push_back(std::move(l));
  return loads_.back().id;
}

void FakeLoader::cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 1 && id <= loads_.size()) loads_[id - 1].cancelled = true;
}

bool FakeLoader::complete(std::size_t i, LoadOutcome outcome, std::optional<std::string> body) {
  Done done;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= loads_.size() || loads_[i].completed) return false;
    if (loads_[i].cancelled && honoursCancel) return false;
    loads_[i].completed = true;
    done = std::move(loads_[i].done);
    folder = loads_[i].folder;
  }
  if (body) {
    std::string path = folder + "/.download-XXXXXX";
    int const fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::write(fd, body->data(), body->size()) == ssize_t(body->size());
    ::close(fd);
    if (!ok) return false;
    outcome.file = path;
  }
  done(std::move(outcome));
  return true;
}

std::size_t FakeLoader::loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_.size();
}

FakeLoader::Load FakeLoader::load(std::size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Load l = loads_.at(i);
  l.done = nullptr;
  return l;
}

}  // namespace tarnel::audio::platform
