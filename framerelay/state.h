// The process-wide core of the library: ring bookkeeping, the job queue between the exported
// calls and the copy thread, completion records, counters and the time base. Created on first
// use by any thread and never destroyed; each field says which threads touch it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "framerelay/backend.h"
#include "framerelay/frame_relay.h"
#include "framerelay/types.h"

namespace fr {

constexpr int kMaxRings = 256;  // ids 1 to 255
constexpr int kMaxSlots = 32;
constexpr int kRingFree = 0;
constexpr int kRingLive = 1;
constexpr int kRingDestroying = 2;
constexpr int kRingReserving = 3;
constexpr int kRingCopyLimit = 2;
constexpr int kProcessCopyLimit = 48;

// One ring's bookkeeping on the interface side; the surfaces belong to the backend.
struct RingEntry {
  std::atomic<int32_t> state{kRingFree};
  // Written by the producer before the state is published; atomic because readback threads may
  // read them while the producer makes the ring again.
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  std::atomic<int32_t> slots{0};
  std::atomic<int32_t> inFlight{0};
  std::array<std::atomic<uint64_t>, kMaxSlots> lastJob{};
  std::array<std::atomic<uint64_t>, kMaxSlots> doneJob{};
  std::array<std::atomic<uint64_t>, kMaxSlots> slotValue{};
  // Producer thread only: a destroy job still to be queued because the queue was full.
  bool destroyPending = false;
};

// Single-producer, single-consumer ring of jobs; holds at most kSize - 1. The producer is the
// one host thread that pushes jobs, the consumer the copy thread; no lock is taken.
class JobQueue {
 public:
  static constexpr uint64_t kSize = 1024;

  // Producer: false when full.
  bool push(const Job& job);
  // Producer: whether one more job fits.
  bool hasRoom() const;
  // Consumer: takes the next job; false when empty.
  bool pop(Job& out);
  // Consumer: whether no job waits.
  bool empty() const;
  // Consumer: waits for a push for at most `ms` milliseconds.
  void wait(int ms);

 private:
  std::array<Job, kSize> slots_{};
  std::atomic<uint64_t> head_{0};  // next slot to write
  std::atomic<uint64_t> tail_{0};  // next slot to read
  std::counting_semaphore<1 << 30> wake_{0};
};

struct Counters {
  std::atomic<uint64_t> enqueued{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> rejectedBusy{0};
  std::atomic<uint64_t> gpuErrors{0};
  std::atomic<uint64_t> deviceRemoved{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> readbacksOk{0};
  std::atomic<uint64_t> readbackTimeouts{0};
};

struct State {
  std::atomic<Backend*> backend{nullptr};
  std::mutex backendMutex;  // serialises the backend's creation
  std::thread thread;
  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> threadEpoch{0};  // raised by every fr_init that starts a copy thread
  JobQueue jobs;
  std::array<RingEntry, kMaxRings> rings{};
  std::atomic<int32_t> nextRing{1};
  std::atomic<uint64_t> nextJobId{1};
  std::atomic<int32_t> inFlight{0};
  int32_t pendingDestroys = 0;  // producer thread only

  static constexpr uint64_t kCompletionRingSize = 4096;
  std::mutex completionMutex;
  std::array<fr_completion, kCompletionRingSize> completions{};
  uint64_t completionWrite = 0;
  uint64_t completionRead = 0;

  std::mutex readbackMutex;
  std::condition_variable readbackCondition;

  std::mutex inFlightMutex;
  std::map<uint64_t, uint64_t> inFlightJobs;  // job id → enqueue time (ns)

  Counters counters;
  std::atomic<uint32_t> activity{0};
};

// The state, created on first use.
State& state();

// Nanoseconds of the monotonic clock (or of the clock a test installed).
uint64_t nowNs();
// Replaces the clock for tests; null restores the monotonic clock.
void setClockForTesting(uint64_t (*clock)());

// Unique per-process ring generation, never 0.
uint32_t nextGeneration();

// The state's backend, made when there is none (without initialising it).
Backend* currentBackend();
// The backend when one exists, else null; never makes one.
Backend* existingBackend();
// Makes tests' backends: installed before the first backend is made.
void setBackendFactoryForTesting(Backend* (*factory)());

// Copies `text` into a caller's buffer: at most len - 1 characters and a zero, only when the
// buffer is not null and len > 0.
void copyText(const std::string& text, char* buf, int len);

// Valid ring id with a live entry.
inline bool ringLive(State& s, int ring) {
  return ring >= 1 && ring < kMaxRings &&
         s.rings[ring].state.load(std::memory_order_acquire) == kRingLive;
}

}  // namespace fr
