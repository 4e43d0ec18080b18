// The monitor messages as another process can deliver them: any bytes, of any length, with any
// number of descriptors of any kind, received by the owning side's attach receiver or the viewing
// side's surfaces receiver. Every message must be taken or refused without a descriptor or a
// surface left behind.
//
// Input: byte 0 picks the receiver (bit 0: surfaces) and, for surfaces, whether the listed ids
// are made to match the surfaces sent (bit 1); byte 1 is the descriptor count; byte 2 gives each
// descriptor's kind, two bits per descriptor in turn (a surface, /dev/null, a datagram send
// right, an unsealed memfd); the rest is the datagram.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "framerelay/copy_backend.h"
#include "framerelay/monitor.h"
#include "framerelay/platform/message_port.h"
#include "framerelay/platform/surface.h"
#include "tests/framerelay/monitor/test_support.h"

namespace {

namespace pf = fr::platform;

constexpr size_t kMaxDatagram = 8192;
constexpr int kMaxDescriptors = 253;  // the most one message may carry

struct Setup {
  int receive = -1;  // the receivers' port
  int send = -1;     // connected to it
  int peer[2] = {-1, -1};
  pf::Surface* surface = nullptr;

  Setup() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
    receive = ::fcntl(pair[0], F_DUPFD_CLOEXEC, pf::kFirstPortName);
    send = pair[1];
    ::close(pair[0]);
    const int on = 1;
    if (::setsockopt(receive, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) __builtin_trap();
    int bufSize = 1 << 20;
    ::setsockopt(send, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, peer) != 0) __builtin_trap();
    surface = fr::CopyBackend::makeSurface(16, 4);
    if (surface == nullptr) __builtin_trap();
  }
};

int descriptorOf(const Setup& s, int kind) {
  switch (kind) {
    case 0:
      return s.surface->createFd();
    case 1:
      return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    case 2:
      return ::fcntl(s.peer[1], F_DUPFD_CLOEXEC, 0);
    default:
      return ::memfd_create("fuzz", MFD_CLOEXEC);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  static const size_t surfacesBefore = pf::Surface::liveCount();
  if (size < 3) return 0;
  const bool surfaces = (data[0] & 1) != 0;
  const bool matchIds = (data[0] & 2) != 0;
  const int count = data[1] % (kMaxDescriptors + 1);
  const uint8_t kinds = data[2];
  std::vector<uint8_t> bytes(data + 3, data + 3 + std::min(size - 3, kMaxDatagram));

  const uint64_t serial = fr::monitorClientBindForTesting(int32_t(::getpid()));
  const int fdsBefore = fr::test::openDescriptorCount();

  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = descriptorOf(setup, (kinds >> (2 * (i % 4))) & 3);
    if (fd < 0) __builtin_trap();
    fds.push_back(fd);
  }
  // The listed ids of a surfaces message, made to name the surfaces where they are sent.
  if (surfaces && matchIds && bytes.size() >= 28) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + 24, 4);
    if (n <= uint32_t(fr::kMaxSharedSurfaces) && bytes.size() >= fr::surfacesMessageSize(n)) {
      const uint32_t id = setup.surface->id();
      for (uint32_t i = 0; i < n && i < uint32_t(count); ++i)
        if (((kinds >> (2 * (i % 4))) & 3) == 0)
          std::memcpy(bytes.data() + fr::surfacesBlockOffset(n) + 16 + 4 * i, &id, 4);
    }
  }

  const bool sent = fr::test::rawSend(setup.send, bytes, fds) == 0;
  for (int fd : fds) ::close(fd);
  if (sent) {
    if (surfaces) {
      fr::receiveSurfaces(serial, pf::PortName(setup.receive));
    } else {
      fr::receiveAttaches(pf::PortName(setup.receive));
    }
  }

  // Whatever was taken is let go again: no descriptor or surface outlives the message.
  fr::monitorClientBindForTesting(0);
  if (fr::test::openDescriptorCount() != fdsBefore) __builtin_trap();
  if (pf::Surface::liveCount() != surfacesBefore) __builtin_trap();
  return 0;
}
