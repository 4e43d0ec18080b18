// Program strip config, its matrix and chain, and the look-ahead limiter.

#include "audio/engine/dsp/strip_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "audio/document/mix.h"
#include "audio/engine/dsp/channel_processor.h"
#include "dsp_test_signals.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

constexpr int kRate = 48000;

TEST(StripConfig, MatrixTrimAndCeiling) {
  ProgramSettings plain;
  StripConfig c = StripConfig::program(plain, 2, kRate);
  EXPECT_TRUE(c.matrix.empty());
  EXPECT_EQ(c.trimGain, 1.0f);
  EXPECT_EQ(c.ceiling, float(std::pow(10.0, -0.1 / 20.0)));
  EXPECT_NEAR(c.ceiling, 0.98855f, 1e-5);
  EXPECT_DOUBLE_EQ(c.limiterReleaseCoef, std::exp(-1.0 / (kRate * 0.08)));

  struct Ceiling {
    double db;
    double expectDb;
  };
  for (Ceiling t : {Ceiling{0.0, -0.1}, Ceiling{-70.0, -60.0}, Ceiling{-6.0, -6.0}}) {
    ProgramSettings s;
    s.strip.limiter = LimiterSettings{t.db};
    EXPECT_FLOAT_EQ(StripConfig::program(s, 2, kRate).ceiling,
                    float(std::pow(10.0, t.expectDb / 20.0)))
        << t.db;
  }

  // Routing with fewer rows than channels: the missing outputs are silent.
  ProgramSettings routed;
  routed.routing = {{0.0, 1.0}};
  routed.strip.trimDb = -6.0;
  c = StripConfig::program(routed, 2, kRate);
  EXPECT_EQ(c.matrix, (std::vector<float>{0, 1, 0, 0}));
  EXPECT_NEAR(c.trimGain, 0.501187f, 1e-6);

  // Polarity negates an input's column; balance folds the far side in at constant power.
  ProgramSettings inverted;
  inverted.strip.invert = {false, true};
  EXPECT_EQ(StripConfig::program(inverted, 2, kRate).matrix, (std::vector<float>{1, 0, 0, -1}));
  ProgramSettings left;
  left.pan = -1.0;
  std::vector<float> m = StripConfig::program(left, 2, kRate).matrix;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_FLOAT_EQ(m[0], 1.0f);
  EXPECT_FLOAT_EQ(m[1], 1.0f);
  EXPECT_NEAR(m[3], 0.0f, 1e-7);
  ProgramSettings halfRight;
  halfRight.pan = 0.5;
  m = StripConfig::program(halfRight, 2, kRate).matrix;
  EXPECT_NEAR(m[0], std::cos(0.25 * M_PI), 1e-7);
  EXPECT_NEAR(m[2], std::sin(0.25 * M_PI), 1e-7);
  EXPECT_FLOAT_EQ(m[3], 1.0f);

  ProgramSettings delayed;
  delayed.delayMs = 10.5;
  delayed.strip.trimDb = -120.0;
  delayed.strip.eq = {EqBand{EqBand::peak, 1000, 0, 1}, EqBand{EqBand::peak, 1000, 3, 1}};
  c = StripConfig::program(delayed, 2, kRate);
  EXPECT_EQ(c.delaySamples, 504);
  EXPECT_EQ(c.trimGain, 0.0f);
  ASSERT_EQ(c.eq.size(), 2u);  // the band that does nothing is kept as the identity
  EXPECT_TRUE(c.eq[0].isIdentity());
  EXPECT_FALSE(c.eq[1].isIdentity());
}

TEST(Limiter, LookaheadFollowsTheRate) {
  EXPECT_EQ(Limiter::lookaheadFor(48000), 72);
  EXPECT_EQ(Limiter::lookaheadFor(44100), 66);
  EXPECT_EQ(Limiter::lookaheadFor(100), 1);
}

// A single sample of 2.0 in silence comes out 72 frames later at exactly the ceiling, and the
// gain then recovers with the 80 ms release.
TEST(Limiter, SinglePeakLeavesTheDelayAtTheCeiling) {
  Limiter lim;
  lim.prepare(1, kRate);
  std::vector<float> x(4800, 0.0f);
  x[0] = 2.0f;
  x[500] = 0.5f;  // probes the gain after the peak
  float* ch[] = {x.data()};
  double const b = std::exp(-1.0 / (kRate * 0.08));
  float const reduction = lim.process(1.0f, b, ch, 1, 4800);
  EXPECT_EQ(x[72], 1.0f);
  for (int i = 0; i < 72; ++i) EXPECT_EQ(x[std::size_t(i)], 0.0f);
  EXPECT_NEAR(reduction, 6.0206f, 1e-3);
  // At frame 572 the gain is the average of the 72 smoothed gains before it, each recovering as
  // 1 - 0.5 b^(n - 72) once the peak left the window.
  double sum = 0.0;
  for (int n = 501; n <= 572; ++n) sum += 1.0 - 0.5 * std::pow(b, n - 72);
  EXPECT_NEAR(x[572], 0.5 * sum / 72.0, 1e-6);
  EXPECT_LT(x[572], 0.5f);
}

// The running sum of the look-ahead average is summed afresh every 65536 samples. Over three
// such periods, with bursts that straddle each refresh, the output stays at the ceiling, the
// sum right after a refresh is the exact sum of the window, and quiet stretches pass unchanged.
TEST(Limiter, RunningSumRefreshKeepsTheCeilingOverLongRuns) {
  Limiter lim;
  lim.prepare(1, kRate);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  constexpr std::size_t kPeriod = 65536;
  std::vector<float> x(3 * kPeriod + 4096);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::size_t const fromRefresh = i % kPeriod;
    bool const burst = fromRefresh < 300 || fromRefresh > kPeriod - 300;
    x[i] = burst ? noise(rng) : 0.1f * std::sin(float(i) * 0.01f);
  }
  std::vector<float> y = x;
  float const ceiling = 0.5f;
  double const b = std::exp(-1.0 / (kRate * 0.08));
  float maxOut = 0.0f;
  for (std::size_t at = 0; at < y.size(); at += 256) {
    float* ch[] = {y.data() + at};
    lim.process(ceiling, b, ch, 1, 256);
    for (int i = 0; i < 256; ++i) maxOut = std::max(maxOut, std::fabs(ch[0][i]));
    if ((at + 256) % kPeriod == 0) {
      ASSERT_EQ(lim.boxSum, std::accumulate(lim.box.begin(), lim.box.end(), 0.0)) << at;
    }
  }
  EXPECT_LE(maxOut, ceiling * (1.0f + 2e-7f));
  EXPECT_GT(maxOut, ceiling * 0.9f);
  // Half a period after each burst the gain is back within 0.1 % of 1 (the release is 80 ms).
  for (std::size_t period = 0; period < 3; ++period) {
    std::size_t k = period * kPeriod + kPeriod / 2;
    while (std::fabs(x[k - 72]) < 0.05f) ++k;
    EXPECT_NEAR(y[k] / x[k - 72], 1.0, 1e-3) << k;
  }
}

TEST(Limiter, HotSignalNeverExceedsTheCeilingAndIsDelayed) {
  Limiter lim;
  lim.prepare(2, kRate);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.5f);
  std::vector<float> l(96000), r(96000);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = 3.0f * std::sin(float(i) * 0.05f) + noise(rng);
    r[i] = (i % 9000 == 0) ? 40.0f : noise(rng);
  }
  float const ceiling = std::pow(10.0f, -1.0f / 20.0f);
  double const b = std::exp(-1.0 / (kRate * 0.08));
  float maxOut = 0.0f;
  for (std::size_t at = 0; at < l.size(); at += 256) {
    float* ch[] = {l.data() + at, r.data() + at};
    EXPECT_GT(lim.process(ceiling, b, ch, 2, 256), 0.0f);
    for (int i = 0; i < 256; ++i)
      maxOut = std::max({maxOut, std::fabs(ch[0][i]), std::fabs(ch[1][i])});
  }
  // Single-precision gains may land one rounding step above the ceiling, never more.
  EXPECT_LE(maxOut, ceiling * (1.0f + 2e-7f));
  EXPECT_GT(maxOut, ceiling * 0.9f);

  // Below the ceiling nothing changes except the 72-sample delay.
  Limiter quiet;
  quiet.prepare(1, kRate);
  std::vector<float> x = test::sine(440, 0.5, 2000), y = x;
  float* ch[] = {y.data()};
  EXPECT_EQ(quiet.process(1.0f, b, ch, 1, 2000), 0.0f);
  for (std::size_t i = 72; i < 2000; ++i) ASSERT_EQ(y[i], x[i - 72]) << i;
  // Zero frames: nothing happens.
  Limiter before = quiet;
  EXPECT_EQ(quiet.process(1.0f, b, ch, 1, 0), 0.0f);
  EXPECT_EQ(quiet.delayed, before.delayed);
  EXPECT_EQ(quiet.sampleIndex, before.sampleIndex);
}

TEST(StripProcessor, ChainAppliesMatrixGainRowsAndLimiter) {
  ProgramSettings s;
  s.routing = {{0.0, 1.0}};  // L takes R; R silent
  s.delayMs = 1.0;           // 48 samples
  StripConfig const config = StripConfig::program(s, 2, kRate);
  StripProcessor p;
  p.prepare(2, kRate, config.delaySamples);
  std::vector<float> l(1024, 0.1f), r = test::sine(1000, 0.5, 1024), rowA(1024, 0.5f),
                                    rowB(1024, 2.0f), scratch(2048);
  std::vector<float> const input = r;
  float* ch[] = {l.data(), r.data()};
  StripResult const res = p.process(config, ch, 1024, rowA.data(), rowB.data(), scratch.data());
  EXPECT_EQ(res.limiterReductionDb, 0.0f);
  EXPECT_EQ(res.compressorReductionDb, 0.0f);
  int const total = 48 + 72;  // program delay + look-ahead
  for (int i = total; i < 1024; ++i) {
    ASSERT_FLOAT_EQ(l[std::size_t(i)], input[std::size_t(i - total)]) << i;
    ASSERT_EQ(r[std::size_t(i)], 0.0f);
  }
  // The limiter holds a loud program under the ceiling.
  std::vector<float> hot = test::sine(100, 8.0, 1024), hot2 = hot;
  float* hc[] = {hot.data(), hot2.data()};
  StripResult const loud = p.process(config, hc, 1024, rowA.data(), rowB.data(), scratch.data());
  EXPECT_GT(loud.limiterReductionDb, 10.0f);
  for (float v : hot) ASSERT_LE(std::fabs(v), config.ceiling * (1.0f + 2e-7f));
}

// A filter that becomes the identity (its frequency removed) is skipped in both strips, but
// the channel strip zeroes its memories while the Program strip leaves them, so a Program
// filter that comes back resumes where it stopped.
TEST(StripProcessor, IdentityFiltersKeepTheirMemoriesWhereTheChannelStripZeroesThem) {
  Strip filtered;
  filtered.highpassHz = 200.0;
  filtered.lowpassHz = 2000.0;
  ProgramSettings program;
  program.strip = filtered;
  StripConfig const programOn = StripConfig::program(program, 1, kRate);
  StripConfig const programOff = StripConfig::program(ProgramSettings{}, 1, kRate);
  ChannelProcConfig const channelOn = ChannelProcConfig::make(filtered, kRate);
  ChannelProcConfig channelOff = channelOn;
  channelOff.highpass = BiquadCoeffs{};
  channelOff.lowpass = BiquadCoeffs{};
  ASSERT_TRUE(channelOff.highpass.isIdentity() && channelOff.lowpass.isIdentity());
  ASSERT_TRUE(channelOff.active);  // still runs: only its filters are the identity

  StripProcessor strip;
  strip.prepare(1, kRate, 0);
  ChannelProcessor channel(1);
  std::vector<float> row(256, 1.0f), scratch(256);
  auto block = [&](StripConfig const* s, ChannelProcConfig const* c) {
    std::vector<float> x = test::sine(700, 0.5, 256);
    float* ch[] = {x.data()};
    if (s != nullptr) strip.process(*s, ch, 256, row.data(), row.data(), scratch.data());
    if (c != nullptr) channel.process(*c, ch, 1, 256, nullptr, scratch.data());
  };
  block(&programOn, &channelOn);
  auto moving = [](BiquadState const& st) { return st.s1 != 0.0 || st.s2 != 0.0; };
  ASSERT_TRUE(moving(strip.highpassStates[0]) && moving(strip.lowpassStates[0]));
  ASSERT_TRUE(moving(channel.highpassStates[0]) && moving(channel.lowpassStates[0]));
  BiquadState const high = strip.highpassStates[0];
  BiquadState const low = strip.lowpassStates[0];
  block(&programOff, &channelOff);
  EXPECT_EQ(strip.highpassStates[0].s1, high.s1);
  EXPECT_EQ(strip.highpassStates[0].s2, high.s2);
  EXPECT_EQ(strip.lowpassStates[0].s1, low.s1);
  EXPECT_EQ(strip.lowpassStates[0].s2, low.s2);
  EXPECT_FALSE(moving(channel.highpassStates[0]));
  EXPECT_FALSE(moving(channel.lowpassStates[0]));
}

TEST(StripProcessor, ProcessingDoesNotAllocate) {
  ProgramSettings s;
  s.pan = 0.3;
  s.delayMs = 20;
  s.strip.highpassHz = 40;
  s.strip.lowpassHz = 18000;
  s.strip.eq = {EqBand{EqBand::lowShelf, 100, 3, 1}, EqBand{EqBand::peak, 3000, -2, 2}};
  s.strip.compressor = CompressorSettings{};
  StripConfig const config = StripConfig::program(s, 2, kRate);
  StripProcessor p;
  p.prepare(2, kRate, kRate);
  std::vector<float> l = test::sine(1000, 2.0, 256), r = test::sine(200, 2.0, 256), row(256, 1.0f),
                     scratch(512);
  float* ch[] = {l.data(), r.data()};
  test::AllocationScope scope;
  for (int i = 0; i < 100; ++i) {
    p.process(config, ch, 256, row.data(), row.data(), scratch.data());
    p.limiter.process(0.5f, config.limiterReleaseCoef, ch, 2, 256);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
