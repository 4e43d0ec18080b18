/*
 * Turns a finished copy into a completion record, then gives back what the job held: its source,
 * its ring's in-flight count and its entry among the process's jobs. Records pass through a
 * circular buffer under completionMutex, from which the host takes them with fr_drain.
 */
#include "framerelay/completion.h"

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"

namespace fr {

namespace {

// A failed exchange reloads cur, so an older job that finishes late cannot lower the field.
void raiseTo(std::atomic<uint64_t>& field, uint64_t value) {
  uint64_t cur = field.load();
  while (cur < value && !field.compare_exchange_weak(cur, value)) {
  }
}

}  // namespace

MarkerResult readMarker(const uint8_t* row) {
  uint32_t word = 0;
  for (int i = 0; i < 32; ++i) {
    const uint8_t* p = row + 16 * i + 8;  // third pixel of the cell
    bool grey = p[0] == p[1] && p[1] == p[2] && (p[0] == 0 || p[0] == 255);
    if (p[3] != 255 || !grey) return MarkerResult{2, 0};
    if (p[0] == 255) word |= 1u << i;
  }
  uint32_t payload = word & 0xFFFFFF;
  // The top byte must be the payload's CRC XOR 0xA5. An opaque black row gives word 0 and fails,
  // while 0xA5000000 is a valid payload 0.
  if ((word >> 24) != (fr_crc8(payload) ^ 0xA5)) return MarkerResult{2, 0};
  return MarkerResult{1, payload};
}

// A second call for a job would release its source and lower both in-flight counts twice.
void complete(const CopyJob& job, int status, const uint8_t* readback, uint64_t value,
              bool deviceRemoved) {
  State& s = state();
  fr_completion rec{};
  rec.jobId = job.id;
  rec.ring = job.ring;
  rec.slot = job.slot;
  rec.status = status;
  rec.enqueueNs = job.enqueueNs;
  rec.completeNs = nowNs();
  if (status == kCopyOk && readback != nullptr) {
    if (job.markerRow >= 0) {
      MarkerResult m = readMarker(readback + kMarkerOffset);
      rec.markerState = m.state;
      rec.marker = m.payload;
    }
    const uint8_t* strips = readback + kStrip0Offset;
    // 256 bytes span both strips, 32 pixels of 4 bytes each.
    rec.stripCrc = fr_crc32(strips, 256, 0);
    bool allZero = true;
    bool oddAlpha = false;
    for (int i = 0; i < 256; ++i) {
      if (strips[i] != 0) allZero = false;
      if (i % 4 == 3 && strips[i] != 0 && strips[i] != 255) oddAlpha = true;
    }
    rec.flags = (allZero ? 1u : 0u) | (oddAlpha ? 2u : 0u);
  }

  if (status == kCopyGpuError) s.counters.gpuErrors.fetch_add(1);
  if (status == kCopySourceUnusable) s.counters.invalid.fetch_add(1);
  if (deviceRemoved) s.counters.deviceRemoved.fetch_add(1);

  if (job.source != nullptr) {
    if (Backend* b = existingBackend()) b->dropSource(job.source);
  }

  if (job.ring >= 1 && job.ring < kMaxRings) {
    RingEntry& e = s.rings[job.ring];
    if (job.slot >= 0 && job.slot < kMaxSlots) {
      e.slotValue[job.slot].store(value);
      raiseTo(e.doneJob[job.slot], job.id);
    }
    // Lowered after the slot fields: once it reaches 0 the id may be handed out again.
    e.inFlight.fetch_sub(1, std::memory_order_release);
  }
  s.inFlight.fetch_sub(1);
  s.counters.completed.fetch_add(1);

  {
    std::lock_guard<std::mutex> lock(s.inFlightMutex);
    s.inFlightJobs.erase(job.id);
  }
  {
    std::lock_guard<std::mutex> lock(s.completionMutex);
    // One entry stays empty to tell full from empty; when full, the new record is dropped.
    uint64_t next = (s.completionWrite + 1) % State::kCompletionRingSize;
    if (next != s.completionRead) {
      s.completions[s.completionWrite] = rec;
      s.completionWrite = next;
    }
  }
  { std::lock_guard<std::mutex> lock(s.readbackMutex); }
  // Passing through the mutex first keeps a waiter from missing this wake between its test and its
  // sleep.
  s.readbackCondition.notify_all();
}

}  // namespace fr

extern "C" {

FR_API int fr_drain(fr_completion* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  fr::State& s = fr::state();
  // A busy lock returns 0 like an empty buffer; the records stay for the next call.
  std::unique_lock<std::mutex> lock(s.completionMutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  int n = 0;
  while (n < max && s.completionRead != s.completionWrite) {
    out[n++] = s.completions[s.completionRead];
    s.completionRead = (s.completionRead + 1) % fr::State::kCompletionRingSize;
  }
  return n;
}

}  // extern "C"
