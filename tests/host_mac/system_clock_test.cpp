// SystemClock over manual timebases of unusual rates, and one smoke run on the real clock.
#include "audio/host/mac/system_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

namespace tarnel::audio {
namespace {

using platform::ManualTimebase;

constexpr std::int64_t kWallMicros = 1'700'000'000'123'456;

struct TimebaseCase {
  std::uint32_t numerator, denominator;
  std::uint64_t start, step;
  double stepMs;  // what one step is in milliseconds
};

TEST(SystemClockTest, TicksConvertOnUnusualTimebases) {
  TimebaseCase const cases[] = {
      {1, 1, 0, 1'000'000, 1.0},           // nanosecond ticks
      {125, 3, 987'654'321, 24'000, 1.0},  // 41.67 ns ticks
      {3, 125, 5, 4'166'666'667, 100.0},   // 24 ps ticks
      {1'000'000, 1, 7, 250, 250.0},       // millisecond ticks
  };
  for (TimebaseCase const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.numerator << "/" << c.denominator);
    ManualTimebase tb(c.numerator, c.denominator, c.start, kWallMicros);
    SystemClock clock(tb);
    EXPECT_DOUBLE_EQ(clock.nowMs(), kWallMicros / 1000.0);
    tb.advance(c.step);
    EXPECT_NEAR(clock.nowMs() - kWallMicros / 1000.0, c.stepMs, 1e-6);
    // The two conversions agree exactly for the same tick count.
    EXPECT_EQ(clock.fromHostTime(tb.now()), clock.nowMs());
    EXPECT_EQ(clock.fromHostTime(c.start), kWallMicros / 1000.0);
  }
}

TEST(SystemClockTest, NowNeverJumpsWithTheWallClock) {
  ManualTimebase tb(1, 1, 1'000, kWallMicros);
  SystemClock clock(tb);
  double const before = clock.nowMs();
  tb.setWallClockMicros(kWallMicros - 3'600'000'000);  // set back an hour
  tb.advance(1'000'000);
  double const after = clock.nowMs();
  EXPECT_GE(after, before);
  EXPECT_NEAR(after - before, 1.0, 1e-3);
}

TEST(SystemClockTest, PastAndPresentDeadlinesDoNotSleep) {
  ManualTimebase tb(125, 3, 10'000, kWallMicros);
  SystemClock clock(tb);
  clock.sleepUntilMs(clock.nowMs());
  clock.sleepUntilMs(clock.nowMs() - 50);
  clock.sleepUntilMs(-1e300);  // before the host clock's start
  EXPECT_EQ(tb.blockedWaits(), 0u);
}

TEST(SystemClockTest, FutureDeadlineWaitsForTheClock) {
  ManualTimebase tb(1, 1, 0, kWallMicros);
  SystemClock clock(tb);
  double const target = clock.nowMs() + 5.0;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepUntilMs(target);
    woke = true;
  });
  while (tb.blockedWaits() < 1) std::this_thread::yield();
  tb.advance(4'000'000);  // 4 ms: still short
  tb.wakeWaiters();       // an early wake does not end the sleep: it waits again
  while (tb.blockedWaits() < 2 && !woke) std::this_thread::yield();
  EXPECT_FALSE(woke);
  tb.advance(1'000'000);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_GE(clock.nowMs(), target);
}

TEST(SystemClockTest, RealtimePolicyInTicks) {
  struct Case {
    std::uint32_t numerator, denominator;
    double periodMs;
    std::uint32_t period, computation;
  };
  Case const cases[] = {
      {1, 1, 256 * 1000.0 / 48000, 5333333, 2666666},
      {125, 3, 256 * 1000.0 / 48000, 128000, 64000},
      {1, 1, 1e12, std::numeric_limits<std::uint32_t>::max(),
       std::numeric_limits<std::uint32_t>::max()},  // held at the 32-bit limit
      {1, 1, -5, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.periodMs);
    ManualTimebase tb(c.numerator, c.denominator);
    SystemClock clock(tb);
    EXPECT_TRUE(clock.makeRealtime(c.periodMs));
    platform::TimeConstraint const p = tb.lastConstraint();
    EXPECT_EQ(p.period, c.period);
    EXPECT_EQ(p.computation, c.computation);
    EXPECT_EQ(p.constraint, c.period);
    EXPECT_TRUE(p.preemptible);
  }
  ManualTimebase refusing(1, 1);
  refusing.setAcceptConstraint(false);
  SystemClock clock(refusing);
  EXPECT_FALSE(clock.makeRealtime(5.0));
}

// The one test on the real clock: a coarse tolerance, since the machine may be loaded.
TEST(SystemClockTest, RealClockSmoke) {
  SystemClock clock;
  platform::LinuxTimebase wall;
  EXPECT_NEAR(clock.nowMs(), wall.wallClockMicros() / 1000.0, 5000.0);
  double const target = clock.nowMs() + 10.0;
  clock.sleepUntilMs(target);
  EXPECT_GE(clock.nowMs(), target);
  double const a = clock.nowMs();
  EXPECT_LE(a, clock.nowMs());
  // On a thread of its own, so that a granted policy does not outlive the call's purpose;
  // refusal without the privilege is not an error.
  std::thread([&] { clock.makeRealtime(5.0); }).join();
}

}  // namespace
}  // namespace tarnel::audio
