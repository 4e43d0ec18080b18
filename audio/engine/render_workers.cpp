#include "audio/engine/render_workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tarnel::audio {
namespace {

// About 50 microseconds of polling before a worker sleeps: long enough to catch the next block
// of a busy show without a system call, short enough not to burn a core between blocks.
constexpr int kSpinRounds = 4096;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// std::atomic<uint32_t> is a plain 32-bit word on this platform, which the futex calls need.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace

int RenderWorkers::machineCount() noexcept {
  unsigned const cores = std::thread::hardware_concurrency();
  return cores > 1 ? static_cast<int>(std::min(cores - 1, 63u)) : 0;
}

RenderWorkers::RenderWorkers(int count) {
  for (int i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < count; ++i) {
    Worker& w = *workers_[static_cast<std::size_t>(i)];
    w.thread = std::thread([this, &w, i] { workerLoop(w, i + 1); });
  }
}

RenderWorkers::~RenderWorkers() {
  stopping_.store(true, std::memory_order_seq_cst);
  for (auto& w : workers_) {
    w->wake.fetch_add(1, std::memory_order_seq_cst);
    futexWake(w->wake);
  }
  for (auto& w : workers_) w->thread.join();
}

void RenderWorkers::workerLoop(Worker& self, int lane) noexcept {
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = self.wake.load(std::memory_order_acquire);
    for (int i = 0; now == seen && i < kSpinRounds; ++i) {
      cpuRelax();
      now = self.wake.load(std::memory_order_acquire);
    }
    while (now == seen) {
      self.sleeping.store(1, std::memory_order_seq_cst);
      if (self.wake.load(std::memory_order_seq_cst) == seen) futexWait(self.wake, seen);
      self.sleeping.store(0, std::memory_order_relaxed);
      now = self.wake.load(std::memory_order_acquire);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    seen = now;
    claimAndRun(lane);
    self.done.store(seen, std::memory_order_release);
  }
}

void RenderWorkers::claimAndRun(int lane) noexcept {
  for (;;) {
    int const i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= tasks_) return;
    task_(context_, i, lane);
  }
}

void RenderWorkers::adoptScheduling() noexcept {
  schedulingChecked_ = true;
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  for (auto& w : workers_) pthread_setschedparam(w->thread.native_handle(), policy, &param);
}

void RenderWorkers::run(int tasks, int lanes, Task task, void* context) noexcept {
  if (!schedulingChecked_) adoptScheduling();
  if (tasks <= 0) return;
  int const used = std::min({lanes, count() + 1, tasks});
  if (used <= 1) {
    for (int i = 0; i < tasks; ++i) task(context, i, 0);
    return;
  }
  task_ = task;
  context_ = context;
  tasks_ = tasks;
  next_.store(0, std::memory_order_relaxed);
  std::uint32_t stamps[64];
  for (int j = 0; j + 1 < used; ++j) {
    Worker& w = *workers_[static_cast<std::size_t>(j)];
    std::uint32_t const stamp = w.wake.load(std::memory_order_relaxed) + 1;
    stamps[j] = stamp;
    w.wake.store(stamp, std::memory_order_seq_cst);
    if (w.sleeping.load(std::memory_order_seq_cst) != 0) futexWake(w.wake);
  }
  claimAndRun(0);
  for (int j = 0; j + 1 < used; ++j) {
    Worker& w = *workers_[static_cast<std::size_t>(j)];
    while (w.done.load(std::memory_order_acquire) != stamps[j]) cpuRelax();
  }
}

}  // namespace tarnel::audio
