// Readback of ring slots, process statistics, device queries and the activity switch.
#include <chrono>
#include <cstring>

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"

extern "C" {

// Waits until the slot's finished-job number reaches jobId, then has the backend copy the rows
// into dst. Returns 0 on success, 1 on timeout, 2 for unusable arguments and 3 when the slot's
// last job is a different one; other backend results pass through unchanged.
FR_API int fr_readback(int ring, int slot, int64_t jobId, uint8_t* dst, int dstStride, int rows,
                       int timeoutMs) {
  fr::State& s = fr::state();
  // A job id below 1 was never issued: nothing could ever complete it.
  if (rows <= 0 || dst == nullptr || slot < 0 || slot >= fr::kMaxSlots || jobId < 1 ||
      !fr::ringLive(s, ring))
    return 2;
  fr::RingEntry& e = s.rings[ring];
  // Four bytes per pixel, computed in 64 bits so the product cannot overflow: a width of 1920
  // needs a stride of at least 7680.
  if (rows > e.height.load() || int64_t(dstStride) < int64_t(e.width.load()) * 4) return 2;

  {
    std::unique_lock<std::mutex> lock(s.readbackMutex);
    // One deadline covers the whole wait, so wakeups for other jobs do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (int64_t(e.doneJob[slot].load()) < jobId) {
      // A job that finishes just as the wait times out still counts as done.
      if (s.readbackCondition.wait_until(lock, deadline) == std::cv_status::timeout &&
          int64_t(e.doneJob[slot].load()) < jobId) {
        s.counters.readbackTimeouts.fetch_add(1);
        return 1;
      }
    }
  }
  if (int64_t(e.lastJob[slot].load()) != jobId) return 3;
  int r =
      fr::currentBackend()->readback(ring, slot, e.slotValue[slot].load(), dst, dstStride, rows);
  if (r == 1) {
    s.counters.readbackTimeouts.fetch_add(1);
    return 1;
  }
  if (r != 0) return r;
  // Checked again because a newer job may have taken the slot during the copy; dst may already
  // have been written by then.
  if (int64_t(e.lastJob[slot].load()) != jobId) return 3;
  s.counters.readbacksOk.fetch_add(1);
  return 0;
}

FR_API void fr_get_stats(fr_stats* out) {
  if (out == nullptr) return;
  fr::State& s = fr::state();
  std::memset(out, 0, sizeof(*out));
  const fr::Counters& c = s.counters;
  out->enqueued = c.enqueued.load();
  out->completed = c.completed.load();
  out->rejectedBusy = c.rejectedBusy.load();
  out->gpuErrors = c.gpuErrors.load();
  out->deviceRemoved = c.deviceRemoved.load();
  out->invalid = c.invalid.load();
  out->inFlight = int64_t(s.inFlight.load());
  out->readbacksOk = c.readbacksOk.load();
  out->readbackTimeouts = c.readbackTimeouts.load();
  out->activity = s.activity.load();
  out->running = s.running.load();
  {
    // Does not wait for the mutex: when another thread holds it the age is reported as -1, and
    // with nothing in flight it stays 0.
    std::unique_lock<std::mutex> lock(s.inFlightMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      out->oldestInFlightMs = -1;
    } else if (!s.inFlightJobs.empty()) {
      uint64_t now = fr::nowNs();
      uint64_t since = s.inFlightJobs.begin()->second;
      out->oldestInFlightMs = now > since ? int64_t((now - since) / 1000000) : 0;
    }
  }
  if (fr::Backend* b = fr::existingBackend()) {
    out->cachedSources = b->cachedSources();
    out->ringBytes = b->ringBytes();
  }
}

FR_API int fr_device_name(char* buf, int len) {
  if (len <= 0 || buf == nullptr) return 0;
  fr::state();
  fr::Backend* b = fr::existingBackend();
  if (b == nullptr) return 0;
  std::string name = b->deviceName();
  fr::copyText(name, buf, len);
  // The full length of the name, whatever len is.
  return int(name.size());
}

FR_API int fr_device_info_get(fr_device_info* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof(*out));
  fr::State& s = fr::state();
  fr::Backend* b = fr::existingBackend();
  if (b == nullptr || s.running.load() != 1) return -4;
  uint64_t registryId = 0;
  uint32_t a = 0, bb = 0;
  if (!b->deviceInfo(registryId, a, bb)) return -1;
  out->registryId = registryId;
  return 0;
}

FR_API void fr_activity(int on) {
  fr::State& s = fr::state();
  fr::Backend* b = fr::currentBackend();
  uint32_t value = on != 0 ? 1 : 0;
  // Only a call that changes the stored value reaches the backend; any nonzero `on` counts as 1.
  if (s.activity.exchange(value) != value) b->activity(value == 1);
}

FR_API int64_t fr_process_handle_count(void) {
  return -1;
}

}  // extern "C"
