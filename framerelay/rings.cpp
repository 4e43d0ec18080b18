// Ring creation, growth and destruction, ring queries and copy admission.
#include "framerelay/rings.h"

#include <algorithm>
#include <climits>

#include "framerelay/frame_relay.h"

namespace fr {

namespace {

int32_t saturatedSum(int32_t a, int32_t b) {
  int64_t v = int64_t(a) + int64_t(b);
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

Rect stripRect(int w, int h, int seed, bool second) {
  // C division and remainder, as a host that places the strips itself computes them; for a
  // negative seed the factors may be negative and put a strip outside the rectangle, and only
  // then is it clamped back to the nearest edge.
  int64_t mx = ((seed % 4) * 2) | 1;
  int64_t my = ((seed / 4) * 2 - (seed / 16) * 8) | 1;
  int64_t W = w, H = h;
  int64_t sx = ((W - 32) * mx) / 8;
  int64_t sy = (H * my) / 8;
  if (second) {
    sx = W - sx - 32;
    sy = H - 1 - sy;
  }
  int64_t width = std::min<int64_t>(W, 32);
  if (sx < 1) sx = 0;
  if (sy < 1) sy = 0;
  sx = std::min(sx, std::max<int64_t>(W - width, 0));
  sy = std::min(sy, std::max<int64_t>(H - 1, 0));
  return Rect{int32_t(sx), int32_t(sy), int32_t(width), 1};
}

void flushPendingDestroys(State& s) {
  if (s.pendingDestroys == 0) return;
  for (int ring = 1; ring < kMaxRings && s.pendingDestroys > 0; ++ring) {
    RingEntry& e = s.rings[ring];
    if (!e.destroyPending) continue;
    Job job;
    job.kind = kJobDestroyRing;
    job.ring = ring;
    if (!s.jobs.push(job)) return;
    e.destroyPending = false;
    --s.pendingDestroys;
  }
}

}  // namespace fr

extern "C" {

FR_API int fr_ring_create(int width, int height, int slots) {
  fr::State& s = fr::state();
  if (slots < 1 || slots > fr::kMaxSlots || height <= 0 || width <= 0 || s.running.load() != 1)
    return -1;
  fr::flushPendingDestroys(s);
  int id = 0;
  for (int attempt = 0; attempt < fr::kMaxRings; ++attempt) {
    int taken = s.nextRing.fetch_add(1);
    if (taken >= fr::kMaxRings || taken < 1) {
      s.nextRing.store(1);
      taken = s.nextRing.fetch_add(1);
    }
    int32_t expected = fr::kRingFree;
    if (!s.rings[taken].state.compare_exchange_strong(expected, fr::kRingReserving)) continue;
    // An id whose earlier copies still have completions due is skipped, so that those late
    // completions cannot touch the new ring's counters.
    if (s.rings[taken].inFlight.load() != 0) {
      s.rings[taken].state.store(fr::kRingFree);
      continue;
    }
    id = taken;
    break;
  }
  if (id == 0) return -1;
  fr::RingEntry& e = s.rings[id];
  e.width.store(width, std::memory_order_relaxed);
  e.height.store(height, std::memory_order_relaxed);
  e.slots.store(slots);
  e.inFlight.store(0);
  for (int i = 0; i < fr::kMaxSlots; ++i) {
    e.lastJob[i].store(0);
    e.doneJob[i].store(0);
    e.slotValue[i].store(0);
  }
  // A full queue is reported before any surface is made.
  if (!s.jobs.hasRoom()) {
    e.state.store(fr::kRingFree);
    return -3;
  }
  // The surfaces are made now, so that a ring that cannot have them all is refused as a whole.
  fr::Backend* backend = fr::currentBackend();
  if (!backend->reserveSlots(id, width, height, 0, slots)) {
    e.state.store(fr::kRingFree);
    return -1;
  }
  fr::Job job;
  job.kind = fr::kJobCreateRing;
  job.ring = id;
  job.width = width;
  job.height = height;
  job.slots = slots;
  if (!s.jobs.push(job)) {
    backend->cancelReservation(id);
    e.state.store(fr::kRingFree);
    return -3;
  }
  e.state.store(fr::kRingLive, std::memory_order_release);
  return id;
}

FR_API int fr_ring_grow(int ring, int slots) {
  fr::State& s = fr::state();
  if (ring < 1 || ring >= fr::kMaxRings || slots > fr::kMaxSlots || !fr::ringLive(s, ring))
    return -1;
  fr::RingEntry& e = s.rings[ring];
  int current = e.slots.load();
  if (slots <= current) return current;
  fr::flushPendingDestroys(s);
  if (!s.jobs.hasRoom()) return -3;
  fr::Backend* backend = fr::currentBackend();
  if (!backend->reserveSlots(ring, e.width.load(), e.height.load(), current, slots)) return -1;
  fr::Job job;
  job.kind = fr::kJobGrowRing;
  job.ring = ring;
  job.slots = slots;
  if (!s.jobs.push(job)) {
    backend->cancelReservation(ring);
    return -3;
  }
  e.slots.store(slots, std::memory_order_release);
  return slots;
}

FR_API void fr_ring_destroy(int ring) {
  fr::State& s = fr::state();
  fr::flushPendingDestroys(s);
  if (!fr::ringLive(s, ring)) return;
  fr::RingEntry& e = s.rings[ring];
  e.state.store(fr::kRingDestroying, std::memory_order_release);
  fr::Job job;
  job.kind = fr::kJobDestroyRing;
  job.ring = ring;
  if (!s.jobs.push(job)) {
    // Queued by the next call that pushes a job and finds room.
    e.destroyPending = true;
    ++s.pendingDestroys;
  }
}

FR_API uint32_t fr_ring_generation(int ring) {
  fr::State& s = fr::state();
  if (!fr::ringLive(s, ring)) return 0;
  return fr::currentBackend()->ringGeneration(ring);
}

FR_API int fr_ring_slot_in_use(int ring, int slot) {
  fr::State& s = fr::state();
  if (slot < 0 || !fr::ringLive(s, ring) || slot >= s.rings[ring].slots.load()) return 0;
  return fr::currentBackend()->slotInUse(ring, slot);
}

FR_API uint64_t fr_surface_bytes(int width, int height) {
  if (width < 1 || width > 65536 || height < 1 || height > 65536) return 0;
  fr::state();
  return fr::currentBackend()->surfaceBytes(width, height);
}

FR_API int64_t fr_copy_enqueue(int ring, int slot, const uint8_t* handle, int handleLen,
                               int reserved, int x, int y, int w, int h, int markerRow,
                               int stripSeed) {
  fr::State& s = fr::state();
  if (s.running.load() != 1) return -4;
  if (ring < 1 || ring >= fr::kMaxRings || slot < 0 || !fr::ringLive(s, ring) || handleLen < 8 ||
      handle == nullptr)
    return -1;
  fr::RingEntry& e = s.rings[ring];
  if (slot >= e.slots.load(std::memory_order_acquire) || w != e.width.load() || x < 0 || y < 0 ||
      h != e.height.load())
    return -1;
  if (reserved != 0) return -5;
  if (e.inFlight.load() >= fr::kRingCopyLimit || s.inFlight.load() >= fr::kProcessCopyLimit) {
    s.counters.rejectedBusy.fetch_add(1);
    return -2;
  }
  fr::Backend* backend = fr::currentBackend();
  void* source = backend->retainSource(handle, handleLen);
  if (source == nullptr) return -1;

  uint64_t id = s.nextJobId.fetch_add(1);
  fr::Job job;
  job.kind = fr::kJobCopy;
  fr::CopyJob& c = job.copy;
  c.id = id;
  c.ring = ring;
  c.slot = slot;
  c.source = source;
  c.reserved = 0;
  c.x = x;
  c.y = y;
  c.w = w;
  c.h = h;
  c.markerRow = markerRow;
  c.strip0 = fr::stripRect(w, h, stripSeed, false);
  c.strip1 = fr::stripRect(w, h, stripSeed, true);
  for (fr::Rect* r : {&c.strip0, &c.strip1}) {
    r->x = fr::saturatedSum(r->x, x);
    r->y = fr::saturatedSum(r->y, y);
  }
  c.enqueueNs = fr::nowNs();
  e.inFlight.fetch_add(1);
  s.inFlight.fetch_add(1);
  e.lastJob[slot].store(id);
  if (!s.jobs.push(job)) {
    e.inFlight.fetch_sub(1);
    s.inFlight.fetch_sub(1);
    backend->dropSource(source);
    return -3;
  }
  s.counters.enqueued.fetch_add(1);
  fr::flushPendingDestroys(s);
  return int64_t(id);
}

}  // extern "C"
