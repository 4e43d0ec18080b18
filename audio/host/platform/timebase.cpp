#include "audio/host/platform/timebase.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

namespace tarnel::audio::platform {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::uint64_t LinuxTimebase::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void LinuxTimebase::waitUntil(std::uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(deadline % kNanosPerSecond);
  // A deadline in the past returns at once; a signal only restarts the same absolute wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool LinuxTimebase::setTimeConstraint(TimeConstraint const& policy) {
  // SCHED_FIFO has no period or budget: the thread simply runs ahead of normal threads. A
  // zero period is no usable policy.
  if (policy.period == 0) return false;
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

std::int64_t LinuxTimebase::wallClockMicros() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

Timebase& linuxTimebase() {
  static LinuxTimebase timebase;
  return timebase;
}

ManualTimebase::ManualTimebase(std::uint32_t numerator, std::uint32_t denominator,
                               std::uint64_t startTicks, std::int64_t wallMicros)
    : numerator_(numerator),
      denominator_(denominator),
      ticks_(startTicks),
      wallMicros_(wallMicros) {}

std::uint64_t ManualTimebase::now() const {
  return ticks_.load(std::memory_order_acquire);
}

void ManualTimebase::waitUntil(std::uint64_t deadline) {
  std::unique_lock lock(mutex_);
  if (ticks_ >= deadline) return;
  ++blockedWaits_;
  ++waiting_;
  std::uint64_t const generation = wakeGeneration_;
  changed_.notify_all();  // waiting() changed
  changed_.wait(lock, [&] { return ticks_ >= deadline || wakeGeneration_ != generation; });
  --waiting_;
  changed_.notify_all();
}

void ManualTimebase::wakeWaiters() {
  std::lock_guard lock(mutex_);
  ++wakeGeneration_;
  changed_.notify_all();
}

bool ManualTimebase::setTimeConstraint(TimeConstraint const& policy) {
  std::lock_guard lock(mutex_);
  last_ = policy;
  return accept_;
}

std::int64_t ManualTimebase::wallClockMicros() const {
  std::lock_guard lock(mutex_);
  return wallMicros_;
}

void ManualTimebase::advance(std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  ticks_.store(ticks_.load(std::memory_order_relaxed) + ticks, std::memory_order_release);
  changed_.notify_all();
}

void ManualTimebase::setTicks(std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  ticks_.store(ticks, std::memory_order_release);
  changed_.notify_all();
}

void ManualTimebase::setWallClockMicros(std::int64_t micros) {
  std::lock_guard lock(mutex_);
  wallMicros_ = micros;
}

void ManualTimebase::setAcceptConstraint(bool accept) {
  std::lock_guard lock(mutex_);
  accept_ = accept;
}

TimeConstraint ManualTimebase::lastConstraint() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::uint64_t ManualTimebase::blockedWaits() const {
  std::lock_guard lock(mutex_);
  return blockedWaits_;
}

int ManualTimebase::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace tarnel::audio::platform
