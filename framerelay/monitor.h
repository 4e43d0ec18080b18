// Monitor sharing between processes: the owning side (MonitorEngine, the fr_mon_ functions)
// sends the slot surfaces of rings to viewers that attached through its bootstrap service; the
// viewing side (MonitorClient, the fr_client_ functions) receives, stores and leases them. The
// exported functions run on the host's threads; each side's receiver and sends run on that
// side's serial queue. This header holds the two message layouts and the hooks tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framerelay/platform/message_port.h"
#include "framerelay/platform/serial_queue.h"

namespace fr {

// Four-character codes, first character in the most significant byte.
constexpr uint32_t kAttachCode = 0x46526174;    // 'FRat'
constexpr uint32_t kSurfacesCode = 0x46527366;  // 'FRsf'

constexpr int kTokenBytes = 32;
constexpr int kMaxSharedSurfaces = 32;
// Header bits of both messages: complex, remote right copy-send.
constexpr uint32_t kMonitorMessageBits = 0x80000013;

// FRat: header, one port descriptor, code, token.
constexpr uint32_t kAttachSize = 76;
constexpr size_t kAttachCodeOffset = 40;
constexpr size_t kAttachTokenOffset = 44;

// FRsf: header, n port descriptors, then a 144-byte block: code, ring, generation, count and
// 32 surface ids.
constexpr uint32_t kSurfacesBlockSize = 144;
constexpr uint32_t surfacesMessageSize(uint32_t n) {
  return 28 + 12 * n + kSurfacesBlockSize;
}
constexpr size_t surfacesBlockOffset(uint32_t n) {
  return 28 + 12 * n;
}

// Receive buffers, trailer included.
constexpr size_t kAttachReceiveBuffer = 192;
constexpr size_t kSurfacesReceiveBuffer = 672;

// Pending attaches kept, and how long one stays claimable once another arrives.
constexpr size_t kMaxPendingAttaches = 16;
constexpr uint64_t kAttachExpiryNs = 10000000000ull;
// Pause between sends of a surfaces message, and the last attempt.
constexpr uint64_t kResendDelayNs = 1000000000ull;
constexpr int kLastSendAttempt = 2;
// Messages queued on a viewer's reply port.
constexpr int kReplyQueueLimit = 64;
// How long a dropped generation stays refused.
constexpr uint64_t kTombstoneNs = 60000000000ull;

// The receivers, as the sides' queues run them: each takes every message queued on `port`, the
// owning side's attaches or the viewing side's surfaces for the attach numbered `serial`. The
// fuzz target feeds them too.
void receiveAttaches(platform::PortName port);
void receiveSurfaces(uint64_t serial, platform::PortName port);
// Makes the viewing side take surfaces from `enginePid`, as a new attach without a reply port
// would; drops every stored generation and returns the attach's serial.
uint64_t monitorClientBindForTesting(int32_t enginePid);

// Owning side, for tests.
struct MonitorEngineCounts {
  size_t pending = 0;
  size_t peers = 0;
  uint64_t rejected = 0;  // messages refused by the attach receiver
};
MonitorEngineCounts monitorEngineCountsForTesting();
// The owning side's queue; null before the first fr_mon_start.
platform::SerialQueue* monitorEngineQueueForTesting();
// The viewing side's queue; null before the first successful fr_client_attach.
platform::SerialQueue* monitorClientQueueForTesting();

}  // namespace fr
