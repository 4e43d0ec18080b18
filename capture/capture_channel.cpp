#include "capture/capture_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarnel {
namespace {

// How often a send that waits for room looks whether it should give up.
constexpr int kReleaseCheckMs = 20;

// The token authenticates this program to the host, so it goes only to a listener run by the
// same user (or by root), never to whoever managed to bind the path.
bool peerIsTrusted(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

struct CaptureChannel::Impl {
  std::atomic<int> fd{-1};
  std::mutex sendMutex;
  std::thread reader;
  std::function<void(const std::string&)> onLine;
  std::function<void()> onClosed;
  std::atomic<bool> closing{false};
  const std::atomic<bool>* stop = nullptr;  // releases a waiting send when set

  bool released() const { return closing.load() || (stop && stop->load()); }
  bool sendMessage(MessageType type, const uint8_t* prefix, size_t prefixSize, const uint8_t* body,
                   size_t bodySize);
  void readLoop(int socket);
  bool sendAll(int socket, const uint8_t* data, size_t size);
  void shutdownAndClose();
};

// Writes without blocking in the kernel: while the host's side is full the sender waits in poll,
// looking every kReleaseCheckMs at the stop flag and at closing, so that neither a host that
// never reads nor one that went away can hold a stopping program.
bool CaptureChannel::Impl::sendAll(int socket, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(socket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (released()) return false;
    pollfd p{socket, POLLOUT, 0};
    ::poll(&p, 1, kReleaseCheckMs);
  }
  return true;
}

bool CaptureChannel::Impl::sendMessage(MessageType type, const uint8_t* prefix, size_t prefixSize,
                                       const uint8_t* body, size_t bodySize) {
  std::lock_guard<std::mutex> lock(sendMutex);
  const uint64_t total = static_cast<uint64_t>(prefixSize) + bodySize;
  if (total > 0xFFFFFFFFu) return false;  // the length field cannot carry it
  const uint32_t length = static_cast<uint32_t>(total);
  const uint8_t header[5] = {static_cast<uint8_t>(type), static_cast<uint8_t>(length >> 24),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
  auto usable = [this] { return fd.load() >= 0 && !closing.load(); };
  if (!usable() || !sendAll(fd.load(), header, sizeof header)) return false;
  if (prefixSize > 0 && (!usable() || !sendAll(fd.load(), prefix, prefixSize))) return false;
  if (bodySize > 0 && (!usable() || !sendAll(fd.load(), body, bodySize))) return false;
  return true;
}

void CaptureChannel::Impl::readLoop(int socket) {
  std::string pending;
  char buffer[1024];
  while (!closing.load()) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      while (end > start && (pending[end - 1] == ' ' || pending[end - 1] == '\r')) --end;
      if (end == start) continue;
      if (onLine) onLine(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!closing.exchange(true) && onClosed) onClosed();
}

// Shutting down first wakes a reader blocked in recv and a sender blocked in send; the reader
// is joined before the descriptor is closed so that it never touches a reused number, and the
// close happens under the send mutex so that no sender writes to it afterwards.
void CaptureChannel::Impl::shutdownAndClose() {
  closing.store(true);
  const int socket = fd.load();
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
  std::lock_guard<std::mutex> lock(sendMutex);
  const int last = fd.exchange(-1);
  if (last >= 0) ::close(last);
}

CaptureChannel::CaptureChannel() : impl_(std::make_unique<Impl>()) {}

CaptureChannel::~CaptureChannel() {
  close();
  if (impl_->reader.joinable()) impl_->reader.detach();  // only when destroyed from its own thread
}

bool CaptureChannel::connect(const std::string& address, const std::string& token,
                             std::function<void(const std::string&)> onLine,
                             std::function<void()> onClosed) {
  impl_->onLine = std::move(onLine);
  impl_->onClosed = std::move(onClosed);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path, or one with a zero byte, would name a socket in Linux's abstract namespace,
  // which any local process can bind, instead of the host's file.
  if (address.empty() || address.size() > kMaxChannelPathBytes ||
      address.find('\0') != std::string::npos) {
    ::close(socket);
    return false;
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !peerIsTrusted(socket)) {
    ::close(socket);
    return false;
  }
  impl_->closing.store(false);
  impl_->fd.store(socket);
  connected_.store(true);
  if (impl_->sendMessage(MessageType::hello, nullptr, 0,
                         reinterpret_cast<const uint8_t*>(token.data()), token.size())) {
    impl_->reader = std::thread([this, socket] {
      impl_->readLoop(socket);
      connected_.store(false);
    });
    return true;
  }
  connected_.store(false);
  impl_->shutdownAndClose();
  return false;
}

void CaptureChannel::releaseSendsOn(const std::atomic<bool>& stop) {
  impl_->stop = &stop;
}

void CaptureChannel::close() {
  connected_.store(false);
  impl_->shutdownAndClose();
}

bool CaptureChannel::sendFrame(const uint8_t* data, size_t size, double timeMs) {
  if (!connected_.load()) return false;
  uint64_t bits;
  std::memcpy(&bits, &timeMs, sizeof bits);
  uint8_t prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  if (impl_->sendMessage(MessageType::frame, prefix, sizeof prefix, data, size)) return true;
  connected_.store(false);
  return false;
}

bool CaptureChannel::sendError(const std::string& text) {
  if (!connected_.load()) return false;
  return impl_->sendMessage(MessageType::error, nullptr, 0,
                            reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool CaptureChannel::sendNotice(const std::string& text) {
  if (!connected_.load()) return false;
  return impl_->sendMessage(MessageType::notice, nullptr, 0,
                            reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace tarnel
