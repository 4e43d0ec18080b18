#pragma once
// The engine's one millisecond clock: anchored once to the Unix epoch, then advancing only with
// the monotonic host clock, so times stamped on different threads compare and never jump with
// the wall clock. Also converts device host times to the same scale for the device streams.
// Fields are written once at construction, so every operation may run on any thread at once;
// nowMs and fromHostTime never block or allocate; makeRealtime changes only the calling thread.

#include <cstdint>

#include "audio/host/platform/timebase.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class SystemClock final : public ClockPort {
 public:
  // On the process's Linux timebase.
  SystemClock();
  // On a given timebase, which must outlive the clock.
  explicit SystemClock(platform::Timebase& timebase);

  double nowMs() const override;
  void sleepUntilMs(double timeMs) override;
  bool makeRealtime(double periodMs) override;

  // A host time (in host ticks) on the nowMs scale.
  double fromHostTime(std::uint64_t ticks) const;
  // The host clock now, in ticks.
  std::uint64_t hostTicks() const { return timebase_.now(); }

 private:
  platform::Timebase& timebase_;
  double msPerTick_;
  double hostStartMs_;
  double epochStartMs_;
};

}  // namespace tarnel::audio
