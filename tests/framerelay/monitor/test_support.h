// Helpers shared by the monitor tests: descriptor counts, unique service names and raw datagram
// sends that bypass the message layer's own checks. Any thread.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fr::test {

// Open descriptors of this process.
inline int openDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// A service name no other test or run uses.
inline std::string uniqueServiceName(const char* what) {
  static int counter = 0;
  return "fr-test." + std::to_string(::getpid()) + "." + what + "." + std::to_string(++counter);
}

// Sends `bytes` with `fds` as SCM_RIGHTS on a connected datagram socket; the errno or 0.
inline int rawSend(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? errno : 0;
}

// XDG_RUNTIME_DIR set to a new folder of the test's own (which helper processes inherit) for
// the object's lifetime, then removed.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    char tmpl[] = "/tmp/fr-runtime-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (old_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    }
    const std::string rm = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  // Where this process's service of that name has its socket.
  std::string socketOf(const std::string& service) const { return path_ + "/tarnel-fr/" + service; }

 private:
  std::string path_;
  std::string old_;
};

inline void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}

inline uint32_t getU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace fr::test
