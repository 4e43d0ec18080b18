// Loudness and true peak against reference signals and the published 48 kHz K-weighting.

#include "audio/engine/dsp/loudness_meter.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "dsp_test_signals.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

constexpr int kRate = 48000;

// Feeds the planar signal in blocks of `block` frames.
void feed(LoudnessMeter& m, std::vector<std::vector<float>> const& ch, int block = 256) {
  std::size_t const frames = ch.empty() ? 0 : ch[0].size();
  std::vector<float const*> p(ch.size());
  for (std::size_t at = 0; at < frames; at += std::size_t(block)) {
    for (std::size_t c = 0; c < ch.size(); ++c) p[c] = ch[c].data() + at;
    m.add(p.data(), int(ch.size()), int(std::min<std::size_t>(std::size_t(block), frames - at)));
  }
}

// `channels` channels of which only those in `active` carry the sine.
std::vector<std::vector<float>> tone(int channels, std::vector<int> const& active, double hz,
                                     double peakDb, double seconds) {
  int const frames = int(seconds * kRate);
  std::vector<std::vector<float>> ch(static_cast<std::size_t>(channels),
                                     std::vector<float>(static_cast<std::size_t>(frames)));
  std::vector<float> const s = test::sine(hz, std::pow(10.0, peakDb / 20.0), frames);
  for (int c : active) ch[std::size_t(c)] = s;
  return ch;
}

// Loudness of a steady sine through the BS.1770 48 kHz coefficient table: an independent
// reference for the filters this meter derives from the analogue prototype.
double referenceLufs(double hz, double peakDb, double channelWeightSum) {
  auto stage = [](double b0, double b1, double b2, double a1, double a2, double w) {
    std::complex<double> const z = std::polar(1.0, -w);
    return (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
  };
  double const w = 2.0 * M_PI * hz / kRate;
  std::complex<double> const h = stage(1.53512485958697, -2.69169618940638, 1.19839281085285,
                                       -1.69065929318241, 0.73248077421585, w) *
                                 stage(1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621, w);
  double const a = std::pow(10.0, peakDb / 20.0);
  return -0.691 + 10.0 * std::log10(channelWeightSum * a * a / 2.0 * std::norm(h));
}

TEST(LoudnessMeter, SteadyTonesMatchTheReferenceWeighting) {
  struct Case {
    char const* name;
    int channels;
    std::vector<int> active;
    double hz;
    double weightSum;
  };
  std::vector<Case> const cases = {
      {"stereo 1 kHz (calibration)", 2, {0, 1}, 1000, 2.0},
      {"mono 1 kHz", 1, {0}, 1000, 1.0},
      {"stereo 50 Hz", 2, {0, 1}, 50, 2.0},
      {"stereo 100 Hz", 2, {0, 1}, 100, 2.0},
      {"stereo 10 kHz", 2, {0, 1}, 10000, 2.0},
      {"5.1 surrounds weigh 1.41", 6, {0, 4, 5}, 1000, 1.0 + 2 * 1.41},
      {"5.1 LFE does not count", 6, {0, 3}, 1000, 1.0},
      {"7.1 rear pair weighs 1.41", 8, {6, 7}, 1000, 2 * 1.41},
      {"4 channels all weigh 1", 4, {3}, 1000, 1.0},
  };
  for (Case const& c : cases) {
    LoudnessMeter m;
    m.prepare(c.channels, kRate);
    feed(m, tone(c.channels, c.active, c.hz, -20.0, 5.0));
    double const expect = referenceLufs(c.hz, -20.0, c.weightSum);
    EXPECT_NEAR(m.momentary.load(), expect, 0.01) << c.name;
    EXPECT_NEAR(m.shortTerm.load(), expect, 0.01) << c.name;
    EXPECT_NEAR(m.integrated.load(), expect, 0.01) << c.name;
  }
  // The calibration itself: a -20 dBFS 1 kHz sine in both channels reads -20 LUFS.
  EXPECT_NEAR(referenceLufs(1000, -20, 2.0), -20.0, 0.01);
}

TEST(LoudnessMeter, SilenceAndFirstSubBlocks) {
  LoudnessMeter m;
  m.prepare(2, kRate);
  EXPECT_EQ(m.subBlockFrames, 4800);
  feed(m, tone(2, {}, 1000, -20, 3.0));
  EXPECT_EQ(m.momentary.load(), -120.0f);
  EXPECT_EQ(m.shortTerm.load(), -120.0f);
  EXPECT_EQ(m.integrated.load(), -120.0f);
  EXPECT_EQ(m.truePeak.load(), -120.0f);

  // The first three sub-blocks give momentary readings from 1, 2 and 3 sub-blocks and no
  // gating block; the fourth makes the first.
  LoudnessMeter f;
  f.prepare(2, kRate);
  auto const t = tone(2, {0, 1}, 1000, -20, 0.1);
  double const full = referenceLufs(1000, -20, 2.0);
  for (int k = 1; k <= 3; ++k) {
    feed(f, t);
    EXPECT_NEAR(f.momentary.load(), full, 0.05) << k;
    EXPECT_EQ(f.integrated.load(), -120.0f) << k;
  }
  feed(f, t);
  EXPECT_NEAR(f.integrated.load(), full, 0.05);
}

TEST(LoudnessMeter, GatingLeavesOutSilenceAndQuietPassages) {
  auto join = [](std::vector<std::vector<std::vector<float>>> parts) {
    std::vector<std::vector<float>> out(parts[0].size());
    for (auto const& p : parts) {
      for (std::size_t c = 0; c < out.size(); ++c)
        out[c].insert(out[c].end(), p[c].begin(), p[c].end());
    }
    return out;
  };
  LoudnessMeter m;
  m.prepare(2, kRate);
  feed(m, join({tone(2, {0, 1}, 1000, -20, 10), tone(2, {}, 1000, -20, 10),
                tone(2, {0, 1}, 1000, -20, 10)}));
  double const full = referenceLufs(1000, -20, 2.0);
  // The silent blocks fail the absolute gate; the 400 ms blocks that straddle the four edges
  // (3/4, 1/2 and 1/4 of the tone, three per edge) pass and count: 194 full blocks and the
  // energy of 3 more, over 200 blocks.
  EXPECT_NEAR(m.integrated.load(), full + 10.0 * std::log10(197.0 / 200.0), 0.01);

  // 10 s at -20 then 10 s at -40: the quiet blocks fall under the relative gate (-10 LU) and
  // only the three blocks that straddle the step join the loud ones.
  LoudnessMeter r;
  r.prepare(2, kRate);
  feed(r, join({tone(2, {0, 1}, 1000, -20, 10), tone(2, {0, 1}, 1000, -40, 10)}));
  double const expect = full + 10.0 * std::log10((97.0 + 1.5 + 1.5 * 0.01) / 100.0);
  EXPECT_NEAR(r.integrated.load(), expect, 0.01);
  EXPECT_NEAR(r.momentary.load(), full - 20.0, 0.01);
}

TEST(LoudnessMeter, ResetClearsTheMeasurementAndSkipsTwelveSamples) {
  LoudnessMeter m;
  m.prepare(1, kRate);
  feed(m, tone(1, {0}, 1000, -10, 2.0));
  ASSERT_GT(m.integrated.load(), -20.0f);
  // The filters run on through a reset, so a running signal gets no transient.
  std::vector<double> const filters = m.filterStates;
  auto const peakHistory = m.truePeaks[0].history;
  ASSERT_NE(filters, std::vector<double>(filters.size(), 0.0));
  m.reset();
  EXPECT_EQ(m.filterStates, filters);
  EXPECT_EQ(m.truePeaks[0].history, peakHistory);
  EXPECT_EQ(m.momentary.load(), -120.0f);
  EXPECT_EQ(m.integrated.load(), -120.0f);
  EXPECT_EQ(m.truePeak.load(), -120.0f);
  // What follows is measured alone: the loud passage before the reset leaves no trace.
  feed(m, tone(1, {0}, 1000, -30, 2.0));
  EXPECT_NEAR(m.integrated.load(), referenceLufs(1000, -30, 1.0), 0.01);
  EXPECT_NEAR(m.truePeak.load(), -30.0f, 0.01f);

  // A spike in the first sample after the reset has left the 12-sample history before any
  // result counts; a later one counts.
  for (int spikeAt : {0, 40}) {
    LoudnessMeter p;
    p.prepare(1, kRate);
    p.reset();
    std::vector<std::vector<float>> x(1, std::vector<float>(4800, 0.0f));
    x[0][std::size_t(spikeAt)] = 1.0f;
    feed(p, x);
    if (spikeAt < 12) {
      EXPECT_EQ(p.truePeak.load(), -120.0f);
    } else {
      EXPECT_GT(p.truePeak.load(), -1.0f);
    }
  }
}

TEST(TruePeak, InterSamplePeaksAboveFullScale) {
  LoudnessMeter m;
  m.prepare(1, kRate);
  std::vector<std::vector<float>> x(1, std::vector<float>(4800));
  for (std::size_t i = 0; i < x[0].size(); ++i) x[0][i] = (i / 2) % 2 == 0 ? 1.0f : -1.0f;
  feed(m, x);
  // The samples are a sine at a quarter of the rate with its peaks between them: sqrt 2, seen
  // by the nearest oversampled phase (1/8 sample from the crest).
  double const expect = 20.0 * std::log10(std::sqrt(2.0) * std::cos(2.0 * M_PI * 0.125 / 4.0));
  EXPECT_NEAR(m.truePeak.load(), expect, 0.05);
  EXPECT_GT(m.truePeak.load(), 2.7f);

  // A slow sine's true peak is its amplitude.
  TruePeak tp;
  std::vector<float> const s = test::sine(997, 0.5, 4800);
  EXPECT_NEAR(tp.process(s.data(), int(s.size())), 0.5f, 1e-3);
  EXPECT_EQ(tp.process(s.data(), 0), 0.0f);
}

// The contiguous history gives exactly what the plain 12-slot ring and the 48-tap windowed
// sinc give, sample for sample, across block boundaries.
TEST(TruePeak, MatchesThePlainOversampler) {
  float kernel[4][12];
  for (int i = 0; i < 48; ++i) {
    double const x = (i - 23.5) / 4.0;
    double const w =
        0.42 - 0.5 * std::cos(2.0 * M_PI * i / 47.0) + 0.08 * std::cos(4.0 * M_PI * i / 47.0);
    kernel[i % 4][i / 4] = float(std::sin(M_PI * x) / (M_PI * x) * w);
  }
  for (int p = 0; p < 4; ++p) {
    for (int t = 0; t < 12; ++t) ASSERT_EQ(TruePeak::kernel(p, t), kernel[p][t]) << p << " " << t;
  }
  std::vector<float> x(3000);
  std::uint32_t seed = 1;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = float(seed >> 8) / float(1 << 24) * 2.0f - 1.0f;
  }
  float ring[12] = {};
  int pos = 0;
  TruePeak tp;
  std::size_t step = 0;
  for (std::size_t at = 0; at < x.size(); at += step) {
    step = std::size_t(1 + (at * 7) % 300);  // blocks shorter and longer than the history
    int const n = int(std::min<std::size_t>(step, x.size() - at));
    float want = 0.0f;
    for (int i = 0; i < n; ++i) {
      ring[pos] = x[at + std::size_t(i)];
      for (int p = 0; p < 4; ++p) {
        float y = 0.0f;
        for (int t = 0; t < 12; ++t) y += kernel[p][t] * ring[(pos - t + 12) % 12];
        want = std::max(want, std::fabs(y));
      }
      pos = (pos + 1) % 12;
    }
    ASSERT_EQ(tp.process(x.data() + at, n), want) << at;
    for (int t = 0; t < 12; ++t) ASSERT_EQ(tp.history[std::size_t(t)], ring[(pos + t) % 12]);
  }
}

TEST(LoudnessMeter, AddDoesNotAllocate) {
  LoudnessMeter m;
  m.prepare(6, kRate);
  auto const x = tone(6, {0, 1, 2, 3, 4, 5}, 440, -6, 1.0);
  std::vector<float const*> p(6);
  test::AllocationScope scope;
  for (int block : {256, 100}) {
    for (std::size_t at = 0; at + std::size_t(block) <= x[0].size(); at += std::size_t(block)) {
      for (std::size_t c = 0; c < 6; ++c) p[c] = x[c].data() + at;
      m.add(p.data(), 6, block);
    }
    m.reset();
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
