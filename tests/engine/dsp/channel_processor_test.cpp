// Channel strip: filters against their defining properties, gate, compressor and de-esser
// against independent computations, the delay line, and no allocation while processing.

#include "audio/engine/dsp/channel_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/document/strip.h"
#include "audio/engine/dsp/delay_line.h"
#include "dsp_test_signals.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using test::amplitudeAt;
using test::sine;
using test::toDb;

constexpr int kRate = 48000;

// Runs a mono signal through a processor in 256-frame blocks.
std::vector<float> runMono(ChannelProcConfig const& config, std::vector<float> x,
                           std::vector<float> const* key = nullptr) {
  ChannelProcessor p(1);
  std::vector<float> scratch(256);
  for (std::size_t at = 0; at < x.size(); at += 256) {
    int const n = int(std::min<std::size_t>(256, x.size() - at));
    float* ch[] = {x.data() + at};
    p.process(config, ch, 1, n, key != nullptr ? key->data() + at : nullptr, scratch.data());
  }
  return x;
}

// Gain in dB of the strip at `hz`, measured on the steady second of a two-second sine.
double gainDbAt(Strip const& strip, double hz) {
  ChannelProcConfig const config = ChannelProcConfig::make(strip, kRate);
  std::vector<float> const out = runMono(config, sine(hz, 0.25, 2 * kRate));
  return toDb(amplitudeAt(out, hz, kRate) / 0.25);
}

Strip eqStrip(int type, double hz, double gainDb, double q) {
  Strip s;
  s.eq.push_back(EqBand{type, hz, gainDb, q});
  return s;
}

TEST(ChannelProcessor, FilterResponsesMatchTheirDefinitions) {
  Strip highpass;
  highpass.highpassHz = 100.0;
  Strip lowpass;
  lowpass.lowpassHz = 1000.0;
  struct Case {
    char const* name;
    Strip strip;
    double hz;
    double expectDb;
    double tolerance;
  };
  std::vector<Case> cases = {
      // Peak: the full gain at the centre, nothing far away.
      {"peak centre", eqStrip(EqBand::peak, 1000, 6, 1), 1000, 6.0, 0.02},
      {"peak below", eqStrip(EqBand::peak, 1000, 6, 1), 40, 0.0, 0.05},
      {"peak cut", eqStrip(EqBand::peak, 1000, -12, 2), 1000, -12.0, 0.02},
      // Shelves: the full gain on their side, half of it (in dB) at the corner.
      {"low shelf DC side", eqStrip(EqBand::lowShelf, 200, 6, 0.707), 20, 6.0, 0.15},
      {"low shelf corner", eqStrip(EqBand::lowShelf, 200, 6, 0.707), 200, 3.0, 0.02},
      {"low shelf far", eqStrip(EqBand::lowShelf, 200, 6, 0.707), 10000, 0.0, 0.05},
      {"low shelf ignores q", eqStrip(EqBand::lowShelf, 200, 6, 9), 200, 3.0, 0.02},
      {"high shelf corner", eqStrip(EqBand::highShelf, 5000, -6, 0.707), 5000, -3.0, 0.02},
      {"high shelf top", eqStrip(EqBand::highShelf, 5000, -6, 0.707), 20000, -6.0, 0.3},
      {"high shelf far", eqStrip(EqBand::highShelf, 5000, -6, 0.707), 100, 0.0, 0.05},
      // Notch: nothing at the centre, whatever its gain says.
      {"notch far", eqStrip(EqBand::notch, 1000, 0, 5), 100, 0.0, 0.02},
      // Butterworth filters: -3.01 dB at the corner, 12 dB per octave beyond.
      {"high-pass corner", highpass, 100, -3.0103, 0.02},
      {"high-pass octave below", highpass, 50, -12.3, 0.3},
      {"high-pass pass band", highpass, 5000, 0.0, 0.02},
      {"low-pass corner", lowpass, 1000, -3.0103, 0.02},
      {"low-pass pass band", lowpass, 50, 0.0, 0.02},
  };
  for (Case const& c : cases) {
    EXPECT_NEAR(gainDbAt(c.strip, c.hz), c.expectDb, c.tolerance) << c.name;
  }
  EXPECT_LT(gainDbAt(eqStrip(EqBand::notch, 1000, 12, 5), 1000), -60.0);
}

TEST(ChannelProcessor, MakeKeepsOnlyWorkingStages) {
  auto config = [](Strip const& s) { return ChannelProcConfig::make(s, kRate); };
  double const limit = kRate * 0.5 * 0.999;
  Strip s;
  EXPECT_FALSE(config(s).active);

  s.highpassHz = 30000.0;  // designed at the limit
  s.lowpassHz = 30000.0;   // no filter at all
  EXPECT_EQ(config(s).highpass, BiquadCoeffs::highpass(limit, kRate));
  EXPECT_TRUE(config(s).lowpass.isIdentity());
  EXPECT_TRUE(config(s).active);

  struct Band {
    EqBand band;
    bool kept;
  };
  for (Band b : {Band{{EqBand::peak, 1000, 6, 0}, false}, Band{{EqBand::peak, 1000, 0, 1}, false},
                 Band{{EqBand::lowShelf, 1000, 0, 1}, false},
                 Band{{EqBand::notch, 1000, 0, 1}, true}, Band{{7, 1000, 6, 1}, false},
                 Band{{EqBand::peak, limit, 6, 1}, false}, Band{{EqBand::peak, 900, 6, 1}, true}}) {
    Strip one;
    one.eq.push_back(b.band);
    EXPECT_EQ(config(one).eq.size(), b.kept ? 1u : 0u) << b.band.type << " " << b.band.frequency;
  }

  Strip de;
  de.deesser = DeesserSettings{limit, -30};
  EXPECT_FALSE(config(de).deesser.enabled);
  EXPECT_FALSE(config(de).active);
}

// Only the first 32 working bands run: 40 bands of +1 dB give +32 dB.
TEST(ChannelProcessor, AtMost32BandsRun) {
  Strip s;
  for (int i = 0; i < 40; ++i) s.eq.push_back(EqBand{EqBand::peak, 1000, 1, 1});
  ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
  EXPECT_EQ(config.eq.size(), 40u);
  std::vector<float> const out = runMono(config, sine(1000, 0.001, 2 * kRate));
  EXPECT_NEAR(toDb(amplitudeAt(out, 1000, kRate) / 0.001), 32.0, 0.05);
}

// A gate with instant gain changes: it opens at the threshold, stays open down to 4 dB below,
// closes once the detector (instant attack, 30 ms release) falls under that and the hold has
// run out, and then outputs exact zeros at a range of -120 dB.
TEST(ChannelProcessor, GateHysteresisHoldAndRange) {
  for (double holdMs : {0.0, 10.0}) {
    SCOPED_TRACE(holdMs);
    Strip s;
    s.gate = GateSettings{-40.0, -120.0, 0.0, holdMs, 0.0};
    ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
    double const openDb = -39.0, holdDb = -42.0, lowDb = -50.0;
    auto level = [](double db) { return float(std::pow(10.0, db / 20.0)); };
    std::vector<float> x;
    x.insert(x.end(), 4800, level(openDb));
    x.insert(x.end(), 4800, level(holdDb));  // above the close level: stays open
    x.insert(x.end(), 9600, level(lowDb));
    std::vector<float> const out = runMono(config, x);
    for (std::size_t i = 0; i < 9600; ++i) ASSERT_EQ(out[i], x[i]) << i;

    // Independent closed form of the detector: e_k = u + (e0 - u) c^k after the drop.
    double const c = std::exp(-1.0 / (kRate * 0.030));
    double const hi = level(openDb), mid = level(holdDb), u = level(lowDb);
    double const e0 = mid + (hi - mid) * std::pow(c, 4800.0);  // the detector when the drop comes
    double const closeLevel = std::pow(10.0, -44.0 / 20.0);
    std::size_t k = 0;
    while (u + (e0 - u) * std::pow(c, double(k + 1)) >= closeLevel) ++k;
    std::size_t const hold = std::size_t(std::lround(holdMs * kRate / 1000.0));
    std::size_t const closing = 9600 + k + hold;  // first frame of the closed gate
    for (std::size_t i = 9600; i < closing; ++i) ASSERT_EQ(out[i], x[i]) << i;
    for (std::size_t i = closing; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  }
}

TEST(ChannelProcessor, GateReportsReductionAndClosedState) {
  Strip s;
  s.gate = GateSettings{-30.0, -60.0, 1.0, 0.0, 5.0};
  ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
  ChannelProcessor p(2);
  std::vector<float> l(4800, 0.0001f), r(4800, 0.0f), scratch(2 * 4800);
  float* ch[] = {l.data(), r.data()};
  ChannelProcResult res = p.process(config, ch, 2, 4800, nullptr, scratch.data());
  EXPECT_TRUE(res.gateClosed);
  EXPECT_NEAR(res.gateReductionDb, 60.0f, 1e-3);
  EXPECT_NEAR(l.back(), 0.0001f * 0.001f, 1e-9);
  // Zero frames: the gate reports 0 and still says it is closed.
  res = p.process(config, ch, 2, 0, nullptr, scratch.data());
  EXPECT_EQ(res.gateReductionDb, 0.0f);
  EXPECT_TRUE(res.gateClosed);
  EXPECT_EQ(res.compressorReductionDb, 0.0f);
}

// The compressor's steady gain on a constant level follows the textbook soft-knee curve.
TEST(ChannelProcessor, CompressorStaticCurve) {
  for (double knee : {0.0, 10.0}) {
    for (double inDb : {-40.0, -26.0, -22.0, -20.0, -17.0, -10.0, 0.0}) {
      double const t = -20.0, ratio = 4.0, over = inDb - t;
      double expectGr;  // the reference curve
      if (2 * over < -knee) {
        expectGr = 0.0;
      } else if (knee > 0 && 2 * std::fabs(over) <= knee) {
        expectGr = (1.0 / ratio - 1.0) * std::pow(over + knee / 2, 2) / (2 * knee);
      } else {
        expectGr = (1.0 / ratio - 1.0) * over;
      }
      Strip s;
      s.compressor = CompressorSettings{t, ratio, knee, 0.0, 1.0, 3.0, std::nullopt};
      ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
      float const level = float(std::pow(10.0, inDb / 20.0));
      std::vector<float> const out = runMono(config, std::vector<float>(9600, level));
      EXPECT_NEAR(toDb(out.back() / level), expectGr + 3.0, 0.01) << knee << " " << inDb;
    }
  }
}

// A key drives the detection only: a quiet channel is turned down while its key is loud.
TEST(ChannelProcessor, CompressorFollowsTheKey) {
  Strip s;
  s.compressor = CompressorSettings{-20.0, 4.0, 0.0, 0.0, 50.0, 0.0, "host"};
  ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
  std::vector<float> key(9600, 1.0f);
  std::vector<float> const out = runMono(config, std::vector<float>(9600, 0.01f), &key);
  EXPECT_NEAR(toDb(out.back() / 0.01), -15.0, 0.01);  // 20 dB over at 4:1
  std::vector<float> const unkeyed = runMono(config, std::vector<float>(9600, 0.01f));
  EXPECT_EQ(unkeyed.back(), 0.01f);
}

TEST(ChannelProcessor, DeesserCutsOnlyAboveItsBandAndAtMost20Db) {
  Strip s;
  s.deesser = DeesserSettings{6500.0, -60.0};
  ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
  // A low tone hardly reaches the detector and is kept.
  std::vector<float> const low = runMono(config, sine(200, 0.5, 2 * kRate));
  EXPECT_NEAR(toDb(amplitudeAt(low, 200, kRate) / 0.5), 0.0, 0.01);
  // A loud high tone is cut, by no more than 20 dB.
  ChannelProcessor p(1);
  std::vector<float> x = sine(12000, 1.0, 2 * kRate), scratch(256);
  float maxReduction = 0.0f;
  for (std::size_t at = 0; at < x.size(); at += 256) {
    float* ch[] = {x.data() + at};
    maxReduction = std::max(
        maxReduction, p.process(config, ch, 1, 256, nullptr, scratch.data()).deesserReductionDb);
  }
  EXPECT_NEAR(maxReduction, 20.0f, 1e-3);
  double const kept = toDb(amplitudeAt(x, 12000, kRate));
  EXPECT_GT(kept, -20.5);  // the low band's share of 12 kHz stays
  EXPECT_LT(kept, -15.0);

  Strip off;
  off.deesser = DeesserSettings{0.0, -60.0};
  std::vector<float> const same =
      runMono(ChannelProcConfig::make(off, kRate), sine(12000, 1.0, 4800));
  EXPECT_EQ(same, sine(12000, 1.0, 4800));
}

TEST(DelayLine, DelaysClampsAndKeepsHistory) {
  std::vector<float> x(10);
  for (int i = 0; i < 10; ++i) x[std::size_t(i)] = float(i + 1);
  {
    DelayLine d;
    d.prepare(1, 2);
    std::vector<float> y = x;
    float* ch[] = {y.data()};
    d.process(5, ch, 1, 10);  // clamped to 1
    EXPECT_EQ(y[0], 0.0f);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(y[std::size_t(i)], x[std::size_t(i - 1)]);
  }
  DelayLine d;
  d.prepare(2, 200);
  std::vector<float> a(300), b(300);
  for (int i = 0; i < 300; ++i) {
    a[std::size_t(i)] = float(i);
    b[std::size_t(i)] = float(-i);
  }
  float* ch[] = {a.data(), b.data()};
  d.process(100, ch, 2, 150);
  EXPECT_EQ(a[99], 0.0f);
  EXPECT_EQ(a[149], 49.0f);
  EXPECT_EQ(b[149], -49.0f);
  float* rest[] = {a.data() + 150, b.data() + 150};
  d.process(0, rest, 2, 100);  // passes at once, but records
  EXPECT_EQ(a[150], 150.0f);
  EXPECT_EQ(a[249], 249.0f);
  float* last[] = {a.data() + 250, b.data() + 250};
  d.process(100, last, 2, 50);
  EXPECT_EQ(a[250], 150.0f);  // written while the delay was 0
  EXPECT_EQ(b[299], -199.0f);
}

TEST(ChannelProcessor, ProcessingDoesNotAllocate) {
  Strip s;
  s.gate = GateSettings{};
  s.highpassHz = 80.0;
  s.lowpassHz = 16000.0;
  for (int i = 0; i < 32; ++i) s.eq.push_back(EqBand{EqBand::peak, 500.0 + 100 * i, 1, 1});
  s.compressor = CompressorSettings{};
  s.deesser = DeesserSettings{};
  ChannelProcConfig const config = ChannelProcConfig::make(s, kRate);
  ChannelProcessor p(2);
  std::vector<float> l = sine(1000, 0.5, 256), r = sine(3000, 0.5, 256), key(256, 0.3f),
                     scratch(512);
  float* ch[] = {l.data(), r.data()};
  DelayLine d;
  d.prepare(2, 1000);
  test::AllocationScope scope;
  for (int i = 0; i < 100; ++i) {
    p.process(config, ch, 2, 256, i % 2 ? key.data() : nullptr, scratch.data());
    d.process(300, ch, 2, 256);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
