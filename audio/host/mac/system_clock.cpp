#include "audio/host/mac/system_clock.h"

#include <limits>

namespace tarnel::audio {

namespace {

// A tick count from a double, held inside the integer's range (NaN and negatives give 0), so
// that an absurd period or deadline cannot make the conversion undefined.
template <typename Int>
Int ticksFrom(double value) {
  if (!(value > 0)) return 0;
  if (value >= double(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return Int(value);
}

}  // namespace

SystemClock::SystemClock() : SystemClock(platform::linuxTimebase()) {}

SystemClock::SystemClock(platform::Timebase& timebase)
    : timebase_(timebase),
      msPerTick_(double(timebase.numerator()) / double(timebase.denominator()) / 1000000.0),
      hostStartMs_(double(timebase.now()) * msPerTick_),
      epochStartMs_(double(timebase.wallClockMicros()) / 1000.0) {}

double SystemClock::nowMs() const {
  return fromHostTime(timebase_.now());
}

double SystemClock::fromHostTime(std::uint64_t ticks) const {
  return double(ticks) * msPerTick_ - hostStartMs_ + epochStartMs_;
}

void SystemClock::sleepUntilMs(double timeMs) {
  double const hostMs = timeMs - epochStartMs_ + hostStartMs_;
  if (!(hostMs > 0)) return;
  std::uint64_t const deadline = ticksFrom<std::uint64_t>(hostMs / msPerTick_);
  // The timebase returns at once for a deadline in the past and may return early when woken.
  while (timebase_.now() < deadline) timebase_.waitUntil(deadline);
}

bool SystemClock::makeRealtime(double periodMs) {
  double const ticksPerMs = 1.0 / msPerTick_;
  platform::TimeConstraint policy;
  policy.period = ticksFrom<std::uint32_t>(periodMs * ticksPerMs);
  policy.computation = ticksFrom<std::uint32_t>(periodMs * 0.5 * ticksPerMs);
  policy.constraint = policy.period;
  policy.preemptible = true;
  return timebase_.setTimeConstraint(policy);
}

}  // namespace tarnel::audio
