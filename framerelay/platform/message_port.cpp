#include "framerelay/platform/message_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fr::platform {

namespace {

constexpr char kServiceFolderName[] = "tarnel-fr";

// A checked-in service: its folder, the lock that holds its name and the file names, so that
// destroying the receive right gives the name back.
struct ServiceRecord {
  int dir = -1;
  int lock = -1;
  std::string file;
};

// Receive rights made by allocateReceiveRight, with the send right that make-send hands out,
// and the receive rights of checked-in services.
struct RightTable {
  std::mutex mutex;
  std::map<PortName, int> sendOf;
  std::map<PortName, ServiceRecord> serviceOf;
};

RightTable& rights() {
  static RightTable* table = new RightTable;
  return *table;
}

bool validDescriptor(PortName name) {
  return name >= static_cast<PortName>(kFirstPortName) &&
         ::fcntl(static_cast<int>(name), F_GETFD) >= 0;
}

// Moves a descriptor to kFirstPortName or above, so that a name is never 0, 1 or 2.
int raiseDescriptor(int fd) {
  if (fd >= kFirstPortName) return fd;
  const int raised = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstPortName);
  ::close(fd);
  return raised;
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

size_t roundUp4(size_t n) {
  return (n + 3) & ~static_cast<size_t>(3);
}

int sendErrorFromErrno(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return kSendTimedOut;
    case ECONNREFUSED:
    case ENOTCONN:
    case EPIPE:
    case ECONNRESET:
    case EDESTADDRREQ:
    case ENOTSOCK:
    case EBADF:
      return kSendInvalidDest;
    case EMSGSIZE:
      return kSendTooLarge;
    default:
      return kSendNoBuffer;
  }
}

// A service's file name in the service folder: readable names as they are, others (and long
// ones) as a readable prefix, '#' and a hash of the whole name, so that no two names meet.
std::string serviceFileName(const char* name) {
  constexpr size_t kMaxReadable = 64;
  constexpr size_t kHashedPrefix = 40;
  const size_t len = std::strlen(name);
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  bool readable = len <= kMaxReadable && name[0] != '.';
  for (size_t i = 0; readable && i < len; ++i) readable = safe(name[i]);
  if (readable) return std::string(name, len);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<uint8_t>(name[i]);
    h *= 0x100000001b3ull;
  }
  std::string file;
  for (size_t i = 0; i < len && i < kHashedPrefix; ++i)
    file.push_back(safe(name[i]) ? name[i] : '_');
  if (!file.empty() && file[0] == '.') file[0] = '_';
  file.push_back('#');
  for (int i = 0; i < 16; ++i) file.push_back("0123456789abcdef"[(h >> (60 - 4 * i)) & 0xf]);
  return file;
}

// The lock file that the holder of a service name keeps locked; '+' never occurs in a service's
// file name.
std::string lockFileName(const std::string& file) {
  return file + "+lock";
}

// The address of a file in an open folder: the folder is reached through its descriptor, so it
// cannot be swapped for another between its checks and the bind or connect.
socklen_t addressIn(int dir, const std::string& file, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const int n = std::snprintf(addr->sun_path, sizeof(addr->sun_path), "/proc/self/fd/%d/%s", dir,
                              file.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(addr->sun_path)) return 0;
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
}

int bootstrapErrorFromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
      return kBootstrapNotPrivileged;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return kBootstrapNoMemory;
    default:
      return kBootstrapFailed;
  }
}

// Opens the folder that holds this user's service sockets, making it when `create` is set. It
// must be a folder (not a link) owned by the effective user that nobody else may enter, so that
// no other user can take a name, receive an attach or reach a service: under XDG_RUNTIME_DIR
// when that names a folder of this user's, else the per-user folder in /tmp. A BootstrapResult.
int openServiceFolder(bool create, int* dirOut) {
  *dirOut = -1;
  const uid_t me = ::geteuid();
  std::string path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == me) {
    path = std::string(runtime) + "/" + kServiceFolderName;
  } else {
    path = std::string("/tmp/") + kServiceFolderName + "-" + std::to_string(me);
  }
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return bootstrapErrorFromErrno(errno);
  }
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT ? kBootstrapUnknownService : bootstrapErrorFromErrno(errno);
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
      (st.st_mode & 077) != 0) {
    ::close(dir);
    return kBootstrapNotPrivileged;
  }
  const int raised = raiseDescriptor(dir);
  if (raised < 0) return kBootstrapNoMemory;
  *dirOut = raised;
  return kBootstrapSuccess;
}

// Takes the name's lock in the folder: kBootstrapSuccess with the locked descriptor, or
// kBootstrapNameInUse while another right holds it. A lock file that its holder removed while
// this one opened it is opened again.
int lockServiceName(int dir, const std::string& lockName, int* lockOut) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::openat(dir, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return bootstrapErrorFromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? kBootstrapNameInUse : bootstrapErrorFromErrno(e);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(dir, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      *lockOut = fd;
      return kBootstrapSuccess;
    }
    ::close(fd);
  }
  return kBootstrapNameInUse;
}

int datagramSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? fd : raiseDescriptor(fd);
}

// The kernel's pidfd of a message's sender (Linux 6.5 and later); older kernels refuse the
// option and the sender is then found by its process id.
constexpr int kSoPassPidfd = 76;
constexpr int kScmPidfd = 0x04;

bool enableCredentials(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return false;
  ::setsockopt(fd, SOL_SOCKET, kSoPassPidfd, &on, sizeof(on));
  return true;
}

// Reads "<key>:\t<a>\t<b>\t<c>\t<d>" from a /proc status text.
bool statusIds(const char* text, const char* key, uint32_t ids[4]) {
  const size_t keyLen = std::strlen(key);
  for (const char* line = text; line != nullptr && *line != 0;) {
    if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      unsigned long v[4];
      if (std::sscanf(line + keyLen + 1, "%lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3]) != 4) {
        return false;
      }
      for (int i = 0; i < 4; ++i) ids[i] = static_cast<uint32_t>(v[i]);
      return true;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

// Fills the sender's real and effective ids from its /proc/<pid>/status, read through a pidfd:
// the pidfd names the process (the kernel's own, or one opened for the pid), and a status file
// opened while that process still runs is its own, not that of a process that took the pid
// later. The credentials the kernel attached carry one of the sender's own ids (its real ones
// unless it chose another of its own), so ids the status does not list mean another process.
// A sender that cannot be read this way (it has ended, say) keeps kUnknownId.
void identifySender(int32_t pid, uint32_t credUid, uint32_t credGid, int kernelPidfd,
                    SenderToken& token) {
  if (pid <= 0) return;
  const int pidfd =
      kernelPidfd >= 0 ? kernelPidfd : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  const int status = ::open(path, O_RDONLY | O_CLOEXEC);
  pollfd exited{pidfd, POLLIN, 0};
  const bool running = status >= 0 && ::poll(&exited, 1, 0) == 0;
  if (pidfd != kernelPidfd) ::close(pidfd);
  if (!running) {
    if (status >= 0) ::close(status);
    return;
  }
  char text[4096];
  size_t len = 0;
  for (ssize_t n;
       len < sizeof(text) - 1 && (n = ::read(status, text + len, sizeof(text) - 1 - len)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      len = 0;
      break;
    }
    len += static_cast<size_t>(n);
  }
  ::close(status);
  text[len] = 0;
  uint32_t uids[4], gids[4];
  if (!statusIds(text, "Uid", uids) || !statusIds(text, "Gid", gids)) return;
  auto listed = [](uint32_t id, const uint32_t ids[4]) {
    return id == ids[0] || id == ids[1] || id == ids[2] || id == ids[3];
  };
  if (!listed(credUid, uids) || !listed(credGid, gids)) return;
  token.ruid = uids[0];
  token.euid = uids[1];
  token.rgid = gids[0];
  token.egid = gids[1];
}

}  // namespace

const char* messageErrorText(int code) {
  switch (code) {
    case kMsgOk:
      return "success";
    case kSendInvalidData:
      return "(ipc/send) invalid message data";
    case kSendInvalidDest:
      return "(ipc/send) invalid destination port";
    case kSendTimedOut:
      return "(ipc/send) timed out";
    case kSendInvalidRight:
      return "(ipc/send) invalid port right";
    case kSendTooLarge:
      return "(ipc/send) message too large";
    case kSendNoBuffer:
      return "(ipc/send) no buffer space";
    case kRcvInvalidName:
      return "(ipc/rcv) invalid name";
    case kRcvTimedOut:
      return "(ipc/rcv) timed out";
    case kRcvTooLarge:
      return "(ipc/rcv) message too large";
    case kRcvInvalidData:
      return "(ipc/rcv) invalid message data";
    case kRcvFailed:
      return "(ipc/rcv) receive failed";
    case kPortNoSpace:
      return "no space for another right";
    case kPortInvalidName:
      return "invalid port name";
    default:
      return "unknown error";
  }
}

int allocateReceiveRight(PortName* out) {
  if (out == nullptr) return kPortInvalidName;
  *out = kNoPort;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return kPortNoSpace;
  const int receive = raiseDescriptor(pair[0]);
  const int send = raiseDescriptor(pair[1]);
  if (receive < 0 || send < 0 || !enableCredentials(receive)) {
    if (receive >= 0) ::close(receive);
    if (send >= 0) ::close(send);
    return kPortNoSpace;
  }
  // One direction only: nothing sent on the receive end reaches the holder of a send right.
  ::shutdown(receive, SHUT_WR);
  {
    RightTable& t = rights();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.sendOf[static_cast<PortName>(receive)] = send;
  }
  *out = static_cast<PortName>(receive);
  return kMsgOk;
}

int setQueueLimit(PortName receive, int limit) {
  if (limit < 1) return kPortInvalidName;
  RightTable& t = rights();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.sendOf.find(receive);
  if (it == t.sendOf.end()) return kPortInvalidName;
  // Queued datagrams are charged to the sending socket, about 768 bytes each for the messages
  // carried here; the kernel doubles the value set.
  const int bytes = limit * 384;
  if (::setsockopt(it->second, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    return kPortInvalidName;
  }
  return kMsgOk;
}

void destroyReceiveRight(PortName receive) {
  if (receive == kNoPort) return;
  int send = -1;
  ServiceRecord service;
  {
    RightTable& t = rights();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (auto it = t.sendOf.find(receive); it != t.sendOf.end()) {
      send = it->second;
      t.sendOf.erase(it);
    }
    if (auto it = t.serviceOf.find(receive); it != t.serviceOf.end()) {
      service = it->second;
      t.serviceOf.erase(it);
    }
  }
  if (send >= 0) ::close(send);
  if (service.dir >= 0) {
    // Removed while the lock is held, so that no new holder's files are removed.
    ::unlinkat(service.dir, service.file.c_str(), 0);
    ::unlinkat(service.dir, lockFileName(service.file).c_str(), 0);
    ::close(service.lock);
    ::close(service.dir);
  }
  ::close(static_cast<int>(receive));
}

int addSendReference(PortName send, PortName* out) {
  if (out == nullptr) return kPortInvalidName;
  *out = kNoPort;
  if (send < static_cast<PortName>(kFirstPortName)) return kPortInvalidName;
  const int fd = ::fcntl(static_cast<int>(send), F_DUPFD_CLOEXEC, kFirstPortName);
  if (fd < 0) return errno == EBADF ? kPortInvalidName : kPortNoSpace;
  *out = static_cast<PortName>(fd);
  return kMsgOk;
}

void releaseSendRight(PortName send) {
  if (send >= static_cast<PortName>(kFirstPortName)) ::close(static_cast<int>(send));
}

PortName adoptDescriptor(int fd) {
  if (fd < 0) return kNoPort;
  const int raised = raiseDescriptor(fd);
  return raised < 0 ? kNoPort : static_cast<PortName>(raised);
}

bool isSendRight(PortName name) {
  if (!validDescriptor(name)) return false;
  const int fd = static_cast<int>(name);
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) return false;
  len = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_DGRAM) return false;
  sockaddr_un peer{};
  socklen_t peerLen = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
}

int sendMessage(const void* msg) {
  if (msg == nullptr) return kSendInvalidData;
  const auto* bytes = static_cast<const uint8_t*>(msg);
  MessageHeader h;
  std::memcpy(&h, bytes, sizeof(h));
  if (h.size > kMaxMessageSize) return kSendTooLarge;
  if (h.size < sizeof(MessageHeader) || h.size % 4 != 0) return kSendInvalidData;
  const uint32_t remoteDisposition = h.bits & kMsgBitsRemoteMask;
  if (remoteDisposition != kMsgTypeCopySend && remoteDisposition != kMsgTypeMoveSend) {
    return kSendInvalidData;
  }
  if (!validDescriptor(h.remotePort)) return kSendInvalidDest;

  std::array<uint8_t, kMaxMessageSize> wire;
  std::memcpy(wire.data(), bytes, h.size);
  storeU32(wire.data() + offsetof(MessageHeader, remotePort), 0);
  storeU32(wire.data() + offsetof(MessageHeader, localPort), 0);

  std::vector<int> fds;
  std::vector<int> moved;
  if (h.bits & kMsgBitsComplex) {
    if (h.size < kFirstDescriptorOffset) return kSendInvalidData;
    const uint32_t count = loadU32(bytes + kDescriptorCountOffset);
    if (count > kMaxDescriptors || kFirstDescriptorOffset + 12ull * count > h.size) {
      return kSendInvalidData;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = kFirstDescriptorOffset + 12 * i;
      PortDescriptor d;
      std::memcpy(&d, bytes + at, sizeof(d));
      if (d.type != kDescriptorPort) return kSendInvalidData;
      int fd = -1;
      if (d.disposition == kMsgTypeMoveSend || d.disposition == kMsgTypeCopySend) {
        if (!validDescriptor(d.name)) return kSendInvalidRight;
        fd = static_cast<int>(d.name);
        if (d.disposition == kMsgTypeMoveSend) moved.push_back(fd);
      } else if (d.disposition == kMsgTypeMakeSend) {
        RightTable& t = rights();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.sendOf.find(d.name);
        if (it == t.sendOf.end()) return kSendInvalidRight;
        fd = it->second;
      } else {
        return kSendInvalidData;
      }
      fds.push_back(fd);
      d.name = 0;
      d.disposition = kMsgTypePortSend;
      std::memcpy(wire.data() + at, &d, sizeof(d));
    }
  }

  iovec iov{wire.data(), h.size};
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
  ssize_t sent;
  do {
    sent = ::sendmsg(static_cast<int>(h.remotePort), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return sendErrorFromErrno(errno);

  if (remoteDisposition == kMsgTypeMoveSend) moved.push_back(static_cast<int>(h.remotePort));
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  closeAll(moved);
  return kMsgOk;
}

int receiveMessage(PortName receive, void* buf, size_t bufSize) {
  if (buf == nullptr) return kRcvTooLarge;
  if (!validDescriptor(receive)) return kRcvInvalidName;
  constexpr size_t kControlSize = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                  CMSG_SPACE(sizeof(int) * kMaxDescriptors);
  alignas(cmsghdr) uint8_t control[kControlSize];
  auto* bytes = static_cast<uint8_t*>(buf);
  iovec iov{bytes, bufSize};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(static_cast<int>(receive), &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRcvTimedOut;
    if (errno == EBADF || errno == ENOTSOCK) return kRcvInvalidName;
    return kRcvFailed;
  }

  std::vector<int> fds;
  SenderToken token{kUnknownId, kUnknownId, kUnknownId, kUnknownId,
                    kUnknownId, kUnknownId, kUnknownId, kUnknownId};
  bool haveCred = false;
  ucred cred{};
  // The kernel's pidfd of the sender, closed on every way out.
  struct Pidfd {
    int fd = -1;
    ~Pidfd() {
      if (fd >= 0) ::close(fd);
    }
  } senderPidfd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      haveCred = true;
      token.pid = static_cast<uint32_t>(cred.pid);
    } else if (c->cmsg_type == kScmPidfd && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&senderPidfd.fd, CMSG_DATA(c), sizeof(int));
    }
  }
  // The kernel already closed the descriptors that did not fit; the message is unusable.
  if (m.msg_flags & MSG_CTRUNC) {
    closeAll(fds);
    return kRcvInvalidData;
  }
  const size_t size = static_cast<size_t>(got);
  if ((m.msg_flags & MSG_TRUNC) || size > bufSize ||
      roundUp4(size) + sizeof(ReceiveTrailer) > bufSize) {
    closeAll(fds);
    return kRcvTooLarge;
  }
  MessageHeader h;
  if (size < sizeof(h)) {
    closeAll(fds);
    return kRcvInvalidData;
  }
  std::memcpy(&h, bytes, sizeof(h));
  bool wellFormed = h.size == size && size % 4 == 0;
  uint32_t count = 0;
  if (wellFormed && (h.bits & kMsgBitsComplex)) {
    wellFormed = size >= kFirstDescriptorOffset;
    if (wellFormed) count = loadU32(bytes + kDescriptorCountOffset);
    wellFormed = wellFormed && count <= kMaxDescriptors &&
                 kFirstDescriptorOffset + 12ull * count <= size && count == fds.size();
    for (uint32_t i = 0; wellFormed && i < count; ++i) {
      wellFormed = bytes[kFirstDescriptorOffset + 12 * i + 11] == kDescriptorPort;
    }
  } else if (wellFormed) {
    wellFormed = fds.empty();
  }
  if (!wellFormed) {
    closeAll(fds);
    return kRcvInvalidData;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    fds[i] = raiseDescriptor(fds[i]);
    if (fds[i] < 0) {
      for (size_t j = 0; j < fds.size(); ++j) {
        if (j != i) ::close(fds[j]);
      }
      return kRcvFailed;
    }
  }
  // Whatever disposition the sender wrote, what arrived is a send right of this process.
  for (uint32_t i = 0; i < count; ++i) {
    storeU32(bytes + kFirstDescriptorOffset + 12 * i, static_cast<uint32_t>(fds[i]));
    bytes[kFirstDescriptorOffset + 12 * i + 10] = kMsgTypePortSend;
  }
  storeU32(bytes + offsetof(MessageHeader, remotePort), kNoPort);
  storeU32(bytes + offsetof(MessageHeader, localPort), receive);

  if (haveCred) identifySender(cred.pid, cred.uid, cred.gid, senderPidfd.fd, token);
  ReceiveTrailer trailer{};
  trailer.size = sizeof(ReceiveTrailer);
  trailer.token = token;
  std::memcpy(bytes + roundUp4(size), &trailer, sizeof(trailer));
  return kMsgOk;
}

SenderToken receivedSender(const void* msg) {
  const auto* bytes = static_cast<const uint8_t*>(msg);
  SenderToken token;
  std::memcpy(&token, bytes + roundUp4(loadU32(bytes + 4)) + kTrailerTokenOffset, sizeof(token));
  return token;
}

void destroyMessage(void* msg) {
  if (msg == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(msg);
  MessageHeader h;
  std::memcpy(&h, bytes, sizeof(h));
  std::vector<int> closing;
  if ((h.bits & kMsgBitsRemoteMask) == kMsgTypeMoveSend && h.remotePort != kNoPort) {
    closing.push_back(static_cast<int>(h.remotePort));
    storeU32(bytes + offsetof(MessageHeader, remotePort), kNoPort);
  }
  if ((h.bits & kMsgBitsComplex) && h.size >= kFirstDescriptorOffset && h.size <= kMaxMessageSize) {
    const uint32_t count = loadU32(bytes + kDescriptorCountOffset);
    for (uint32_t i = 0;
         i < count && i < kMaxDescriptors && kFirstDescriptorOffset + 12ull * (i + 1) <= h.size;
         ++i) {
      const size_t at = kFirstDescriptorOffset + 12 * i;
      PortDescriptor d;
      std::memcpy(&d, bytes + at, sizeof(d));
      if (d.disposition == kMsgTypeMoveSend && d.name >= static_cast<PortName>(kFirstPortName)) {
        closing.push_back(static_cast<int>(d.name));
        storeU32(bytes + at, kNoPort);
      }
    }
  }
  std::sort(closing.begin(), closing.end());
  closing.erase(std::unique(closing.begin(), closing.end()), closing.end());
  closeAll(closing);
}

const char* bootstrapErrorText(int code) {
  switch (code) {
    case kBootstrapSuccess:
      return "success";
    case kBootstrapNotPrivileged:
      return "permission denied";
    case kBootstrapNameInUse:
      return "service name already in use";
    case kBootstrapUnknownService:
      return "unknown service name";
    case kBootstrapBadName:
      return "invalid service name";
    case kBootstrapNoMemory:
      return "out of memory";
    case kBootstrapFailed:
      return "bootstrap request failed";
    default:
      return "unknown error";
  }
}

int bootstrapCheckIn(const char* name, PortName* receiveOut) {
  if (receiveOut == nullptr) return kBootstrapFailed;
  *receiveOut = kNoPort;
  if (name == nullptr || name[0] == 0) return kBootstrapBadName;
  int dir = -1;
  int r = openServiceFolder(true, &dir);
  if (r != kBootstrapSuccess) return r;
  ServiceRecord rec;
  rec.dir = dir;
  rec.file = serviceFileName(name);
  sockaddr_un addr;
  const socklen_t len = addressIn(dir, rec.file, &addr);
  r = len == 0 ? kBootstrapBadName : lockServiceName(dir, lockFileName(rec.file), &rec.lock);
  if (r != kBootstrapSuccess) {
    ::close(dir);
    return r;
  }
  // Holding the lock, this right owns the name: a socket file left there is a stale one of a
  // holder that ended without giving the name back.
  ::unlinkat(dir, rec.file.c_str(), 0);
  const int fd = datagramSocket();
  if (fd < 0 || !enableCredentials(fd) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    r = bootstrapErrorFromErrno(errno);
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, lockFileName(rec.file).c_str(), 0);
    ::close(rec.lock);
    ::close(dir);
    return r;
  }
  {
    RightTable& t = rights();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.serviceOf[static_cast<PortName>(fd)] = rec;
  }
  *receiveOut = static_cast<PortName>(fd);
  return kBootstrapSuccess;
}

int bootstrapLookUp(const char* name, PortName* sendOut) {
  if (sendOut == nullptr) return kBootstrapFailed;
  *sendOut = kNoPort;
  if (name == nullptr || name[0] == 0) return kBootstrapBadName;
  int dir = -1;
  const int r = openServiceFolder(false, &dir);
  if (r != kBootstrapSuccess) return r;
  sockaddr_un addr;
  const socklen_t len = addressIn(dir, serviceFileName(name), &addr);
  const int fd = len == 0 ? -1 : datagramSocket();
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return len == 0 ? kBootstrapBadName : bootstrapErrorFromErrno(e);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    ::close(dir);
    if (e == ECONNREFUSED || e == ENOENT) return kBootstrapUnknownService;
    return bootstrapErrorFromErrno(e);
  }
  ::close(dir);
  *sendOut = static_cast<PortName>(fd);
  return kBootstrapSuccess;
}

}  // namespace fr::platform
