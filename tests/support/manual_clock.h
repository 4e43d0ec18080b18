#pragma once
// A ClockPort for tests whose time moves only when the test moves it: sleepUntilMs blocks the
// calling thread until the test sets the time to (or past) its deadline, so a block thread is
// stepped block by block with no wall time involved. The test thread sets the time and waits
// for sleepers; any number of threads may sleep. Nothing on the sleeping side allocates, so the
// clock can run inside allocation-counting tests.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "audio/host/ports.h"

namespace tarnel::audio::test {

class ManualClock : public ClockPort {
 public:
  static constexpr std::size_t maxSleepers = 16;
  static constexpr std::size_t logSize = 4096;

  explicit ManualClock(double startMs = 1'000'000.0) : now_(startMs) {}

  // ClockPort.
  double nowMs() const override;
  void sleepUntilMs(double timeMs) override;
  bool makeRealtime(double periodMs) override;

  // Every nowMs call moves the time on by ms after it was read (0, the default, keeps it
  // still), so that work between two reads appears to take that long.
  void setAdvancePerRead(double ms);

  // Test thread: moves the time (never backwards) and wakes every sleeper whose deadline
  // passed.
  void setNow(double timeMs);
  void advance(double ms) { setNow(nowMs() + ms); }

  // Test thread: waits until at least n threads are blocked in sleepUntilMs. False when that
  // did not happen within the hang guard (a test failure, never a timing condition).
  bool awaitSleepers(std::size_t n);
  // Threads blocked now, and the earliest of their deadlines (+infinity when none).
  std::size_t sleepers() const;
  double nextDeadline() const;
  // Sets the time to the earliest deadline of a blocked sleeper; false when none sleeps.
  bool advanceToNextDeadline();

  // Every sleepUntilMs call so far, and the deadline of call i (the first logSize calls).
  std::uint64_t sleepCalls() const { return sleepCalls_.load(std::memory_order_acquire); }
  double sleepDeadline(std::uint64_t i) const;

  // makeRealtime: its calls, the last period asked for, and the answer to give.
  int realtimeCalls() const { return realtimeCalls_.load(std::memory_order_acquire); }
  double realtimePeriod() const;
  void setRealtimeResult(bool ok) { realtimeResult_.store(ok); }

  // Runs on the calling thread at the start of makeRealtime and of every sleepUntilMs (set
  // before the thread under test starts; it must not allocate when that thread is counted).
  void setRealtimeHook(std::function<void()> hook) { realtimeHook_ = std::move(hook); }
  void setSleepHook(std::function<void()> hook) { sleepHook_ = std::move(hook); }

 private:
  // With the lock held: releases the sleepers whose deadline passed and wakes them.
  void releaseDue() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;     // sleepers wait on it
  mutable std::condition_variable changed_;  // the test waits on it
  mutable double now_;
  double perRead_ = 0.0;
  // Blocked sleepers; a slot is released as soon as the time passes its deadline.
  std::array<double, maxSleepers> deadlines_{};
  mutable std::array<bool, maxSleepers> used_{};
  mutable std::size_t sleeping_ = 0;
  std::array<double, logSize> log_{};
  std::atomic<std::uint64_t> sleepCalls_{0};
  std::atomic<int> realtimeCalls_{0};
  double realtimePeriod_ = 0.0;
  std::atomic<bool> realtimeResult_{true};
  std::function<void()> realtimeHook_;
  std::function<void()> sleepHook_;
};

}  // namespace tarnel::audio::test
