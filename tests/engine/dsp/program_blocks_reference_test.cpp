// The vectorised meters, limiter and delay of a mix against plain per-sample renderings of their
// formulas, bit for bit: seeded noise and edge signals (silence, full scale, impulses, clipped
// and non-finite values, denormals), 1 to 8 channels, blocks of 1, 3, 255 and 256 frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "audio/engine/dsp/block_kernels.h"
#include "audio/engine/dsp/compressor.h"
#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/dsp/level_meter.h"
#include "audio/engine/dsp/limiter.h"
#include "audio/engine/dsp/loudness_meter.h"
#include "audio/engine/dsp/true_peak.h"

namespace tarnel::audio {
namespace {

enum class Kind { noise, hot, silence, fullScale, impulses, clipped, denormal, nonFinite };

struct Signal {
  Kind kind;
  char const* name;
};

Signal const kSignals[] = {{Kind::noise, "noise"},       {Kind::hot, "hot noise"},
                           {Kind::silence, "silence"},   {Kind::fullScale, "full"},
                           {Kind::impulses, "impulses"}, {Kind::clipped, "clipped"},
                           {Kind::denormal, "denormal"}, {Kind::nonFinite, "non-finite"}};

// One channel of `kind`; `seed` makes the channels of a case differ.
std::vector<float> makeSignal(Kind kind, int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(std::size_t(frames), 0.0f);
  float const inf = std::numeric_limits<float>::infinity();
  float const clips[] = {1.0f, -1.0f, 1.0000001f, -2.0f, 1e6f, -0.0f, 0.999f};
  for (std::size_t i = 0; i < x.size(); ++i) {
    switch (kind) {
      case Kind::noise:
        x[i] = u(rng);
        break;
      case Kind::hot:
        x[i] = 4.0f * u(rng);
        break;
      case Kind::silence:
        break;
      case Kind::fullScale:
        x[i] = (i / 2 + seed) % 2 == 0 ? 1.0f : -1.0f;
        break;
      case Kind::impulses:
        x[i] = (i + seed) % 97 == 0 ? (i % 2 ? -1.0f : 1.0f) : 0.0f;
        break;
      case Kind::clipped:
        x[i] = clips[rng() % 7];
        break;
      case Kind::denormal:
        x[i] = u(rng) * (rng() % 4 == 0 ? 1e-36f : 1e-39f);
        break;
      case Kind::nonFinite: {
        std::uint32_t const r = rng() % 64;
        x[i] = r == 0 ? std::nanf("") : r == 1 ? inf : r == 2 ? -inf : u(rng);
        break;
      }
    }
  }
  return x;
}

using Planar = std::vector<std::vector<float>>;

Planar makeChannels(Kind kind, int channels, int frames, std::uint32_t seed) {
  Planar p;
  for (int c = 0; c < channels; ++c) p.push_back(makeSignal(kind, frames, seed * 31 + c));
  return p;
}

// Block lengths a case is cut into, in turn.
std::vector<std::vector<int>> const kBlockPlans = {{1}, {3}, {255}, {256}, {1, 256, 3, 255, 17}};

// Calls `f(at, len)` over `frames` cut by `plan`.
template <class F>
void forBlocks(std::vector<int> const& plan, int frames, F f) {
  std::size_t k = 0;
  for (int at = 0; at < frames;) {
    int const len = std::min(plan[k++ % plan.size()], frames - at);
    f(at, len);
    at += len;
  }
}

bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The first index where two planar signals differ in their bits, or -1.
long firstDifference(Planar const& a, Planar const& b) {
  for (std::size_t c = 0; c < a.size(); ++c) {
    for (std::size_t i = 0; i < a[c].size(); ++i) {
      if (!same(a[c][i], b[c][i])) return long(c * a[c].size() + i);
    }
  }
  return -1;
}

std::vector<float*> pointers(Planar& p, int at) {
  std::vector<float*> v;
  for (auto& ch : p) v.push_back(ch.data() + at);
  return v;
}

std::vector<float const*> constPointers(Planar const& p, int at) {
  std::vector<float const*> v;
  for (auto const& ch : p) v.push_back(ch.data() + at);
  return v;
}

std::string label(Signal const& s, int channels, std::vector<int> const& plan) {
  std::string l = std::string(s.name) + ", " + std::to_string(channels) + " ch, blocks";
  for (int b : plan) l += " " + std::to_string(b);
  return l;
}

std::string label(Signal const& s, int channels, std::vector<int> const& plan, int fed, int rate) {
  return label(s, channels, plan) + ", fed " + std::to_string(fed) + " at " + std::to_string(rate);
}

// --- True peak: a ring of 12 samples and the windowed sinc, one sample at a time.

struct RefTruePeak {
  float kernel[4][12];
  float ring[12] = {};
  int pos = 0;

  RefTruePeak() {
    for (int i = 0; i < 48; ++i) {
      double const x = (i - 23.5) / 4.0;
      double const w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 47.0) +
                       0.08 * std::cos(4.0 * std::numbers::pi * i / 47.0);
      kernel[i % 4][i / 4] = float(std::sin(std::numbers::pi * x) / (std::numbers::pi * x) * w);
    }
  }

  float process(float const* x, int count) {
    float best = 0.0f;
    for (int n = 0; n < count; ++n) {
      ring[pos] = x[n];
      for (int p = 0; p < 4; ++p) {
        float y = 0.0f;
        for (int t = 0; t < 12; ++t) y += kernel[p][t] * ring[(pos - t + 12) % 12];
        best = std::max(best, std::fabs(y));
      }
      pos = (pos + 1) % 12;
    }
    return best;
  }
};

TEST(ProgramBlocksReference, TruePeakMatchesThePlainOversampler) {
  for (Signal const& s : kSignals) {
    for (auto const& plan : kBlockPlans) {
      std::vector<float> const x = makeSignal(s.kind, 1500, 5);
      TruePeak tp;
      RefTruePeak ref;
      forBlocks(plan, int(x.size()), [&](int at, int len) {
        float const want = ref.process(x.data() + at, len);
        float const got = tp.process(x.data() + at, len);
        ASSERT_TRUE(same(got, want))
            << label(s, 1, plan) << " at " << at << ": " << got << " want " << want;
        for (int t = 0; t < 12; ++t) {
          ASSERT_TRUE(same(tp.history[std::size_t(t)], ref.ring[(ref.pos + t) % 12]));
        }
      });
    }
  }
}

// Both instruction sets' kernels, whichever the public calls pick: the same bits as the plain
// oversampler and the plain maximum.
TEST(ProgramBlocksReference, KernelsOfEveryInstructionSetMatch) {
  std::vector<float> taps(4 * 12 * 8);
  for (int p = 0; p < 4; ++p) {
    for (int t = 0; t < 12; ++t) {
      for (int j = 0; j < 8; ++j) taps[std::size_t((p * 12 + t) * 8 + j)] = TruePeak::kernel(p, t);
    }
  }
  for (BlockIsa isa : {BlockIsa::baseline, BlockIsa::avx2}) {
    BlockKernels const* k = blockKernelsFor(isa);
    if (k == nullptr) continue;  // not on this processor
    for (Signal const& s : kSignals) {
      std::vector<float> const x = makeSignal(s.kind, 700, 77);
      RefTruePeak ref;
      for (int at = 0, len = 1; at + len <= int(x.size()); at += len, len = len % 40 + 1) {
        float history[11];
        for (int t = 0; t < 11; ++t) history[t] = ref.ring[(ref.pos + 1 + t) % 12];
        float const got = k->truePeak(taps.data(), history, x.data() + at, len);
        float const want = ref.process(x.data() + at, len);
        ASSERT_TRUE(same(got, want)) << int(isa) << " " << s.name << " at " << at << " len " << len;
      }
      Planar const c = makeChannels(s.kind, 3, 300, 78);
      auto const p = constPointers(c, 0);
      for (int len : {1, 7, 8, 15, 33, 256}) {
        std::vector<float> got(std::size_t(len), -1.0f), want(std::size_t(len), 0.0f);
        k->peakLevels(p.data(), 3, 11, len, got.data());
        for (int i = 0; i < len; ++i) {
          for (int ch = 0; ch < 3; ++ch) {
            want[std::size_t(i)] =
                std::max(want[std::size_t(i)], std::fabs(p[std::size_t(ch)][11 + i]));
          }
          ASSERT_TRUE(same(got[std::size_t(i)], want[std::size_t(i)])) << int(isa) << " " << s.name;
        }
      }
    }
  }
}

// --- Loudness meter: K-weighting, sub-blocks, gating and readings as the formulas state them.

struct RefLoudness {
  int channels, subBlockFrames;
  double sb[5], hb[5];
  std::vector<double> weights, states, sums;
  std::vector<RefTruePeak> peaks;
  int fill = 0, pos = 0, count = 0, skip = 12;
  double history[30] = {};
  std::vector<std::uint32_t> binCounts = std::vector<std::uint32_t>(4000, 0);
  std::vector<double> binEnergy = std::vector<double>(4000, 0.0);
  double truePeakMax = 0.0;
  float momentary = -120.0f, shortTerm = -120.0f, integrated = -120.0f, truePeak = -120.0f;

  RefLoudness(int n, int rate) : channels(std::max(n, 1)) {
    subBlockFrames = rate / 10 < 2 ? 1 : rate / 10;
    double const pi = std::numbers::pi;
    double k = std::tan(pi * 1681.974450955533 / rate);
    double const q = 0.7071752369554196;
    double const vh = std::pow(10.0, 3.999843853973347 / 20.0);
    double const vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q + k * k;
    double const s[5] = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                         (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                         (1.0 - k / q + k * k) / a0};
    std::copy(s, s + 5, sb);
    k = std::tan(pi * 38.13547087602444 / rate);
    double const qh = 0.5003270373238773;
    a0 = 1.0 + k / qh + k * k;
    double const h[5] = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / qh + k * k) / a0};
    std::copy(h, h + 5, hb);
    weights.assign(std::size_t(channels), 1.0);
    if (channels == 6 || channels == 8) {
      weights[3] = 0.0;
      for (int i = 4; i < channels; ++i) weights[std::size_t(i)] = 1.41;
    }
    states.assign(4 * std::size_t(channels), 0.0);
    sums.assign(std::size_t(channels), 0.0);
    peaks.resize(std::size_t(channels));
  }

  static float floored(double lufs) { return lufs > -120.0 ? float(lufs) : -120.0f; }
  static void guard(double& s) {
    if (std::fabs(s) < 1e-30 || !std::isfinite(s)) s = 0.0;
  }

  float mean(int blocks) const {
    double sum = 0.0;
    for (int k = 1; k <= blocks; ++k) sum += history[(pos - k + 30) % 30];
    double const m = blocks > 0 ? sum / blocks : 0.0;
    return m > 0.0 ? floored(10.0 * std::log10(m) - 0.691) : -120.0f;
  }

  void finish() {
    double z = 0.0;
    for (int i = 0; i < channels; ++i) {
      z += weights[std::size_t(i)] * sums[std::size_t(i)] / subBlockFrames;
      sums[std::size_t(i)] = 0.0;
    }
    fill = 0;
    history[pos] = z;
    pos = (pos + 1) % 30;
    count = std::min(count, 30) + 1;
    if (count >= 4) {
      double b = 0.0;
      for (int k = 1; k <= 4; ++k) b += history[(pos - k + 30) % 30];
      b /= 4.0;
      if (b > 0.0) {
        double const l = 10.0 * std::log10(b) - 0.691;
        if (l > -70.0) {
          int const bin = std::clamp(int(std::trunc((l + 70.0) / 0.02)), 0, 3999);
          binCounts[std::size_t(bin)] += 1;
          binEnergy[std::size_t(bin)] += b;
        }
      }
    }
    momentary = mean(std::min(count, 4));
    shortTerm = mean(std::min(count, 30));
    std::uint64_t n = 0;
    double e = 0.0;
    for (int i = 0; i < 4000; ++i) {
      n += binCounts[std::size_t(i)];
      e += binEnergy[std::size_t(i)];
    }
    integrated = -120.0f;
    if (n > 0) {
      double const gate =
          e / double(n) > 0.0 ? 10.0 * std::log10(e / double(n)) - 0.691 - 10.0 : -130.0;
      int const first = std::max(0, int(std::ceil((gate + 70.0) / 0.02)));
      if (first <= 3999) {
        std::uint64_t gn = 0;
        double ge = 0.0;
        for (int i = first; i < 4000; ++i) {
          gn += binCounts[std::size_t(i)];
          ge += binEnergy[std::size_t(i)];
        }
        if (gn > 0 && ge / double(gn) > 0.0) {
          integrated = floored(10.0 * std::log10(ge / double(gn)) - 0.691);
        }
      }
    }
    truePeak = truePeakMax > 0.0 ? floored(20.0 * std::log10(truePeakMax)) : -120.0f;
  }

  void add(float const* const* x, int channelCount, int frames) {
    if (frames < 1) return;
    int const n = std::min(channels, channelCount);
    for (int offset = 0; offset < frames;) {
      int const c = std::min(subBlockFrames - fill, frames - offset);
      int const s = std::min(c, skip);
      for (int i = 0; i < n; ++i) {
        double* st = states.data() + 4 * i;
        double sum = 0.0;
        for (int j = 0; j < c; ++j) {
          double const in = x[i][offset + j];
          double const y = sb[0] * in + st[0];
          st[0] = sb[1] * in - sb[3] * y + st[1];
          st[1] = sb[2] * in - sb[4] * y;
          double const z = hb[0] * y + st[2];
          st[2] = hb[1] * y - hb[3] * z + st[3];
          st[3] = hb[2] * y - hb[4] * z;
          sum += z * z;
        }
        for (int k = 0; k < 4; ++k) guard(st[k]);
        if (std::isfinite(sum)) sums[std::size_t(i)] += sum;
        RefTruePeak& tp = peaks[std::size_t(i)];
        tp.process(x[i] + offset, s);
        if (c > s)
          truePeakMax = std::max(truePeakMax, double(tp.process(x[i] + offset + s, c - s)));
      }
      skip -= s;
      fill += c;
      offset += c;
      if (fill >= subBlockFrames) finish();
    }
  }
};

void expectSameMeter(LoudnessMeter const& m, RefLoudness const& r, std::string const& where) {
  ASSERT_TRUE(same(m.momentary.load(), r.momentary)) << where;
  ASSERT_TRUE(same(m.shortTerm.load(), r.shortTerm)) << where;
  ASSERT_TRUE(same(m.integrated.load(), r.integrated)) << where;
  ASSERT_TRUE(same(m.truePeak.load(), r.truePeak)) << where;
  ASSERT_TRUE(same(m.truePeakMax, r.truePeakMax)) << where;
  for (std::size_t i = 0; i < r.states.size(); ++i) {
    ASSERT_TRUE(same(m.filterStates[i], r.states[i])) << where << " state " << i;
  }
  for (std::size_t i = 0; i < r.sums.size(); ++i) {
    ASSERT_TRUE(same(m.channelSums[i], r.sums[i])) << where << " sum " << i;
  }
}

TEST(ProgramBlocksReference, LoudnessMeterMatchesThePlainFormulas) {
  // 8 kHz: 800-frame sub-blocks, so that 4000 frames reach the gating blocks.
  struct Case {
    int rate, channels, fed, frames;
  };
  Case const cases[] = {{8000, 1, 1, 4000}, {8000, 2, 2, 4000}, {8000, 3, 3, 4000},
                        {8000, 5, 5, 4000}, {8000, 6, 6, 4000}, {8000, 8, 8, 4000},
                        {8000, 4, 2, 4000}, {8000, 2, 4, 4000}, {48000, 2, 2, 20000}};
  for (Case const& k : cases) {
    for (Signal const& s : kSignals) {
      for (auto const& plan : kBlockPlans) {
        Planar const x = makeChannels(s.kind, k.fed, k.frames, 9);
        LoudnessMeter m;
        m.prepare(k.channels, k.rate);
        RefLoudness ref(k.channels, k.rate);
        std::string const where = label(s, k.channels, plan, k.fed, k.rate);
        forBlocks(plan, k.frames, [&](int at, int len) {
          auto const p = constPointers(x, at);
          m.add(p.data(), k.fed, len);
          ref.add(p.data(), k.fed, len);
        });
        expectSameMeter(m, ref, where);
      }
    }
  }
}

// --- Limiter: the monotone queue, release, box average and delay, one frame at a time.

struct RefLimiter {
  int L, channels;
  std::vector<std::vector<float>> delayed;
  std::vector<std::int64_t> times;
  std::vector<float> values;
  int head = 0, count = 0, delayPos = 0, boxPos = 0;
  std::int64_t index = 0, since = 0;
  double gain = 1.0, boxSum;
  std::vector<double> box;

  RefLimiter(int n, int rate)
      : L(std::max(1, int(std::lround(rate * 0.0015)))),
        channels(std::max(1, n)),
        delayed(std::size_t(channels), std::vector<float>(std::size_t(L), 0.0f)),
        times(std::size_t(L + 2), 0),
        values(std::size_t(L + 2), 1.0f),
        boxSum(L),
        box(std::size_t(L), 1.0) {}

  float process(float ceiling, double b, float* const* x, int n, int frames) {
    if (frames <= 0) return 0.0f;
    int const k = std::min(channels, n);
    int const slots = L + 2;
    float smallest = 1.0f;
    for (int i = 0; i < frames; ++i) {
      float peak = 0.0f;
      for (int c = 0; c < k; ++c) peak = std::max(peak, std::fabs(x[c][i]));
      float const target = peak > ceiling ? ceiling / peak : 1.0f;
      while (count > 0 && values[std::size_t((head + count - 1) % slots)] >= target) --count;
      times[std::size_t((head + count) % slots)] = index;
      values[std::size_t((head + count) % slots)] = target;
      ++count;
      while (count > 0 && times[std::size_t(head)] <= index - L - 1) {
        head = (head + 1) % slots;
        --count;
      }
      gain = std::min(b * gain + (1.0 - b), double(values[std::size_t(head)]));
      boxSum += gain - box[std::size_t(boxPos)];
      box[std::size_t(boxPos)] = gain;
      if (since >= 65535) {
        boxSum = 0.0;
        for (double v : box) boxSum += v;
        since = 0;
      } else {
        ++since;
      }
      boxPos = (boxPos + 1) % L;
      float const g = float(std::min(boxSum / L, 1.0));
      for (int c = 0; c < k; ++c) {
        float const in = x[c][i];
        x[c][i] = delayed[std::size_t(c)][std::size_t(delayPos)] * g;
        delayed[std::size_t(c)][std::size_t(delayPos)] = in;
      }
      delayPos = (delayPos + 1) % L;
      ++index;
      smallest = std::min(smallest, g);
    }
    if (smallest < 1.0f) return smallest > 1e-6f ? float(-20.0 * std::log10(smallest)) : 120.0f;
    return 0.0f;
  }
};

TEST(ProgramBlocksReference, LimiterMatchesThePlainFormulas) {
  struct Case {
    int rate, channels, fed, frames;
    float ceiling;
  };
  Case const cases[] = {
      {48000, 1, 1, 2000, 0.98855f}, {48000, 2, 2, 2000, 0.5f}, {48000, 3, 3, 2000, 0.98855f},
      {48000, 6, 6, 2000, 0.001f},   {48000, 8, 8, 2000, 1.0f}, {48000, 4, 2, 2000, 0.7f},
      {48000, 2, 5, 2000, 0.7f},     {1000, 2, 2, 2000, 0.5f},  {44100, 5, 5, 2000, 0.9f}};
  for (Case const& k : cases) {
    double const b = std::exp(-1.0 / (k.rate * 0.08));
    for (Signal const& s : kSignals) {
      for (auto const& plan : kBlockPlans) {
        Planar got = makeChannels(s.kind, k.fed, k.frames, 3);
        Planar want = got;
        Limiter lim;
        lim.prepare(k.channels, k.rate);
        RefLimiter ref(k.channels, k.rate);
        std::string const where = label(s, k.channels, plan, k.fed, k.rate);
        forBlocks(plan, k.frames, [&](int at, int len) {
          auto const g = pointers(got, at);
          auto const w = pointers(want, at);
          float const r = lim.process(k.ceiling, b, g.data(), k.fed, len);
          float const e = ref.process(k.ceiling, b, w.data(), k.fed, len);
          ASSERT_TRUE(same(r, e)) << where << " at " << at;
        });
        ASSERT_EQ(firstDifference(got, want), -1) << where;
        ASSERT_TRUE(same(lim.gain, ref.gain)) << where;
        ASSERT_TRUE(same(lim.boxSum, ref.boxSum)) << where;
        ASSERT_EQ(lim.delayPos, ref.delayPos) << where;
        ASSERT_EQ(lim.sampleIndex, ref.index) << where;
      }
    }
  }
}

// Past the refreshes of the running sum every 65536 samples: with bursts that keep the queue
// busy, and with a burst at the start and one at the end, so that refreshes also fall where
// the release has settled at its fixed point and the limiter rests.
TEST(ProgramBlocksReference, LimiterMatchesAcrossTheSumRefresh) {
  struct Case {
    int frames;
    bool (*loud)(std::size_t);
  };
  Case const cases[] = {{140000, [](std::size_t i) { return (i / 3000) % 2 == 0; }},
                        {270000, [](std::size_t i) { return i < 200 || i > 265000; }}};
  for (Case const& k : cases) {
    Planar got = makeChannels(Kind::hot, 2, k.frames, 17);
    for (auto& ch : got) {
      for (std::size_t i = 0; i < ch.size(); ++i) ch[i] *= k.loud(i) ? 1.0f : 0.1f;
    }
    Planar want = got;
    Limiter lim;
    lim.prepare(2, 48000);
    RefLimiter ref(2, 48000);
    double const b = std::exp(-1.0 / (48000 * 0.08));
    bool rested = false;
    forBlocks({256, 255, 1}, k.frames, [&](int at, int len) {
      auto const g = pointers(got, at);
      auto const w = pointers(want, at);
      ASSERT_TRUE(
          same(lim.process(0.6f, b, g.data(), 2, len), ref.process(0.6f, b, w.data(), 2, len)))
          << k.frames << " at " << at;
      rested = rested || (at > 1000 && std::min(b * lim.gain + (1.0 - b), 1.0) == lim.gain);
    });
    EXPECT_EQ(firstDifference(got, want), -1) << k.frames;
    EXPECT_TRUE(same(lim.boxSum, ref.boxSum)) << k.frames;
    if (k.frames == 270000) {
      EXPECT_TRUE(rested);
    }
  }
}

// --- Delay line: a ring written and read one frame at a time.

struct RefDelay {
  int channels, capacity, writePos = 0;
  std::vector<std::vector<float>> ring;
  RefDelay(int n, int cap)
      : channels(n),
        capacity(std::max(cap, 1)),
        ring(std::size_t(n), std::vector<float>(std::size_t(capacity), 0.0f)) {}

  void process(int delay, float* const* x, int n, int frames) {
    if (capacity < 2) return;
    int const m = std::min(n, channels);
    int const d = std::min(delay, capacity - 1);
    for (int i = 0; i < frames; ++i) {
      int const rp = ((writePos - d) % capacity + capacity) % capacity;
      for (int c = 0; c < m; ++c) {
        ring[std::size_t(c)][std::size_t(writePos)] = x[c][i];
        if (d > 0) x[c][i] = ring[std::size_t(c)][std::size_t(rp)];
      }
      writePos = (writePos + 1) % capacity;
    }
  }
};

TEST(ProgramBlocksReference, DelayLineMatchesThePlainRing) {
  struct Case {
    int channels, fed, capacity;
    std::vector<int> delays;  // one per block, in turn
  };
  Case const cases[] = {{1, 1, 2, {1, 5, 0}},
                        {2, 2, 101, {100, 100, 0, 100, 37}},
                        {3, 3, 300, {1, 299, 256, 0, -4, 255}},
                        {8, 8, 1000, {3, 700, 999}},
                        {4, 2, 64, {63, 1, 2}},
                        {2, 4, 17, {16, 5}},
                        {2, 0, 50, {10}},
                        {1, 1, 1, {1}}};
  for (Case const& k : cases) {
    for (Signal const& s : {kSignals[0], kSignals[5], kSignals[7]}) {
      for (auto const& plan : kBlockPlans) {
        int const frames = 2000;
        Planar got = makeChannels(s.kind, std::max(k.fed, 1), frames, 23);
        Planar want = got;
        DelayLine d;
        d.prepare(k.channels, k.capacity);
        RefDelay ref(k.channels, k.capacity);
        std::size_t block = 0;
        forBlocks(plan, frames, [&](int at, int len) {
          int const delay = k.delays[block++ % k.delays.size()];
          auto const g = pointers(got, at);
          auto const w = pointers(want, at);
          d.process(delay, g.data(), k.fed, len);
          ref.process(delay, w.data(), k.fed, len);
        });
        std::string const where = label(s, k.channels, plan) + ", capacity " +
                                  std::to_string(k.capacity) + ", fed " + std::to_string(k.fed);
        ASSERT_EQ(firstDifference(got, want), -1) << where;
        ASSERT_EQ(d.writePos, ref.writePos) << where;
        for (int c = 0; c < k.channels && k.capacity > 1; ++c) {
          for (int i = 0; i < k.capacity; ++i) {
            ASSERT_TRUE(same(d.ring[std::size_t(c * k.capacity + i)],
                             ref.ring[std::size_t(c)][std::size_t(i)]))
                << where;
          }
        }
      }
    }
  }
}

// --- Level meter: the largest magnitude, and the squares summed in four interleaved partial sums
// (frame k of a block into sum k mod 4, a last partial group into the first), which are added
// pairwise and then to the running sum.

struct RefLevels {
  float peak = 0.0f;
  double sumSq = 0.0;
  std::int64_t count = 0;
  bool clip = false;

  void add(float const* x, int frames) {
    if (frames < 1) return;
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    int const full = frames / 4 * 4;
    for (int k = 0; k < frames; ++k) {
      peak = std::max(peak, std::fabs(x[k]));
      s[k < full ? k % 4 : 0] += double(x[k]) * double(x[k]);
    }
    sumSq += (s[0] + s[1]) + (s[2] + s[3]);
    count += frames;
    if (peak >= 1.0f) clip = true;
  }
};

TEST(ProgramBlocksReference, LevelMeterMatchesThePlainSums) {
  for (int channels : {1, 2, 3, 8}) {
    for (Signal const& s : kSignals) {
      for (auto const& plan : kBlockPlans) {
        int const frames = 1500;
        Planar const x = makeChannels(s.kind, channels, frames, 41);
        LevelMeter meter;
        meter.levels.resize(std::size_t(channels));
        std::vector<RefLevels> ref(static_cast<std::size_t>(channels));
        forBlocks(plan, frames, [&](int at, int len) {
          auto const p = constPointers(x, at);
          meter.accumulate(p.data(), channels, len);
          for (int c = 0; c < channels; ++c) ref[std::size_t(c)].add(p[std::size_t(c)], len);
        });
        std::string const where = label(s, channels, plan);
        for (int c = 0; c < channels; ++c) {
          ChannelLevels const& l = meter.levels[std::size_t(c)];
          RefLevels const& r = ref[std::size_t(c)];
          ASSERT_TRUE(same(l.peak, r.peak)) << where << " ch " << c;
          ASSERT_TRUE(same(l.sumSq, r.sumSq)) << where << " ch " << c;
          ASSERT_EQ(l.count, r.count) << where;
          ASSERT_EQ(l.clip, r.clip) << where;
        }
      }
    }
  }
}

// --- Detector levels of the dynamics: the largest magnitude over the channels, per frame.

TEST(ProgramBlocksReference, PeakLevelsMatchThePlainMaximum) {
  for (int channels : {0, 1, 2, 3, 5, 8}) {
    for (Signal const& s : kSignals) {
      for (int len : {1, 3, 7, 8, 9, 255, 256}) {
        Planar const x = makeChannels(s.kind, std::max(channels, 1), len + 5, 13);
        auto const p = constPointers(x, 0);
        for (int at : {0, 5}) {
          std::vector<float> got(std::size_t(len), -1.0f), want(std::size_t(len), 0.0f);
          dsp::peakLevels(p.data(), channels, at, len, got.data());
          for (int i = 0; i < len; ++i) {
            for (int c = 0; c < channels; ++c) {
              want[std::size_t(i)] =
                  std::max(want[std::size_t(i)], std::fabs(p[std::size_t(c)][at + i]));
            }
          }
          for (int i = 0; i < len; ++i) {
            ASSERT_TRUE(same(got[std::size_t(i)], want[std::size_t(i)]))
                << s.name << " " << channels << " ch, len " << len << " at " << at << " frame "
                << i;
          }
        }
      }
    }
  }
}

// The level meter's and the limiter's kernels of both instruction sets against their plain
// formulas, whichever the public calls pick.
TEST(ProgramBlocksReference, MeterAndLimiterKernelsOfEveryInstructionSetMatch) {
  for (BlockIsa isa : {BlockIsa::baseline, BlockIsa::avx2}) {
    BlockKernels const* k = blockKernelsFor(isa);
    if (k == nullptr) continue;  // not on this processor
    for (Signal const& s : kSignals) {
      std::string const where = std::to_string(int(isa)) + " " + s.name;
      for (int len : {1, 3, 4, 8, 13, 255, 256}) {
        Planar const x = makeChannels(s.kind, 3, len, 91);
        for (int n : {1, 2, 3}) {
          std::vector<float> peak(3, 0.25f);
          std::vector<double> sum(3, 1.5);
          std::vector<RefLevels> ref(3);
          float* peaks[3];
          double* sums[3];
          for (int c = 0; c < 3; ++c) {
            ref[std::size_t(c)].peak = 0.25f;
            ref[std::size_t(c)].sumSq = 1.5;
            peaks[c] = &peak[std::size_t(c)];
            sums[c] = &sum[std::size_t(c)];
          }
          auto const p = constPointers(x, 0);
          k->levelSums(p.data(), n, len, peaks, sums);
          for (int c = 0; c < n; ++c) {
            ref[std::size_t(c)].add(p[std::size_t(c)], len);
            ASSERT_TRUE(same(peak[std::size_t(c)], ref[std::size_t(c)].peak))
                << where << " " << len;
            ASSERT_TRUE(same(sum[std::size_t(c)], ref[std::size_t(c)].sumSq))
                << where << " " << len;
          }
        }

        std::vector<float> level = x[0], want(static_cast<std::size_t>(len));
        for (float& v : level) v = std::fabs(v);
        for (int i = 0; i < len; ++i) {
          float const l = level[std::size_t(i)];
          want[std::size_t(i)] = l > 0.7f ? 0.7f / l : 1.0f;
        }
        k->limiterTargets(level.data(), len, 0.7f);
        for (int i = 0; i < len; ++i) {
          ASSERT_TRUE(same(level[std::size_t(i)], want[std::size_t(i)])) << where << " " << len;
        }

        std::vector<double> boxSums(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) boxSums[std::size_t(i)] = 72.0 * double(x[1][std::size_t(i)]);
        std::vector<float> g(static_cast<std::size_t>(len)), gWant(static_cast<std::size_t>(len));
        float least = 1.0f;
        for (int i = 0; i < len; ++i) {
          gWant[std::size_t(i)] = float(std::min(boxSums[std::size_t(i)] / 72.0, 1.0));
          least = std::min(least, gWant[std::size_t(i)]);
        }
        float const got = k->limiterGains(boxSums.data(), len, 72.0, g.data(), 1.0f);
        ASSERT_TRUE(same(got, least)) << where << " " << len;
        for (int i = 0; i < len; ++i) {
          ASSERT_TRUE(same(g[std::size_t(i)], gWant[std::size_t(i)])) << where << " " << len;
        }

        std::vector<float> ring = x[1], audio = x[2], ringWant = x[1], audioWant = x[2];
        for (int i = 0; i < len; ++i) {
          audioWant[std::size_t(i)] = ring[std::size_t(i)] * gWant[std::size_t(i)];
          ringWant[std::size_t(i)] = audio[std::size_t(i)];
        }
        k->delayGain(ring.data(), audio.data(), gWant.data(), len);
        ASSERT_EQ(firstDifference({ring, audio}, {ringWant, audioWant}), -1) << where << " " << len;
      }
    }
  }
}

}  // namespace
}  // namespace tarnel::audio
