// Host clock ticks, deadline waits and the real-time thread policy: stands in for Mach absolute
// time and the time-constraint policy. The Linux timebase counts CLOCK_MONOTONIC nanoseconds;
// the manual one counts ticks of its own rate that a test advances.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnel::audio::platform {

// The time-constraint policy of one thread, in host ticks.
struct TimeConstraint {
  std::uint32_t period = 0;
  std::uint32_t computation = 0;
  std::uint32_t constraint = 0;
  bool preemptible = true;
};

// Every operation may run on any thread; now() never blocks or allocates.
class Timebase {
 public:
  virtual ~Timebase() = default;
  // Nanoseconds per tick = numerator ÷ denominator.
  virtual std::uint32_t numerator() const = 0;
  virtual std::uint32_t denominator() const = 0;
  // The host clock in ticks.
  virtual std::uint64_t now() const = 0;
  // Blocks until now() reaches the deadline; returns at once for a deadline not in the future.
  // May also return early after wakeWaiters(), so callers recheck the time.
  virtual void waitUntil(std::uint64_t deadline) = 0;
  // Ends waits in progress early (threads that must stop while waiting on a manual clock).
  virtual void wakeWaiters() {}
  // Puts the calling thread under real-time scheduling; false when the system refused.
  virtual bool setTimeConstraint(TimeConstraint const& policy) = 0;
  // The wall clock in microseconds since the Unix epoch.
  virtual std::int64_t wallClockMicros() const = 0;
};

// CLOCK_MONOTONIC nanoseconds (timebase 1/1), clock_nanosleep with an absolute deadline, and
// SCHED_FIFO for the time constraint (refused without the privilege, which is not an error).
class LinuxTimebase final : public Timebase {
 public:
  std::uint32_t numerator() const override { return 1; }
  std::uint32_t denominator() const override { return 1; }
  std::uint64_t now() const override;
  void waitUntil(std::uint64_t deadline) override;
  bool setTimeConstraint(TimeConstraint const& policy) override;
  std::int64_t wallClockMicros() const override;
};

// The process's Linux timebase.
Timebase& linuxTimebase();

// A clock that moves only when the test says so. waitUntil blocks until another thread
// advances the ticks to the deadline (or wakeWaiters is called). now() takes no lock, so real-time
// code may read it.
class ManualTimebase final : public Timebase {
 public:
  ManualTimebase(std::uint32_t numerator, std::uint32_t denominator, std::uint64_t startTicks = 0,
                 std::int64_t wallMicros = 1'700'000'000'000'000);

  std::uint32_t numerator() const override { return numerator_; }
  std::uint32_t denominator() const override { return denominator_; }
  std::uint64_t now() const override;
  void waitUntil(std::uint64_t deadline) override;
  void wakeWaiters() override;
  bool setTimeConstraint(TimeConstraint const& policy) override;
  std::int64_t wallClockMicros() const override;

  // Test side.
  void advance(std::uint64_t ticks);
  void setTicks(std::uint64_t ticks);
  void setWallClockMicros(std::int64_t micros);
  void setAcceptConstraint(bool accept);
  TimeConstraint lastConstraint() const;
  // Number of waitUntil calls that had to block (a past deadline does not count).
  std::uint64_t blockedWaits() const;
  // Number of threads blocked in waitUntil now.
  int waiting() const;

 private:
  std::uint32_t const numerator_;
  std::uint32_t const denominator_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::uint64_t> ticks_;  // written under mutex_, read without it by now()
  std::int64_t wallMicros_;
  std::uint64_t wakeGeneration_ = 0;
  std::uint64_t blockedWaits_ = 0;
  int waiting_ = 0;
  bool accept_ = true;
  TimeConstraint last_;
};

}  // namespace tarnel::audio::platform
