#include "audio/server/rendezvous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/document/json.h"

namespace tarnel::audio::net {

namespace {

// Makes the folder and every missing one above it, each private to the user. Failures are
// left to the open that follows.
void makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) makeFolders(parent);
  ::mkdir(folder.c_str(), 0700);
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeRendezvous(const std::string& path, const std::string& text, std::string& error) {
  makeFolders(std::filesystem::path(path).parent_path());
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  // A stale temporary file (or a link planted in its place) is removed, never followed.
  ::unlink(temp.c_str());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = "Cannot write " + temp;
    return false;
  }
  // The mode is set again so that a umask cannot leave it wider or narrower than 0600.
  const bool written = writeAll(fd, text) && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    error = "Cannot write " + temp;
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    error = "Cannot replace " + path;
    return false;
  }
  return true;
}

void removeRendezvous(const std::string& path, std::int64_t pid) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::Document doc(text);
  if (!doc.ok()) return;
  const double found = doc.root()["pid"].number(-1);
  if (std::trunc(found) == static_cast<double>(pid)) ::unlink(path.c_str());
}

}  // namespace tarnel::audio::net
