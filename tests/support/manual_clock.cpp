/*
 * Keeps simulated time under one mutex, together with a fixed table of sleeper slots. A sleeping
 * thread claims a slot and blocks; each time change runs releaseDue, which frees the due slots and
 * wakes both the sleepers and a waiting test. A test usually calls awaitSleepers first and moves
 * the time afterwards, so that the thread under test is known to be blocked.
 */
#include "tests/support/manual_clock.h"

#include <chrono>
#include <cstdlib>
#include <limits>

namespace tarnel::audio::test {

namespace {
// Guards a test against hanging forever when the thread it waits for never sleeps.
constexpr auto hangGuard = std::chrono::seconds(60);
}  // namespace

double ManualClock::nowMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  double const t = now_;
  // With perRead_ at 2 and the time at 100, this read returns 100 and the next one 102. The step
  // can pass a deadline, so due sleepers must be released here as well.
  if (perRead_ > 0.0) {
    now_ += perRead_;
    releaseDue();
  }
  return t;
}

void ManualClock::releaseDue() const {
  for (std::size_t i = 0; i < maxSleepers; ++i) {
    if (used_[i] && deadlines_[i] <= now_) {
      used_[i] = false;
      --sleeping_;
    }
  }
  wake_.notify_all();
  changed_.notify_all();
}

void ManualClock::setAdvancePerRead(double ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  perRead_ = ms;
}

void ManualClock::sleepUntilMs(double timeMs) {
  // Runs before the lock is taken, because the mutex is not recursive and the hook may use the
  // clock itself.
  if (sleepHook_) sleepHook_();
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t const call = sleepCalls_.load(std::memory_order_relaxed);
  if (call < logSize) log_[call] = timeMs;
  sleepCalls_.store(call + 1, std::memory_order_release);
  // Written as a negation so that a NaN deadline returns at once; the wait below would never end
  // for it.
  if (!(timeMs > now_)) {
    changed_.notify_all();
    return;
  }
  std::size_t slot = 0;
  while (slot < maxSleepers && used_[slot]) ++slot;
  if (slot == maxSleepers) std::abort();  // more sleepers than any test makes
  used_[slot] = true;
  deadlines_[slot] = timeMs;
  ++sleeping_;
  changed_.notify_all();
  // setNow releases the slot when it passes the deadline, so a woken thread stops counting
  // as a sleeper at once, before it even runs.
  wake_.wait(lock, [&] { return now_ >= timeMs; });
}

bool ManualClock::makeRealtime(double periodMs) {
  if (realtimeHook_) realtimeHook_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    realtimePeriod_ = periodMs;
  }
  realtimeCalls_.fetch_add(1, std::memory_order_acq_rel);
  return realtimeResult_.load();
}

double ManualClock::realtimePeriod() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return realtimePeriod_;
}

void ManualClock::setNow(double timeMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timeMs > now_) now_ = timeMs;
  releaseDue();
}

bool ManualClock::awaitSleepers(std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, hangGuard, [&] { return sleeping_ >= n; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeping_;
}

double ManualClock::nextDeadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < maxSleepers; ++i) {
    if (used_[i] && deadlines_[i] < best) best = deadlines_[i];
  }
  return best;
}

bool ManualClock::advanceToNextDeadline() {
  // The lock is dropped between the two calls. A sleeper that arrives meanwhile with an earlier
  // deadline is released by the same setNow.
  double const next = nextDeadline();
  if (next == std::numeric_limits<double>::infinity()) return false;
  setNow(next);
  return true;
}

double ManualClock::sleepDeadline(std::uint64_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < logSize && i < sleepCalls_.load(std::memory_order_relaxed)
             ? log_[i]
             : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace tarnel::audio::test
