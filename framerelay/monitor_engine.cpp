// The owning side of monitor sharing: the fr_mon_ functions and MonitorEngine.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framerelay/backend.h"
#include "framerelay/frame_relay.h"
#include "framerelay/monitor.h"
#include "framerelay/platform/message_port.h"
#include "framerelay/platform/surface.h"
#include "framerelay/state.h"

namespace fr {

namespace {

using platform::kMsgOk;
using platform::kNoPort;
using platform::PortName;

// An accepted attach that nobody has claimed yet. It owns one send right, which leaves by one of
// three ways: fr_mon_take_attach hands it to a Peer or releases it, receiveAttaches drops the
// entry, or fr_mon_stop clears the list.
struct PendingAttach {
  std::array<uint8_t, kTokenBytes> token{};
  PortName sendRight = kNoPort;
  int32_t pid = 0;
  uint64_t receivedNs = 0;
};

// Owns one send right for as long as it sits in the peers map. A send in progress works on a
// reference of its own.
struct Peer {
  PortName sendRight = kNoPort;
  int32_t state = 0;  // 0 ok, 1 retrying, 2 dead
};

// These values reach callers through fr_mon_peer_state, so they must stay as they are.
constexpr int32_t kPeerOk = 0;
constexpr int32_t kPeerRetrying = 1;
constexpr int32_t kPeerDead = 2;

struct MonitorEngine {
  // Guards every field below. It is not held across the surface sends or the backend call, so code
  // that takes it again must look its peer up afresh.
  std::mutex mutex;
  bool started = false;
  PortName servicePort = kNoPort;
  std::unique_ptr<platform::SerialQueue> queue;
  std::shared_ptr<platform::ReceiveSource> source;
  std::list<PendingAttach> pending;
  std::map<int32_t, Peer> peers;
  // fr_mon_stop does not reset this, so a resend left over from before a restart does not match a
  // peer made just after it.
  int32_t nextPeerId = 1;
  uint64_t rejected = 0;
};

MonitorEngine& engine() {
  // Never deleted, so work still running on the queue at process exit does not meet a destroyed
  // mutex.
  static MonitorEngine* e = new MonitorEngine;
  return *e;
}

// Surfaces retained by the backend for one send; released exactly once.
struct SurfaceBatch {
  // There is no destructor, and copying a batch leaves the reference counts alone. The queue's
  // lambdas can therefore copy it freely, but only one copy may call release().
  std::vector<platform::Surface*> surfaces;
  std::vector<uint32_t> ids;
  void release() {
    for (platform::Surface* s : surfaces) s->release();
    surfaces.clear();
  }
};

}  // namespace

// Attach receiver: runs on the queue whenever the service port has messages.
void receiveAttaches(PortName port) {
  MonitorEngine& e = engine();
  alignas(8) uint8_t buf[kAttachReceiveBuffer];
  // Reads until the port yields neither a message nor a dropped one. A dropped message is counted
  // and skipped, so it does not end the loop while others wait.
  for (;;) {
    const int kr = platform::receiveMessage(port, buf, sizeof(buf));
    if (platform::receiveDropped(kr)) {
      std::lock_guard<std::mutex> lock(e.mutex);
      ++e.rejected;
      continue;
    }
    if (kr != kMsgOk) return;

    const uint32_t bits = platform::loadU32(buf);
    const uint32_t size = platform::loadU32(buf + 4);
    // Size, descriptor count and descriptor type are checked before the port name is read, because
    // in a message of another shape those bytes need not be a right.
    const bool isAttach =
        (bits & platform::kMsgBitsComplex) && size == kAttachSize &&
        platform::loadU32(buf + platform::kDescriptorCountOffset) == 1 &&
        buf[platform::kFirstDescriptorOffset + 10] == platform::kMsgTypePortSend &&
        buf[platform::kFirstDescriptorOffset + 11] == platform::kDescriptorPort &&
        platform::loadU32(buf + kAttachCodeOffset) == kAttachCode;
    const platform::SenderToken sender = platform::receivedSender(buf);
    const PortName reply =
        isAttach ? platform::loadU32(buf + platform::kFirstDescriptorOffset) : kNoPort;
    // The reply right must be a datagram port, so sends cannot be aimed at anything else.
    const bool accepted = isAttach && reply != kNoPort &&
                          sender.euid == static_cast<uint32_t>(::geteuid()) &&
                          platform::isSendRight(reply);
    if (!accepted) {
      // Destroying the whole message gives back whatever rights it carried, even when its shape
      // was not recognised.
      platform::destroyMessage(buf);
      std::lock_guard<std::mutex> lock(e.mutex);
      ++e.rejected;
      continue;
    }

    std::lock_guard<std::mutex> lock(e.mutex);
    if (!e.started || e.servicePort != port) {
      // Arrived after fr_mon_stop (the source is cancelled but this handler was running).
      platform::releaseSendRight(reply);
      continue;
    }
    const uint64_t now = nowNs();
    // Entries are in arrival order, so when the list is full the oldest goes first. With a limit
    // of 4 and four fresh entries, the first is erased, the size falls to 3 and the other three
    // stay, leaving room for the new one.
    for (auto it = e.pending.begin(); it != e.pending.end();) {
      if (now - it->receivedNs > kAttachExpiryNs || e.pending.size() >= kMaxPendingAttaches) {
        platform::releaseSendRight(it->sendRight);
        it = e.pending.erase(it);
      } else {
        ++it;
      }
    }
    PendingAttach a;
    std::memcpy(a.token.data(), buf + kAttachTokenOffset, kTokenBytes);
    a.sendRight = reply;
    a.pid = static_cast<int32_t>(sender.pid);
    a.receivedNs = now;
    e.pending.push_back(a);
  }
}

namespace {

// Runs on the queue and owns the batch's surface references. Each path out either releases them or
// passes the batch on to a later attempt. Attempt 0 comes from fr_mon_export.
void sendSurfaces(int32_t peer, SurfaceBatch batch, int32_t ring, uint32_t generation,
                  int attempt) {
  MonitorEngine& e = engine();
  PortName remote = kNoPort;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.peers.find(peer);
    // The peer may have been closed, or sharing stopped, between queueing and now, so the checks
    // made by fr_mon_export are repeated here.
    if (it == e.peers.end() || !e.started || it->second.state == kPeerDead ||
        it->second.sendRight == kNoPort) {
      batch.release();
      return;
    }
    // A reference of our own, so that a concurrent close cannot retarget this send.
    if (platform::addSendReference(it->second.sendRight, &remote) != kMsgOk) {
      it->second.state = kPeerDead;
      batch.release();
      return;
    }
  }

  const uint32_t n = static_cast<uint32_t>(batch.surfaces.size());
  // The buffer has room for the largest batch, and fr_mon_export caps n to that. The size field
  // written below covers just the n surfaces present.
  alignas(8) std::array<uint8_t, surfacesMessageSize(kMaxSharedSurfaces)> msg{};
  platform::storeU32(msg.data(), kMonitorMessageBits);
  platform::storeU32(msg.data() + 4, surfacesMessageSize(n));
  platform::storeU32(msg.data() + 8, remote);
  platform::storeU32(msg.data() + platform::kDescriptorCountOffset, n);
  bool allMade = true;
  // Descriptors are 12 bytes apart, so the third starts 24 bytes after the first. A failed one
  // does not end the loop, which leaves every slot filled in before the message is sent or
  // destroyed.
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* d = msg.data() + platform::kFirstDescriptorOffset + 12 * i;
    const PortName port = platform::adoptDescriptor(batch.surfaces[i]->createFd());
    if (port == kNoPort) allMade = false;
    platform::storeU32(d, port);
    d[10] = platform::kMsgTypeMoveSend;
    d[11] = platform::kDescriptorPort;
  }
  // The block follows the last descriptor: code, ring, generation and count take 16 bytes, then
  // come the ids, with the third at offset 24.
  uint8_t* block = msg.data() + surfacesBlockOffset(n);
  platform::storeU32(block, kSurfacesCode);
  platform::storeU32(block + 4, static_cast<uint32_t>(ring));
  platform::storeU32(block + 8, generation);
  platform::storeU32(block + 12, n);
  for (uint32_t i = 0; i < n; ++i) platform::storeU32(block + 16 + 4 * i, batch.ids[i]);

  // A surface that could not be turned into a port counts as a failed send that may be tried
  // again, not as a lost peer.
  const int kr = allMade ? platform::sendMessage(msg.data()) : platform::kSendInvalidRight;
  if (kr == kMsgOk) {
    platform::releaseSendRight(remote);
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      auto it = e.peers.find(peer);
      // Only a retrying peer goes back to ok; one marked dead stays dead.
      if (it != e.peers.end() && it->second.state == kPeerRetrying) it->second.state = kPeerOk;
    }
    batch.release();
    return;
  }

  // The unsent message still owns its surface ports, so they are dropped here and the next attempt
  // makes new ones.
  platform::destroyMessage(msg.data());
  platform::releaseSendRight(remote);
  // An invalid destination ends the attempts at once, since waiting cannot bring that port back.
  const bool giveUp = attempt >= kLastSendAttempt || kr == platform::kSendInvalidDest;
  platform::SerialQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.peers.find(peer);
    if (it != e.peers.end() && it->second.state != kPeerDead) {
      it->second.state = giveUp ? kPeerDead : kPeerRetrying;
    }
    queue = e.queue.get();
  }
  if (giveUp) {
    batch.release();
    return;
  }
  // The lambda takes over the references held by the batch, so the local copy must not be released
  // here.
  queue->after(kResendDelayNs, [peer, batch, ring, generation, attempt]() mutable {
    sendSurfaces(peer, std::move(batch), ring, generation, attempt + 1);
  });
}

}  // namespace

MonitorEngineCounts monitorEngineCountsForTesting() {
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  MonitorEngineCounts c;
  c.pending = e.pending.size();
  c.peers = e.peers.size();
  c.rejected = e.rejected;
  return c;
}

// Null until the first fr_mon_start; after fr_mon_stop it still returns the same queue.
platform::SerialQueue* monitorEngineQueueForTesting() {
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.queue.get();
}

}  // namespace fr

using namespace fr;

// Returns 0 on success, and also when already started, in which case the name is not looked at.
FR_API int fr_mon_start(const char* serviceName, char* err, int errLen) {
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.started) return 0;
  // The bounded scan reads at most 128 bytes, so the longest accepted name has 127 characters.
  if (serviceName == nullptr || serviceName[0] == 0 || ::strnlen(serviceName, 128) >= 128) {
    copyText("bad rendezvous name", err, errLen);
    return -1;
  }
  PortName port = kNoPort;
  const int kr = platform::bootstrapCheckIn(serviceName, &port);
  if (kr != platform::kBootstrapSuccess) {
    copyText(std::string("bootstrap_check_in failed: ") + platform::bootstrapErrorText(kr), err,
             errLen);
    return -1;
  }
  e.servicePort = port;
  if (!e.queue) {
    e.queue = std::make_unique<platform::SerialQueue>("tarnel.framerelay.monitor", &nowNs);
  }
  // Both handlers capture the port by value, because fr_mon_stop clears servicePort before the
  // cancel handler runs.
  e.source = platform::ReceiveSource::create(
      *e.queue, static_cast<int>(port), [port] { receiveAttaches(port); },
      [port] { platform::destroyReceiveRight(port); });
  // The receiver may start at once, but it needs the mutex to store an attach, so it finds started
  // already true.
  e.source->resume();
  e.started = true;
  return 0;
}

FR_API void fr_mon_stop(void) {
  MonitorEngine& e = engine();
  platform::SerialQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    if (!e.started) return;
    e.started = false;
    if (e.source) {
      e.source->cancel();
      e.source.reset();
    }
    e.servicePort = kNoPort;
    for (PendingAttach& a : e.pending) platform::releaseSendRight(a.sendRight);
    e.pending.clear();
    for (auto& [id, p] : e.peers) platform::releaseSendRight(p.sendRight);
    e.peers.clear();
    queue = e.queue.get();
  }
  // The cancel handler closes the service's receive right on the queue; waiting for it (outside
  // the mutex, which the receiver takes) frees the name, so that a start right after this one
  // can check it in again.
  if (queue != nullptr) queue->sync([] {});
}

// Claims the attach that carries this token. Returns a positive peer id, 0 if no such attach is
// held, -1 for bad arguments or the wrong process, and -4 when not started.
FR_API int fr_mon_take_attach(const uint8_t* token, int tokenLen, int pid) {
  if (tokenLen != kTokenBytes || token == nullptr) return -1;
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.started) return -4;
  auto it = std::find_if(e.pending.begin(), e.pending.end(), [token](const PendingAttach& a) {
    return std::memcmp(a.token.data(), token, kTokenBytes) == 0;
  });
  if (it == e.pending.end()) return 0;
  const PendingAttach a = *it;
  // The entry is removed before the pid check, so a mismatch uses it up. A pid of 0 or less skips
  // the check.
  e.pending.erase(it);
  if (pid > 0 && pid != a.pid) {
    platform::releaseSendRight(a.sendRight);
    return -1;
  }
  const int32_t id = e.nextPeerId;
  // Wraps to 1, never 0, because 0 means that no attach was found.
  e.nextPeerId = id == INT32_MAX ? 1 : id + 1;
  // A wrapped counter must not replace a peer that is still held.
  auto old = e.peers.find(id);
  if (old != e.peers.end()) platform::releaseSendRight(old->second.sendRight);
  e.peers[id] = Peer{a.sendRight, kPeerOk};
  return id;
}

FR_API int fr_mon_open_peer(intptr_t, char* err, int errLen) {
  copyText("macOS peers attach over Mach", err, errLen);
  return -1;
}

// Unknown ids are ignored. A resend still waiting for this peer finds it gone and releases its
// surfaces.
FR_API void fr_mon_close_peer(int peer) {
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.peers.find(peer);
  if (it == e.peers.end()) return;
  if (it->second.sendRight != kNoPort) platform::releaseSendRight(it->second.sendRight);
  e.peers.erase(it);
}

// An unknown or closed id reads as dead.
FR_API int fr_mon_peer_state(int peer) {
  MonitorEngine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.peers.find(peer);
  return it == e.peers.end() ? kPeerDead : it->second.state;
}

// Returns how many surfaces were queued, not delivered; later failures show in fr_mon_peer_state.
// A -2 is passed on from the backend, and other failures give -1.
FR_API int fr_mon_export(int peer, int ring, uint32_t generation, intptr_t, uint32_t* idsOut,
                         intptr_t, int capacity) {
  if (ring < 1 || ring > 255 || idsOut == nullptr || capacity <= 0) return -1;
  MonitorEngine& e = engine();
  platform::SerialQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.peers.find(peer);
    if (it == e.peers.end() || !e.started || it->second.state == kPeerDead) return -1;
    // The pointer stays valid after unlocking, because fr_mon_start makes the queue once and
    // fr_mon_stop keeps it.
    queue = e.queue.get();
  }
  const int max = std::min(capacity, kMaxSharedSurfaces);
  void* surfaces[kMaxSharedSurfaces] = {};
  uint32_t ids[kMaxSharedSurfaces] = {};
  const int n = currentBackend()->ringSurfaces(ring, surfaces, ids, max);
  if (n == -2) return -2;
  if (n <= 0) return -1;
  SurfaceBatch batch;
  // idsOut receives the ids in the order in which they are sent, so index i means the same surface
  // on both sides.
  for (int i = 0; i < std::min(n, max); ++i) {
    batch.surfaces.push_back(static_cast<platform::Surface*>(surfaces[i]));
    batch.ids.push_back(ids[i]);
    idsOut[i] = ids[i];
  }
  const int count = static_cast<int>(batch.surfaces.size());
  queue->async([peer, batch, ring, generation]() mutable {
    sendSurfaces(peer, std::move(batch), ring, generation, 0);
  });
  return count;
}
