// Interface version, initialisation, shutdown and the copy thread.
#include <pthread.h>

#include <string>

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"

namespace fr {

namespace {

constexpr uint64_t kSweepIntervalNs = 500000000;

// Runs one job on the copy thread, in the order jobs leave the queue.
void runJob(State& s, Backend& backend, const Job& job) {
  switch (job.kind) {
    case kJobCreateRing:
      backend.createRing(job.ring, job.width, job.height, job.slots);
      break;
    case kJobGrowRing:
      backend.growRing(job.ring, job.slots);
      break;
    case kJobDestroyRing:
      backend.destroyRing(job.ring);
      // The ring number turns free only once destroyRing has returned, and the release store makes
      // that work visible to a thread that reads kRingFree with acquire.
      if (job.ring >= 1 && job.ring < kMaxRings)
        s.rings[job.ring].state.store(kRingFree, std::memory_order_release);
      break;
    case kJobCopy: {
      // The id is recorded before the copy starts, as its completion runs on another thread and
      // may come before copy returns. The braces drop the lock ahead of that call.
      std::lock_guard<std::mutex> lock(s.inFlightMutex);
      s.inFlightJobs[job.copy.id] = job.copy.enqueueNs;
    }
      backend.copy(job.copy);
      break;
    default:
      break;
  }
}

void copyThread(int32_t epoch) {
  pthread_setname_np(pthread_self(), "fr-copy");
  State& s = state();
  Backend& backend = *currentBackend();
  if (s.running.load() != 1) return;
  uint64_t lastSweep = nowNs();
  for (;;) {
    // Sampled before draining, so a pass that began with jobs skips the wait and looks again at
    // once.
    bool wasEmpty = s.jobs.empty();
    Job job;
    while (s.jobs.pop(job)) {
      if (job.kind == kJobQuit) {
        // A quit job left behind by an earlier thread must not end this one.
        if (job.ring == epoch) return;
        continue;
      }
      runJob(s, backend, job);
    }
    bool busy = backend.poll();
    uint64_t now = nowNs();
    if (now - lastSweep > kSweepIntervalNs) {
      backend.sweep(now);
      lastSweep = now;
    }
    if (wasEmpty) s.jobs.wait(busy ? 1 : 50);
    if (s.running.load() == 0) return;
  }
}

}  // namespace

}  // namespace fr

extern "C" {

FR_API int fr_abi(void) {
  return FR_ABI_VERSION;
}

FR_API uint64_t fr_now_ns(void) {
  return fr::nowNs();
}

FR_API int fr_init(char* err, int errLen) {
  fr::State& s = fr::state();
  if (s.running.load() == 1) return 0;
  fr::Backend* backend = fr::currentBackend();
  std::string message;
  if (backend == nullptr || !backend->init(message)) {
    fr::copyText(message.empty() ? "no GPU backend" : message, err, errLen);
    return 1;
  }
  if (s.thread.joinable()) s.thread.join();
  int32_t epoch = s.threadEpoch.fetch_add(1) + 1;
  // Must precede the thread's start, or copyThread could see a value other than 1 and return
  // immediately.
  s.running.store(1);
  s.thread = std::thread(fr::copyThread, epoch);
  return 0;
}

FR_API void fr_shutdown(void) {
  fr::State& s = fr::state();
  if (s.running.exchange(0) != 1) return;
  fr::Job quit;
  quit.kind = fr::kJobQuit;
  // The epoch ties the quit to the current thread; if that thread ends through the running check
  // instead, the next one discards this job.
  quit.ring = s.threadEpoch.load();
  s.jobs.push(quit);  // a full queue takes none: the thread then ends after its wait
  if (s.thread.joinable()) s.thread.join();
}

}  // extern "C"
