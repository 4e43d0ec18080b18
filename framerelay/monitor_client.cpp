// The viewing side of monitor sharing: the fr_client_ functions and MonitorClient.

#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
using platform::Surface;

// One ring generation as received, with surfaces and ids in the same slot order. There is no
// destructor, so release() must run before an entry is erased or overwritten, or its references
// leak. A mismatched generation stays stored so that fr_client_ring_state can report -1 instead of
// "not arrived", while usableSurface refuses it.
struct Generation {
  std::vector<Surface*> surfaces;  // one reference each; null where the port named no surface
  std::vector<uint32_t> ids;       // as the message listed them
  bool mismatch = false;

  void release() {
    for (Surface* s : surfaces) {
      if (s != nullptr) s->release();
    }
    surfaces.clear();
  }
};

// The mutex guards all fields. Each attach or detach raises attachSerial, and a receiver started
// for an older serial has its messages refused. Leases hold their own references, apart from
// generations, so they outlive a drop or a detach.
struct MonitorClient {
  std::mutex mutex;
  uint64_t attachSerial = 0;
  int32_t enginePid = 0;
  std::unique_ptr<platform::SerialQueue> queue;
  std::shared_ptr<platform::ReceiveSource> source;
  std::map<uint64_t, Generation> generations;
  std::map<uint64_t, uint64_t> tombstones;
  std::map<int32_t, Surface*> leases;
  int32_t nextLease = 1;
  uint64_t received = 0;
  uint64_t rejected = 0;
  uint64_t mismatched = 0;
  uint64_t leasesBegun = 0;
};

// The object is never deleted, so a receiver still running on the queue during process exit finds
// it intact.
MonitorClient& client() {
  static MonitorClient* c = new MonitorClient;
  return *c;
}

// The ring takes the high half: ring 2, generation 5 gives 0x0000000200000005. The maps therefore
// sort by ring, then by generation.
uint64_t keyOf(int ring, uint32_t generation) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(ring)) << 32) | generation;
}

// Releases every stored generation and forgets the tombstones; under the mutex.
void clearGenerations(MonitorClient& c) {
  for (auto& [key, g] : c.generations) g.release();
  c.generations.clear();
  c.tombstones.clear();
}

// The stored, usable surface of a slot, or null; under the mutex.
Surface* usableSurface(MonitorClient& c, int ring, uint32_t generation, int slot) {
  auto it = c.generations.find(keyOf(ring, generation));
  if (it == c.generations.end() || slot < 0 || it->second.mismatch ||
      slot >= static_cast<int>(it->second.surfaces.size())) {
    return nullptr;
  }
  // No reference is added, so the pointer holds only under the mutex unless the caller retains it
  // first.
  return it->second.surfaces[static_cast<size_t>(slot)];
}

}  // namespace

// Surfaces receiver: runs on the queue whenever the reply port of attach `serial` has messages.
void receiveSurfaces(uint64_t serial, PortName port) {
  MonitorClient& c = client();
  alignas(8) uint8_t buf[kSurfacesReceiveBuffer];
  for (;;) {
    const int kr = platform::receiveMessage(port, buf, sizeof(buf));
    if (platform::receiveDropped(kr)) {
      std::lock_guard<std::mutex> lock(c.mutex);
      ++c.rejected;
      continue;
    }
    // Any other result, such as an empty port, ends this run.
    if (kr != kMsgOk) return;

    const uint32_t bits = platform::loadU32(buf);
    const uint32_t size = platform::loadU32(buf + 4);
    const uint32_t n = platform::loadU32(buf + platform::kDescriptorCountOffset);
    // The range test on n comes first, so the size sum cannot wrap. With n = 3 the size must be 28
    // + 36 + 144 = 208 and the block starts at 64; the largest message, n = 32, takes 556 bytes of
    // the 672-byte buffer.
    bool shaped = (bits & platform::kMsgBitsComplex) && n >= 1 && n <= kMaxSharedSurfaces &&
                  size == surfacesMessageSize(n);
    // A message of the wrong shape gets the offset for n = 0, which keeps the pointer inside the
    // buffer whatever count it claims.
    const uint8_t* block = buf + surfacesBlockOffset(shaped ? n : 0);
    int32_t ring = 0;
    uint32_t generation = 0;
    if (shaped) {
      ring = static_cast<int32_t>(platform::loadU32(block + 4));
      generation = platform::loadU32(block + 8);
      shaped = platform::loadU32(block) == kSurfacesCode && platform::loadU32(block + 12) == n &&
               ring >= 1 && ring <= 255;
    }
    // Every descriptor must be a send right with a real port name before the first one is used, so
    // a message is taken whole or not at all.
    for (uint32_t i = 0; shaped && i < n; ++i) {
      const uint8_t* d = buf + platform::kFirstDescriptorOffset + 12 * i;
      shaped = d[10] == platform::kMsgTypePortSend && d[11] == platform::kDescriptorPort &&
               platform::loadU32(d) != kNoPort;
    }
    const platform::SenderToken sender = platform::receivedSender(buf);
    const uint64_t key = keyOf(ring, generation);
    bool refused;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      refused = !shaped || serial != c.attachSerial ||
                sender.pid != static_cast<uint32_t>(c.enginePid) ||
                sender.euid != static_cast<uint32_t>(::geteuid()) || c.tombstones.count(key) != 0;
      if (refused) ++c.rejected;
    }
    if (refused) {
      // The refused message may have brought port rights into this process, and nothing later
      // would release them.
      platform::destroyMessage(buf);
      continue;
    }

    // The lookups run without the mutex, so host threads need not wait for them; the serial and
    // tombstone are checked again afterwards.
    Generation g;
    for (uint32_t i = 0; i < n; ++i) {
      const PortName name = platform::loadU32(buf + platform::kFirstDescriptorOffset + 12 * i);
      Surface* s = Surface::lookupFromFd(static_cast<int>(name));
      // The surface reference replaces the port right, which ends here. From this point only g
      // needs releasing, not the message.
      platform::releaseSendRight(name);
      const uint32_t listed = platform::loadU32(block + 16 + 4 * i);
      // One missing surface or differing id marks the whole generation, yet the loop goes on so
      // that every right is released and the slots stay aligned.
      if (s == nullptr || s->id() != listed) g.mismatch = true;
      g.surfaces.push_back(s);
      g.ids.push_back(listed);
    }

    std::lock_guard<std::mutex> lock(c.mutex);
    // A newer attach, or a drop of this generation while its surfaces were looked up.
    if (serial != c.attachSerial || c.tombstones.count(key) != 0) {
      g.release();
      ++c.rejected;
      continue;
    }
    ++c.received;
    if (g.mismatch) ++c.mismatched;
    auto [it, inserted] = c.generations.try_emplace(key);
    // A generation sent again replaces the stored one. Assigning the vectors would not drop the
    // old surface references, so they are released first.
    if (!inserted) it->second.release();
    it->second = std::move(g);
  }
}

uint64_t monitorClientBindForTesting(int32_t enginePid) {
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  clearGenerations(c);
  c.enginePid = enginePid;
  return ++c.attachSerial;
}

platform::SerialQueue* monitorClientQueueForTesting() {
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.queue.get();
}

}  // namespace fr

using namespace fr;

FR_API void fr_client_detach(void) {
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A receiver already past its first check sees the new serial at its second one and discards its
  // surfaces. Open leases are left alone.
  ++c.attachSerial;
  c.enginePid = 0;
  if (c.source) {
    c.source->cancel();
    c.source.reset();
  }
  clearGenerations(c);
}

FR_API int fr_client_attach(const char* serviceName, const uint8_t* token, int tokenLen,
                            int enginePid, char* err, int errLen) {
  if (serviceName == nullptr || serviceName[0] == 0 || enginePid <= 0 || tokenLen != kTokenBytes ||
      token == nullptr || ::strnlen(serviceName, 128) >= 128) {
    copyText("bad attach arguments", err, errLen);
    return -1;
  }
  // Bad arguments leave the previous attach in place, but from here on a failure leaves the client
  // detached.
  fr_client_detach();

  PortName service = kNoPort;
  const int br = platform::bootstrapLookUp(serviceName, &service);
  if (br != platform::kBootstrapSuccess) {
    copyText(std::string("bootstrap_look_up failed: ") + platform::bootstrapErrorText(br), err,
             errLen);
    return -1;
  }
  PortName reply = kNoPort;
  if (platform::allocateReceiveRight(&reply) != kMsgOk) {
    platform::releaseSendRight(service);
    copyText("mach_port_allocate failed", err, errLen);
    return -1;
  }
  platform::setQueueLimit(reply, kReplyQueueLimit);

  // The layout adds up to 76 bytes: the descriptor fills 28 to 39, the code 40 to 43 and the token
  // 44 to 75.
  alignas(8) std::array<uint8_t, kAttachSize> msg{};
  platform::storeU32(msg.data(), kMonitorMessageBits);
  platform::storeU32(msg.data() + 4, kAttachSize);
  platform::storeU32(msg.data() + 8, service);
  platform::storeU32(msg.data() + platform::kDescriptorCountOffset, 1);
  platform::storeU32(msg.data() + platform::kFirstDescriptorOffset, reply);
  // The engine receives a send right made from the reply port, while this process keeps the
  // receive right.
  msg[platform::kFirstDescriptorOffset + 10] = platform::kMsgTypeMakeSend;
  msg[platform::kFirstDescriptorOffset + 11] = platform::kDescriptorPort;
  platform::storeU32(msg.data() + kAttachCodeOffset, kAttachCode);
  std::memcpy(msg.data() + kAttachTokenOffset, token, kTokenBytes);
  const int kr = platform::sendMessage(msg.data());
  platform::releaseSendRight(service);
  if (kr != kMsgOk) {
    // No receive source exists yet, so the port is destroyed here; later the source's cancel
    // handler does it.
    platform::destroyReceiveRight(reply);
    copyText(std::string("attach send failed: ") + platform::messageErrorText(kr), err, errLen);
    return -1;
  }

  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  const uint64_t serial = ++c.attachSerial;
  c.enginePid = enginePid;
  if (!c.queue) c.queue = std::make_unique<platform::SerialQueue>("tarnel.framerelay.client");
  // Another thread's attach that finished meanwhile is superseded by this one.
  if (c.source) c.source->cancel();
  // Surfaces sent before this point wait in the reply port until the source is resumed. The cancel
  // handler owns the receive right from now on.
  c.source = platform::ReceiveSource::create(
      *c.queue, static_cast<int>(reply), [serial, reply] { receiveSurfaces(serial, reply); },
      [reply] { platform::destroyReceiveRight(reply); });
  c.source->resume();
  return 0;
}

FR_API int fr_client_add_handles(void) {
  return -1;
}

// Returns 1 when the stored ids equal the given list in slot order, 0 when the generation is not
// stored, and -1 for bad arguments or any difference.
FR_API int fr_client_ring_state(int ring, uint32_t generation, int n, const uint32_t* ids) {
  if (ids == nullptr || ring <= 0 || n < 1 || n > kMaxSharedSurfaces) return -1;
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.generations.find(keyOf(ring, generation));
  if (it == c.generations.end()) return 0;
  const Generation& g = it->second;
  if (g.mismatch || g.ids.size() != static_cast<size_t>(n)) return -1;
  for (int i = 0; i < n; ++i) {
    if (g.ids[static_cast<size_t>(i)] != ids[i]) return -1;
  }
  return 1;
}

FR_API int fr_client_surface(int ring, uint32_t generation, int slot, void* out, int outSize) {
  if (out == nullptr || outSize < 8) return -1;
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  Surface* s = usableSurface(c, ring, generation, slot);
  if (s == nullptr) return -1;
  // The caller gets a borrowed pointer that a drop, detach or replacement may invalidate;
  // fr_client_use_begin is the way to keep the surface longer.
  std::memcpy(out, &s, sizeof(s));
  return 0;
}

FR_API int fr_client_use_begin(int ring, uint32_t generation, int slot) {
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  Surface* s = usableSurface(c, ring, generation, slot);
  if (s == nullptr) return -1;
  // The lease's own reference keeps the surface alive after its generation is released.
  s->retain();
  s->incrementUseCount();
  // Skip ids still held after the counter wrapped.
  int32_t id = c.nextLease;
  while (c.leases.count(id) != 0) id = id == INT32_MAX ? 1 : id + 1;
  // After INT32_MAX the counter returns to 1, so ids stay positive and never collide with the -1
  // failure result.
  c.nextLease = id == INT32_MAX ? 1 : id + 1;
  c.leases[id] = s;
  ++c.leasesBegun;
  return id;
}

FR_API void fr_client_use_end(int lease) {
  MonitorClient& c = client();
  Surface* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.leases.find(lease);
    if (it == c.leases.end()) return;
    s = it->second;
    // Erased under the lock, so a second end of the same lease finds nothing and cannot release
    // twice.
    c.leases.erase(it);
  }
  // The use count goes down first, as release may give up the last reference.
  s->decrementUseCount();
  s->release();
}

FR_API void fr_client_drop(int ring, uint32_t generation) {
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  const uint64_t key = keyOf(ring, generation);
  auto it = c.generations.find(key);
  if (it != c.generations.end()) {
    it->second.release();
    c.generations.erase(it);
  }
  const uint64_t now = nowNs();
  // Expired entries are removed only on a later drop, so a refusal can outlast kTombstoneNs; a
  // detach clears them all.
  for (auto t = c.tombstones.begin(); t != c.tombstones.end();) {
    t = now - t->second > kTombstoneNs ? c.tombstones.erase(t) : std::next(t);
  }
  // Set even when nothing was stored, so a message still on its way for this generation is
  // refused. Dropping again restarts the time.
  c.tombstones[key] = now;
}

FR_API int fr_client_list(uint64_t* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  int written = 0;
  for (const auto& [key, g] : c.generations) {
    if (written == max) break;
    // The halves are swapped for the caller: ring 2, generation 5 comes out as 0x0000000500000002,
    // with the ring in the low half.
    out[written++] = (key << 32) | (key >> 32);
  }
  return written;
}

FR_API void fr_client_get_stats(fr_client_stats* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof(*out));
  MonitorClient& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  out->received = c.received;
  out->rejected = c.rejected;
  out->mismatched = c.mismatched;
  for (const auto& [key, g] : c.generations) out->surfacesHeld += g.surfaces.size();
  out->generations = c.generations.size();
  out->activeLeases = c.leases.size();
  out->leasesBegun = c.leasesBegun;
  // Says that the attach message was sent and a receiver set up, not that the engine accepted the
  // token.
  out->attached = c.source ? 1 : 0;
}
