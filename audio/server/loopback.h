#pragma once
// Loopback sockets of the engine server: a TCP listener on 127.0.0.1 with a port the kernel
// chooses, and the loop's single wait on all of its sockets. Plain POSIX code without state;
// called on the server thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::audio::net {

// One entry of the poll list: the caller fills `fd` and `wantWrite`, pollSockets the rest.
// A negative fd is skipped by the wait and reports nothing.
struct PollItem {
  std::int32_t fd = -1;
  bool wantWrite = false;
  bool readable = false;  // data, a pending connection or the peer's hang-up
  bool writable = false;
  bool failed = false;  // an error condition or an invalid descriptor
};

// Opens a non-blocking TCP listener on 127.0.0.1 with a kernel-chosen port (stored in `port`,
// host byte order). Returns the socket, or -1 with `error` set.
std::int32_t listenLoopback(std::int32_t& port, std::string& error);

// Waits at most timeoutMs for any item and overwrites every item's results. A failed wait
// reads as a quiet one.
void pollSockets(std::vector<PollItem>& items, std::int32_t timeoutMs);

}  // namespace tarnel::audio::net
