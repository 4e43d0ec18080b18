// The block-optimised channel strip against a plain per-sample rendering of the same formulas
// (one biquad after another, std::exp and std::log10 at every sample), over varied signals,
// settings, channel counts and block sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/document/strip.h"
#include "audio/engine/dsp/channel_group.h"
#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/compressor.h"

namespace tarnel::audio {
namespace {

// Used for the coefficients and for the test signal alike, so a frequency in the settings means
// the same frequency in the signal.
constexpr int kRate = 48000;

// Transposed direct form II with two delay values. The order matters: y comes first, and s1 has to
// take the old s2 before s2 is overwritten.
double refBiquad(BiquadCoeffs const& c, BiquadState& s, double x) {
  double const y = c.b0 * x + s.s1;
  s.s1 = c.b1 * x - c.a1 * y + s.s2;
  s.s2 = c.b2 * x - c.a2 * y;
  return y;
}

// Decibels to amplitude: -20 gives 0.1, 0 gives 1.
double refGain(double db) {
  return std::pow(10.0, db / 20.0);
}

// The whole strip, sample by sample, in the stage order of the channel processor.
struct Reference {
  // eq has room for 32 bands per channel, stored band after band: with 6 channels, band 2 of
  // channel 1 is element 13. A strip with more than 32 bands would run past the end.
  explicit Reference(int n)
      : channels(n),
        hp(std::size_t(n)),
        lp(std::size_t(n)),
        eq(32 * std::size_t(n)),
        deLow(std::size_t(n)),
        deDetect(std::size_t(n)) {}

  int channels;
  // The envelope is a linear level and the gain is in decibels, where 0 is fully open. The
  // de-esser pair below is split the same way, while compEnv is a gain in decibels already.
  double gateEnv = 0.0, gateDb = 0.0;
  int holdLeft = 0;
  // The gate starts open, so a signal that begins in silence passes until the hold time is over.
  // fresh marks that the hold length, known only from the config, still has to be loaded.
  bool open = true, fresh = true;
  std::vector<BiquadState> hp, lp, eq;
  double compEnv = 0.0;
  std::vector<BiquadState> deLow, deDetect;
  double deEnv = 0.0, deDb = 0.0;

  static void guardAll(std::vector<BiquadState>& v) {
    for (BiquadState& s : v) s.guard();
  }

  // All channels share one detector, the loudest sample of the frame, and one gain, so the balance
  // between channels does not shift while the gate moves.
  void gate(GateConfig const& g, std::vector<std::vector<float>>& x, int from, int frames) {
    if (fresh) {
      holdLeft = g.holdSamples;
      fresh = false;
    }
    for (int i = from; i < from + frames; ++i) {
      float u = 0.0f;
      for (auto& ch : x) u = std::max(u, std::fabs(ch[std::size_t(i)]));
      // The envelope jumps up at once and falls exponentially. The cut below 1e-12 ends the fall
      // at a true zero instead of letting it run on through ever smaller values.
      gateEnv = gateEnv <= u ? u : g.detectorCoef * gateEnv + (1.0 - g.detectorCoef) * u;
      if (gateEnv < 1e-12) gateEnv = 0.0;
      // Two levels keep the gate from chattering. Reaching openLevel opens it; staying at or above
      // closeLevel keeps an open gate open and reloads the hold, but does not open a closed one.
      // Below closeLevel the hold runs down: with holdSamples 3, three such samples still count as
      // open and the fourth closes the gate.
      if (gateEnv >= g.openLevel) {
        open = true;
        holdLeft = g.holdSamples;
      } else if (open && gateEnv >= g.closeLevel) {
        holdLeft = g.holdSamples;
      } else if (open && holdLeft > 0) {
        --holdLeft;
      } else if (open) {
        open = false;
      }
      double const target = open ? 0.0 : g.rangeDb;
      // A gain below its target is rising, so the gate is opening and the attack applies;
      // otherwise it is closing or already there.
      double const coef = gateDb < target ? g.attackCoef : g.releaseCoef;
      gateDb = coef * gateDb + (1.0 - coef) * target;
      // An exponential approach may never quite arrive. Snapping makes the comparisons with 0 and
      // with target below come true, so an open gate leaves samples bit for bit as they were and a
      // closed one uses the ready-made rangeGain.
      if (std::fabs(gateDb - target) < 1e-6) gateDb = target;
      if (gateDb != 0.0) {
        float const gain = gateDb == target ? g.rangeGain : float(refGain(gateDb));
        for (auto& ch : x) ch[std::size_t(i)] *= gain;
      }
    }
  }

  // A filter that does nothing is skipped altogether and its states stay untouched. Each biquad
  // writes back a float, so the next one in a chain starts from the rounded value.
  void filter(BiquadCoeffs const& c, BiquadState* states, std::vector<std::vector<float>>& x,
              int from, int frames) {
    if (c.isIdentity()) return;
    for (int ch = 0; ch < channels; ++ch) {
      for (int i = from; i < from + frames; ++i) {
        float& v = x[std::size_t(ch)][std::size_t(i)];
        v = float(refBiquad(c, states[ch], v));
      }
      states[ch].guard();
    }
  }

  // A key replaces the strip's own level, it is not mixed with it. It is indexed by i, the frame
  // within the whole signal, so callers pass its start and not the start of the block.
  void compressor(CompressorConfig const& c, std::vector<std::vector<float>>& x, int from,
                  int frames, float const* key) {
    for (int i = from; i < from + frames; ++i) {
      float level = 0.0f;
      for (auto& ch : x) level = std::max(level, std::fabs(ch[std::size_t(i)]));
      if (key != nullptr) level = key[i];
      // The two branches meet: 1e-6 is -120 dB, so the level does not jump there, and silence
      // never reaches log10(0).
      float const levelDb = level > 1e-6f ? 20.0f * std::log10(level) : -120.0f;
      float const gr = compressorCurve(c, levelDb - c.thresholdDb);
      // A gain above what the curve asks for has to come down, which is the attack: going from 0
      // to -6 dB uses attackCoef, the way back releaseCoef.
      double const coef = compEnv > gr ? c.attackCoef : c.releaseCoef;
      compEnv = coef * compEnv + (1.0 - coef) * gr;
      if (std::fabs(compEnv - gr) < 1e-9) compEnv = gr;
      // Makeup is added after the smoothing, so it applies in full from the first sample and also
      // when the curve asks for nothing.
      float const gain = float(refGain(compEnv + c.makeupDb));
      for (auto& ch : x) ch[std::size_t(i)] *= gain;
    }
  }

  // Splits each channel into a low part and the remainder, and turns down the remainder alone. The
  // low part of the block is filtered first, and the detector reads each frame before that frame
  // is overwritten, so both work on the unprocessed signal.
  void deesser(DeesserConfig const& d, std::vector<std::vector<float>>& x, int from, int frames) {
    std::vector<std::vector<float>> low(x.size(), std::vector<float>(std::size_t(frames)));
    for (int ch = 0; ch < channels; ++ch) {
      for (int i = 0; i < frames; ++i) {
        low[std::size_t(ch)][std::size_t(i)] = float(
            refBiquad(d.low, deLow[std::size_t(ch)], x[std::size_t(ch)][std::size_t(from + i)]));
      }
    }
    guardAll(deLow);
    for (int i = 0; i < frames; ++i) {
      double h = 0.0;
      for (int ch = 0; ch < channels; ++ch) {
        double const in = x[std::size_t(ch)][std::size_t(from + i)];
        h = std::max(h, std::fabs(refBiquad(d.detect, deDetect[std::size_t(ch)], in)));
      }
      // The level follows its attack while rising. The gain below compares the other way round,
      // because more de-essing means a lower number of decibels.
      double const ec = deEnv < h ? d.detectAttackCoef : d.detectReleaseCoef;
      deEnv = ec * deEnv + (1.0 - ec) * h;
      if (deEnv < 1e-12) deEnv = 0.0;
      // Each decibel over the threshold asks for 0.75 dB of cut, up to 20 dB: 8 dB over gives -6,
      // and from about 26.7 dB over it stays at -20. The test for 1e-6 keeps the logarithm away
      // from zero.
      double target = 0.0;
      if (deEnv > 1e-6) {
        double const levelDb = 20.0 * std::log10(deEnv);
        if (levelDb > d.thresholdDb) target = std::max(-0.75 * (levelDb - d.thresholdDb), -20.0);
      }
      double const gc = deDb > target ? d.gainAttackCoef : d.gainReleaseCoef;
      deDb = gc * deDb + (1.0 - gc) * target;
      if (std::fabs(deDb - target) < 1e-6) deDb = target;
      float const w = float(refGain(deDb));
      for (int ch = 0; ch < channels; ++ch) {
        float const lo = low[std::size_t(ch)][std::size_t(i)];
        float& v = x[std::size_t(ch)][std::size_t(from + i)];
        // With w at 1 the two parts add up to the input again, apart from rounding.
        v = (v - lo) * w + lo;
      }
    }
    guardAll(deDetect);
  }

  // Each stage works in place on the output of the one before. Blocks have to follow each other
  // without gaps or overlaps, since filter states, envelopes and hold carry over.
  void process(ChannelProcConfig const& c, std::vector<std::vector<float>>& x, int from, int frames,
               float const* key = nullptr) {
    if (c.gate.enabled) gate(c.gate, x, from, frames);
    filter(c.highpass, hp.data(), x, from, frames);
    filter(c.lowpass, lp.data(), x, from, frames);
    for (std::size_t b = 0; b < c.eq.size(); ++b) {
      filter(c.eq[b], eq.data() + b * std::size_t(channels), x, from, frames);
    }
    if (c.compressor.enabled) compressor(c.compressor, x, from, frames, key);
    if (c.deesser.enabled) deesser(c.deesser, x, from, frames);
  }
};

// Bursts of tone and noise with silent gaps and level steps, so that every stage moves.
std::vector<float> testSignal(unsigned seed, int frames) {
  // A fixed seed makes the signal repeatable, so a failing frame can be found again by running the
  // test once more.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  std::vector<float> x(static_cast<std::size_t>(frames));
  double level = 0.1, hz = 300.0, noiseShare = 0.2;
  for (int i = 0; i < frames; ++i) {
    // Level, pitch and noise share change every 2400 samples, 50 ms at this rate. One stretch in
    // five is silent, 15 percent lie at 1e-4 (-80 dB) and the others between 0 and -40 dB: a draw
    // of 0.5 gives -20 dB, a level of 0.1. The product of two draws favours low pitches between 60
    // and 9060 Hz.
    if (i % 2400 == 0) {
      double const r = pick(rng);
      level = r < 0.2 ? 0.0 : r < 0.35 ? 1e-4 : std::pow(10.0, -40.0 * pick(rng) / 20.0);
      hz = 60.0 + 9000.0 * pick(rng) * pick(rng);
      noiseShare = pick(rng);
    }
    double const tone = std::sin(2.0 * 3.141592653589793 * hz * i / kRate);
    x[std::size_t(i)] = float(level * ((1.0 - noiseShare) * tone + noiseShare * 0.3 * noise(rng)));
  }
  return x;
}

// The strips the cases combine: every stage, hard settings, dynamics, filters or gate alone.
struct Strips {
  Strip full, hard, dynamicsOnly, filtersOnly, gateOnly, keyed;
};

Strips strips() {
  Strips s;
  Strip& full = s.full;
  full.gate = GateSettings{-45.0, -60.0, 1.0, 20.0, 80.0};
  full.highpassHz = 80.0;
  full.lowpassHz = 16000.0;
  full.eq = {EqBand{EqBand::lowShelf, 120, 4, 0.7}, EqBand{EqBand::peak, 400, -6, 1.5},
             EqBand{EqBand::peak, 2500, 3, 2}, EqBand{EqBand::highShelf, 9000, -2, 0.7},
             EqBand{EqBand::notch, 1000, 0, 5}};
  full.compressor = CompressorSettings{-24.0, 4.0, 6.0, 5.0, 100.0, 3.0, {}};
  full.deesser = DeesserSettings{5000.0, -35.0};

  // Copied once full is complete, so the filters and bands are the same. Zero times make the gate
  // act at once, and the compressor has no knee.
  s.hard = full;
  s.hard.gate = GateSettings{-30.0, -120.0, 0.0, 0.0, 0.0};
  s.hard.compressor = CompressorSettings{-30.0, 20.0, 0.0, 0.0, 20.0, -6.0, {}};
  s.hard.deesser = DeesserSettings{3000.0, -50.0};

  s.dynamicsOnly.compressor = CompressorSettings{-12.0, 2.0, 12.0, 30.0, 300.0, 0.0, {}};
  s.dynamicsOnly.deesser = DeesserSettings{8000.0, -40.0};

  s.filtersOnly.highpassHz = 40.0;
  // Nine bands cycle through the type values 0 to 3, from 100 to 8100 Hz, with gains from 3 down
  // to -5 dB and q from 0.5 to 3.7.
  for (int b = 0; b < 9; ++b) {
    s.filtersOnly.eq.push_back(EqBand{b % 4, 100.0 * (b + 1) * (b + 1), 3.0 - b, 0.5 + 0.4 * b});
  }

  // A range of -30 dB leaves about 3 percent of the signal, so the closed gate still has samples
  // to compare.
  s.gateOnly.gate = GateSettings{-50.0, -30.0, 5.0, 10.0, 200.0};

  // Compressed by a key (fed by the test), with a gate and two bands of its own.
  s.keyed.gate = GateSettings{-55.0, -40.0, 2.0, 5.0, 50.0};
  s.keyed.eq = {EqBand{EqBand::peak, 700, 5, 1.0}, EqBand{EqBand::highShelf, 6000, 3, 0.7}};
  // The sidechain stays empty: the key reaches the processing as a pointer, not through these
  // settings.
  s.keyed.compressor = CompressorSettings{-30.0, 6.0, 3.0, 1.0, 80.0, 2.0, {}};
  return s;
}

// Worst error of `got` against `expected`, measured against the local signal level (input or
// output, within 64 frames): a de-essed or compressed sample can be a small difference of large
// ones, and a float rounding of those is what both sides may differ by.
double worstError(std::vector<float> const& e, std::vector<float> const& in,
                  std::vector<float> const& got, std::string const& what) {
  int const frames = int(e.size());
  double worst = 0.0;
  for (int i = 0; i < frames; ++i) {
    // The floor keeps silence from dividing by zero and from demanding accuracy far below any
    // audible level.
    double scale = 1e-5;
    for (int j = std::max(0, i - 64); j < std::min(frames, i + 65); ++j) {
      scale = std::max(
          {scale, double(std::fabs(e[std::size_t(j)])), double(std::fabs(in[std::size_t(j)]))});
    }
    double const err = std::fabs(double(got[std::size_t(i)]) - e[std::size_t(i)]) / scale;
    worst = std::max(worst, err);
    // The limit is about 17 steps of float precision at the local level. Returning at the first
    // bad frame avoids a flood of messages, and the returned error is over the limit, so the
    // caller's check fails too.
    if (err > 2e-6) {
      ADD_FAILURE() << what << " frame " << i << ": " << got[std::size_t(i)] << " vs "
                    << e[std::size_t(i)];
      return err;
    }
  }
  return worst;
}

struct Case {
  char const* name;
  Strip strip;
  int channels;
  int block;
};

// The block size 37 is the one that does not divide the 192000 frames, so that case ends with a
// short block of 7.
std::vector<Case> cases() {
  Strips const s = strips();
  return {{"full stereo", s.full, 2, 256},         {"full mono", s.full, 1, 256},
          {"full 3 channels", s.full, 3, 100},     {"hard stereo", s.hard, 2, 64},
          {"hard 6 channels", s.hard, 6, 256},     {"dynamics only", s.dynamicsOnly, 2, 37},
          {"filters only", s.filtersOnly, 5, 256}, {"gate only", s.gateOnly, 2, 512}};
}

TEST(ChannelProcessorReference, MatchesPlainPerSampleFormulas) {
  int const frames = 4 * kRate;
  for (Case const& c : cases()) {
    // Both sides use this one config, so the test compares the processing and says nothing about
    // how settings turn into coefficients.
    ChannelProcConfig const config = ChannelProcConfig::make(c.strip, kRate);
    std::vector<std::vector<float>> x;
    for (int ch = 0; ch < c.channels; ++ch) x.push_back(testSignal(unsigned(7 + ch), frames));
    // Processing is in place, so the untouched input is kept for the scale in worstError.
    std::vector<std::vector<float>> const input = x;
    std::vector<std::vector<float>> expected = x;

    Reference ref(c.channels);
    ChannelProcessor p(c.channels);
    std::vector<float> scratch(std::size_t(c.channels * c.block));
    std::vector<float*> ptrs(std::size_t(c.channels));
    // The processor gets pointers moved to the block, the reference gets whole buffers and an
    // offset. Both see the same blocks in the same order.
    for (int at = 0; at < frames; at += c.block) {
      int const n = std::min(c.block, frames - at);
      for (int ch = 0; ch < c.channels; ++ch)
        ptrs[std::size_t(ch)] = x[std::size_t(ch)].data() + at;
      p.process(config, ptrs.data(), c.channels, n, nullptr, scratch.data());
      ref.process(config, expected, at, n);
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      std::string const what = std::string(c.name) + " channel " + std::to_string(ch);
      EXPECT_LT(
          worstError(expected[std::size_t(ch)], input[std::size_t(ch)], x[std::size_t(ch)], what),
          2e-6)
          << what;
    }
  }
}

// Groups of strips in vector lanes against the same per-sample formulas, strip by strip: every
// group size from 1 to 4 strips, 2 to 8 audio channels (two-lane vectors, one and two passes of
// four-lane vectors, padded lanes), strips without some stages beside strips with them, a key, and
// both the baseline and the AVX2 kernels where the processor has them; more channels than a group
// holds run one strip after another. The reductions must agree with one strip after another
// through ChannelProcessor::process.
TEST(ChannelProcessorReference, GroupsMatchPerSampleFormulas) {
  Strips const s = strips();
  struct Member {
    Strip strip;
    int channels;
    bool keyed;
  };
  struct GroupCase {
    char const* name;
    std::vector<Member> members;
    int block;
  };
  std::vector<GroupCase> const groups = {
      {"lone mono", {{s.full, 1, false}}, 256},
      {"mono pair", {{s.full, 1, false}, {s.hard, 1, false}}, 256},
      {"stereo and mono", {{s.full, 2, false}, {s.dynamicsOnly, 1, false}}, 100},
      {"three mono", {{s.full, 1, false}, {s.gateOnly, 1, false}, {s.filtersOnly, 1, false}}, 64},
      {"four mono",
       {{s.full, 1, false}, {s.hard, 1, false}, {s.keyed, 1, true}, {s.dynamicsOnly, 1, false}},
       256},
      {"two stereo", {{s.hard, 2, false}, {s.full, 2, false}}, 37},
      {"stereo and two mono", {{s.keyed, 1, true}, {s.full, 2, false}, {s.hard, 1, false}}, 512},
      {"three channels and mono", {{s.full, 3, false}, {s.keyed, 1, true}}, 256},
      {"four stereo",
       {{s.full, 2, false}, {s.hard, 2, false}, {s.keyed, 2, true}, {s.dynamicsOnly, 2, false}},
       256},
      {"three stereo", {{s.hard, 2, false}, {s.filtersOnly, 2, false}, {s.full, 2, false}}, 100},
      {"five channels in three strips",
       {{s.full, 3, false}, {s.keyed, 1, true}, {s.hard, 1, false}},
       64},
      {"seven channels in four strips",
       {{s.full, 2, false}, {s.hard, 3, false}, {s.gateOnly, 1, false}, {s.filtersOnly, 1, false}},
       512},
      {"nine channels: one strip after another", {{s.hard, 6, false}, {s.full, 3, false}}, 256},
      {"four mono, one stage each",
       {{s.gateOnly, 1, false},
        {s.filtersOnly, 1, false},
        {s.dynamicsOnly, 1, false},
        {s.full, 1, false}},
       128},
  };
  int const frames = 2 * kRate;
  // Seed 99 differs from all channel seeds (11 and up), so a compressor that listened to its own
  // strip instead of the key would give other results.
  std::vector<float> const key = testSignal(99, frames);
  for (LaneIsa isa : {LaneIsa::baseline, LaneIsa::avx2Fma}) {
    // On a machine without AVX2 this pass is skipped without a message, so a green run there
    // covers the baseline kernels alone.
    if (!laneIsaSupported(isa)) continue;
    for (GroupCase const& g : groups) {
      std::size_t const count = g.members.size();
      std::vector<ChannelProcConfig> configs;
      // Four copies of one signal: x goes through the group, expected through the reference, alone
      // through single processors, and inputs stays as it was.
      std::vector<std::vector<std::vector<float>>> x(count), expected(count), inputs(count),
          alone(count);
      std::vector<Reference> refs;
      // Grouped and single processors each keep their own state; one shared set would advance
      // twice per block.
      std::vector<ChannelProcessor> grouped, single;
      unsigned seed = 11;
      for (Member const& m : g.members) {
        configs.push_back(ChannelProcConfig::make(m.strip, kRate));
        refs.emplace_back(m.channels);
        grouped.emplace_back(m.channels);
        single.emplace_back(m.channels);
        std::size_t const at = configs.size() - 1;
        for (int ch = 0; ch < m.channels; ++ch) x[at].push_back(testSignal(seed++, frames));
        expected[at] = inputs[at] = alone[at] = x[at];
      }
      // The group call and the single calls use this buffer in turn, so nothing in it may have to
      // survive from one call to the next.
      std::vector<float> scratch(std::size_t(kGroupChannels * g.block));
      std::vector<std::vector<float*>> ptrs(count), alonePtrs(count);
      for (std::size_t m = 0; m < count; ++m) {
        ptrs[m].resize(x[m].size());
        alonePtrs[m].resize(x[m].size());
      }
      std::string const name = std::string(g.name) + (isa == LaneIsa::avx2Fma ? " avx2" : "");
      for (int at = 0; at < frames; at += g.block) {
        int const n = std::min(g.block, frames - at);
        // The lanes are rebuilt for each block, with pointers moved on and an empty result. What
        // has to last lies in the processors, and their addresses are taken only after the vectors
        // have stopped growing.
        StripLane lanes[kGroupLanes];
        for (std::size_t m = 0; m < count; ++m) {
          for (std::size_t ch = 0; ch < x[m].size(); ++ch) {
            ptrs[m][ch] = x[m][ch].data() + at;
            alonePtrs[m][ch] = alone[m][ch].data() + at;
          }
          float const* k = g.members[m].keyed ? key.data() + at : nullptr;
          lanes[m] =
              StripLane{&configs[m], &grouped[m], ptrs[m].data(), g.members[m].channels, k, {}};
        }
        processStripGroup(lanes, int(count), n, scratch.data(), isa);
        for (std::size_t m = 0; m < count; ++m) {
          float const* k = g.members[m].keyed ? key.data() + at : nullptr;
          ChannelProcResult const r = single[m].process(
              configs[m], alonePtrs[m].data(), g.members[m].channels, n, k, scratch.data());
          // The reference indexes the key from the start of the signal, so it gets the unshifted
          // pointer, unlike the two calls above.
          refs[m].process(configs[m], expected[m], at, n,
                          g.members[m].keyed ? key.data() : nullptr);
          ChannelProcResult const& got = lanes[m].result;
          // ASSERT leaves the whole test at the first difference, since a state that has drifted
          // would fail in block after block. The reductions may differ by a thousandth of a
          // decibel, the gate flag not at all.
          ASSERT_NEAR(got.gateReductionDb, r.gateReductionDb, 1e-3) << name << " at " << at;
          ASSERT_NEAR(got.compressorReductionDb, r.compressorReductionDb, 1e-3) << name;
          ASSERT_NEAR(got.deesserReductionDb, r.deesserReductionDb, 1e-3) << name;
          ASSERT_EQ(got.gateClosed, r.gateClosed) << name << " at " << at;
        }
      }
      for (std::size_t m = 0; m < count; ++m) {
        for (std::size_t ch = 0; ch < x[m].size(); ++ch) {
          std::string const what =
              name + " strip " + std::to_string(m) + " channel " + std::to_string(ch);
          EXPECT_LT(worstError(expected[m][ch], inputs[m][ch], x[m][ch], what), 2e-6) << what;
        }
      }
    }
  }
}

// The lane functions behind the dynamics against libm over their whole useful range, with the
// edge values the dynamics may feed them.
TEST(DynamicsMath, LanesMatchLibm) {
  for (double db = -200.0; db <= 60.0; db += 0.0137) {
    float g = 0.0f;
    // One value per call. The tolerance is relative, below two steps of float precision at the
    // expected gain.
    dynamicsGains(&db, &g, 1);
    ASSERT_NEAR(g, float(std::pow(10.0, db / 20.0)), 2e-7 * std::pow(10.0, db / 20.0)) << db;
  }
  // 0 dB has to give exactly 1, or samples that need no change would be altered. NaN has to stay
  // NaN instead of turning into a plausible gain.
  double const zero = 0.0;
  double const nan = std::nan("");
  float g = 0.0f;
  dynamicsGains(&zero, &g, 1);
  EXPECT_EQ(g, 1.0f);
  dynamicsGains(&nan, &g, 1);
  EXPECT_TRUE(std::isnan(g));

  // Growing by a factor covers each decade equally, with about 134 points. The tolerance is
  // absolute while the logarithm is within 1 of zero, where a relative one would shrink to
  // nothing, and relative beyond.
  for (double x = 1e-7; x < 1e6; x *= 1.0173) {
    double const got = dsp::log10Lanes(dsp::v2d{x, x})[0];
    ASSERT_NEAR(got, std::log10(x), 1e-12 * std::max(1.0, std::fabs(std::log10(x)))) << x;
  }
  // An infinite value in one lane gives infinity there and must not disturb its neighbour, which
  // still has to give exactly 0 for 1.
  EXPECT_EQ(dsp::log10Lanes(dsp::v2d{HUGE_VAL, 1.0})[0], HUGE_VAL);
  EXPECT_EQ(dsp::log10Lanes(dsp::v2d{HUGE_VAL, 1.0})[1], 0.0);
}

}  // namespace
}  // namespace tarnel::audio
