/*
 * Opens the server's listening socket and runs the wait that its loop turns on. listenLoopback
 * asks the kernel for a free port and reads back which one it got. pollSockets copies the caller's
 * items into pollfd records, waits once, and translates the result bits back by index, so both
 * lists must keep the same order.
 */
#include "audio/server/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::audio::net {

std::int32_t listenLoopback(std::int32_t& port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = std::string("socket(): ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick; getsockname below learns the choice.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    error = "Could not listen on 127.0.0.1.";
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void pollSockets(std::vector<PollItem>& items, std::int32_t timeoutMs) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events = static_cast<short>(POLLIN | (items[i].wantWrite ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
    for (pollfd& p : fds) p.revents = 0;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const short r = fds[i].revents;
    // A hang-up counts as readable, so the caller's next read meets the end of the stream.
    items[i].readable = (r & (POLLIN | POLLHUP)) != 0;
    items[i].writable = (r & POLLOUT) != 0;
    items[i].failed = (r & (POLLERR | POLLNVAL)) != 0;
  }
}

}  // namespace tarnel::audio::net
