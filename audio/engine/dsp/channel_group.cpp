#include "audio/engine/dsp/channel_group.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "audio/engine/dsp/lane_target.h"

namespace tarnel::audio {

namespace {

constexpr int kMaxStages = ChannelProcConfig::kMaxEqBands + 2;
constexpr int kChunk = kDynamicsChunk;

// What the lane kernels work on. A group narrower than its vectors fills the spare lanes with
// padding: lane 0's config and audio row (a padding filter lane writes that row back unchanged,
// before lane 0 stores), identity filters and states of their own.
struct CascadeJob {
  int lanes = 0;   // audio channels, 2 to kGroupChannels
  int stages = 0;  // the most stages of any lane; lanes with fewer run identities
  BiquadCoeffs const* coeffs[kMaxStages][kGroupChannels] = {};
  BiquadState* states[kMaxStages][kGroupChannels] = {};
  float* audio[kGroupChannels] = {};
};

struct GateJob {
  int lanes = 0;  // strips
  GateConfig const* config[kGroupLanes] = {};
  Gate* state[kGroupLanes] = {};
  float const* level[kGroupLanes] = {};
  double* db[kGroupLanes] = {};
  bool* atRange[kGroupLanes] = {};
  bool moved[kGroupLanes] = {};
  float reduction[kGroupLanes] = {};
};

struct CompressorJob {
  int lanes = 0;  // strips
  CompressorConfig const* config[kGroupLanes] = {};
  Compressor* state[kGroupLanes] = {};
  float const* gr[kGroupLanes] = {};
  double* total[kGroupLanes] = {};
  bool moved[kGroupLanes] = {};
  float reduction[kGroupLanes] = {};
};

struct DeesserSplitJob {
  int lanes = 0;  // audio channels
  DeesserConfig const* config[kGroupChannels] = {};
  BiquadState* lowState[kGroupChannels] = {};
  BiquadState* detectState[kGroupChannels] = {};
  float const* audio[kGroupChannels] = {};
  float* low[kGroupChannels] = {};
  double* magnitude[kGroupChannels] = {};
};

struct DeesserJob {
  int lanes = 0;  // strips
  DeesserConfig const* config[kGroupLanes] = {};
  Deesser* state[kGroupLanes] = {};
  double thresholdLevel[kGroupLanes] = {};
  double const* peak[kGroupLanes] = {};
  double* db[kGroupLanes] = {};
  bool moved[kGroupLanes] = {};
  float reduction[kGroupLanes] = {};
};

struct LaneKernels {
  void (*cascade)(CascadeJob const&, int frames) noexcept;
  void (*gate)(GateJob&, int len) noexcept;
  void (*compressor)(CompressorJob&, int len) noexcept;
  void (*deesserSplit)(DeesserSplitJob&, int len) noexcept;
  void (*deesser)(DeesserJob&, int len) noexcept;
  void (*gains)(double const* db, float* gains, int n) noexcept;  // dynamicsGains
  void (*curveRow)(CompressorConfig const&, float quiet, float* level, float* gr,
                   int len) noexcept;  // dsp::compressorCurveRow
};

}  // namespace

namespace lanes_baseline {
namespace {
#define TARNEL_LANES_FMA 0
#include "audio/engine/dsp/channel_group_kernels.inc"
#undef TARNEL_LANES_FMA
}  // namespace
}  // namespace lanes_baseline

#if TARNEL_LANES_X86
TARNEL_AVX2_FMA_BEGIN
namespace lanes_avx2 {
namespace {
#define TARNEL_LANES_FMA 1
#include "audio/engine/dsp/channel_group_kernels.inc"
#undef TARNEL_LANES_FMA
}  // namespace
}  // namespace lanes_avx2
TARNEL_AVX2_FMA_END
#endif

namespace {

bool avx2FmaPresent() noexcept {
#if TARNEL_LANES_X86 && defined(__GNUC__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

LaneKernels const& kernelsFor(LaneIsa isa) noexcept {
#if TARNEL_LANES_X86
  if (isa == LaneIsa::avx2Fma && avx2FmaPresent()) return lanes_avx2::kernels;
#else
  (void)isa;
#endif
  return lanes_baseline::kernels;
}

double dbToLinear(double db) {
  return std::pow(10.0, db / 20.0);
}

BiquadCoeffs const kIdentity{};

// One strip of the group as process() sees it.
struct Member {
  ChannelProcConfig const* config = nullptr;
  ChannelProcessor* p = nullptr;
  float* const* audio = nullptr;
  int n = 0;
  float const* key = nullptr;
  ChannelProcResult* result = nullptr;
};

void groupGate(LaneKernels const& k, Member* m, int count, int frames) noexcept {
  int on[kGroupLanes];
  int lanes = 0;
  for (int s = 0; s < count; ++s) {
    GateConfig const& g = m[s].config->gate;
    if (!g.enabled) {
      m[s].p->gate = Gate{};
      continue;
    }
    on[lanes++] = s;
  }
  if (lanes == 1) {
    Member& x = m[on[0]];
    GateResult const r = x.p->gate.process(x.config->gate, x.audio, x.n, frames);
    x.result->gateReductionDb = r.reductionDb;
    x.result->gateClosed = r.closed;
    return;
  }
  if (lanes == 0) return;
  float level[kGroupLanes][kChunk] = {};
  double db[kGroupLanes][kChunk];
  bool atRange[kGroupLanes][kChunk];
  float gain[kChunk];
  Gate pad[kGroupLanes];
  GateJob job;
  job.lanes = lanes;
  for (int j = 0; j < kGroupLanes; ++j) {
    Member& x = m[on[j < lanes ? j : 0]];
    job.config[j] = &x.config->gate;
    if (j < lanes) {
      Gate& g = x.p->gate;
      if (g.fresh) {
        g.holdLeft = x.config->gate.holdSamples;
        g.fresh = false;
      }
      job.state[j] = &g;
    } else {
      pad[j] = x.p->gate;
      job.state[j] = &pad[j];
    }
    job.level[j] = level[j];
    job.db[j] = db[j];
    job.atRange[j] = atRange[j];
  }
  for (int at = 0; at < frames; at += kChunk) {
    int const len = std::min(kChunk, frames - at);
    for (int j = 0; j < lanes; ++j) {
      Member& x = m[on[j]];
      dsp::peakLevels(x.audio, x.n, at, len, level[j]);
    }
    k.gate(job, len);
    for (int j = 0; j < lanes; ++j) {
      if (!job.moved[j]) continue;
      Member& x = m[on[j]];
      k.gains(db[j], gain, len);
      float const rangeGain = x.config->gate.rangeGain;
      for (int i = 0; i < len; ++i) {
        gain[i] = atRange[j][i] && db[j][i] != 0.0 ? rangeGain : gain[i];
      }
      dsp::applyGains(x.audio, x.n, at, len, gain);
    }
  }
  for (int j = 0; j < lanes; ++j) {
    Member& x = m[on[j]];
    Gate& g = x.p->gate;
    if (!std::isfinite(g.envelope)) g.envelope = 0.0;
    if (!std::isfinite(g.gainDb)) g.gainDb = 0.0;
    x.result->gateReductionDb = job.reduction[j];
    x.result->gateClosed = !g.open;
  }
}

// The strip's filter stages as ChannelProcessor::process runs them; absent filters rest.
int stagesOf(Member& x, BiquadCoeffs const** coeffs, BiquadState** states) noexcept {
  ChannelProcessor& p = *x.p;
  int stages = 0;
  if (x.config->highpass.isIdentity()) {
    std::fill(p.highpassStates.begin(), p.highpassStates.end(), BiquadState{});
  } else {
    coeffs[stages] = &x.config->highpass;
    states[stages++] = p.highpassStates.data();
  }
  if (x.config->lowpass.isIdentity()) {
    std::fill(p.lowpassStates.begin(), p.lowpassStates.end(), BiquadState{});
  } else {
    coeffs[stages] = &x.config->lowpass;
    states[stages++] = p.lowpassStates.data();
  }
  std::size_t const bands =
      std::min<std::size_t>(x.config->eq.size(), ChannelProcConfig::kMaxEqBands);
  for (std::size_t b = 0; b < bands; ++b) {
    coeffs[stages] = &x.config->eq[b];
    states[stages++] = p.eqStates.data() + b * std::size_t(p.channels);
  }
  return stages;
}

void groupCascade(LaneKernels const& k, Member* m, int count, int frames) noexcept {
  BiquadCoeffs const* coeffs[kGroupLanes][kMaxStages];
  BiquadState* states[kGroupLanes][kMaxStages];
  int stages[kGroupLanes];
  int filtered = 0;
  int lanes = 0;
  int most = 0;
  for (int s = 0; s < count; ++s) {
    stages[s] = stagesOf(m[s], coeffs[s], states[s]);
    if (stages[s] == 0 || m[s].n == 0) continue;
    ++filtered;
    lanes += m[s].n;
    most = std::max(most, stages[s]);
  }
  if (filtered == 0) return;
  if (filtered == 1) {
    for (int s = 0; s < count; ++s) {
      if (stages[s] == 0 || m[s].n == 0) continue;
      runBiquadCascade(coeffs[s], states[s], stages[s], m[s].audio, m[s].n, frames);
    }
    return;
  }
  BiquadState spare[kMaxStages][kGroupChannels] = {};
  CascadeJob job;
  job.lanes = lanes;
  job.stages = most;
  int j = 0;
  for (int s = 0; s < count; ++s) {
    if (stages[s] == 0 || m[s].n == 0) continue;
    for (int c = 0; c < m[s].n; ++c, ++j) {
      job.audio[j] = m[s].audio[c];
      for (int t = 0; t < most; ++t) {
        bool const real = t < stages[s];
        job.coeffs[t][j] = real ? coeffs[s][t] : &kIdentity;
        job.states[t][j] = real ? states[s][t] + c : &spare[t][j];
      }
    }
  }
  for (; j < kGroupChannels; ++j) {
    job.audio[j] = job.audio[0];
    for (int t = 0; t < most; ++t) {
      job.coeffs[t][j] = &kIdentity;
      job.states[t][j] = &spare[t][j];
    }
  }
  k.cascade(job, frames);
  for (int s = 0; s < count; ++s) {
    if (m[s].n == 0) continue;
    for (int t = 0; t < stages[s]; ++t) {
      for (int c = 0; c < m[s].n; ++c) states[s][t][c].guard();
    }
  }
}

void groupCompressor(LaneKernels const& k, Member* m, int count, int frames) noexcept {
  int on[kGroupLanes];
  int lanes = 0;
  for (int s = 0; s < count; ++s) {
    if (!m[s].config->compressor.enabled) {
      m[s].p->compressor.envelopeDb = 0.0;
      continue;
    }
    on[lanes++] = s;
  }
  if (lanes == 1) {
    Member& x = m[on[0]];
    x.result->compressorReductionDb =
        x.p->compressor.process(x.config->compressor, x.audio, x.n, frames, x.key);
    return;
  }
  if (lanes == 0) return;
  float level[kChunk];
  float gr[kGroupLanes][kChunk] = {};
  double total[kGroupLanes][kChunk];
  float gain[kChunk];
  float quiet[kGroupLanes];
  Compressor pad[kGroupLanes];
  CompressorJob job;
  job.lanes = lanes;
  for (int j = 0; j < kGroupLanes; ++j) {
    Member& x = m[on[j < lanes ? j : 0]];
    job.config[j] = &x.config->compressor;
    job.state[j] = j < lanes ? &x.p->compressor : &pad[j];
    job.gr[j] = gr[j];
    job.total[j] = total[j];
    if (j < lanes) quiet[j] = dsp::compressorQuietLevel(x.config->compressor);
  }
  for (int at = 0; at < frames; at += kChunk) {
    int const len = std::min(kChunk, frames - at);
    for (int j = 0; j < lanes; ++j) {
      Member& x = m[on[j]];
      if (x.key != nullptr) {
        std::copy(x.key + at, x.key + at + len, level);
      } else {
        dsp::peakLevels(x.audio, x.n, at, len, level);
      }
      k.curveRow(x.config->compressor, quiet[j], level, gr[j], len);
    }
    k.compressor(job, len);
    for (int j = 0; j < lanes; ++j) {
      if (!job.moved[j]) continue;
      Member& x = m[on[j]];
      k.gains(total[j], gain, len);
      dsp::applyGains(x.audio, x.n, at, len, gain);
    }
  }
  for (int j = 0; j < lanes; ++j) {
    Member& x = m[on[j]];
    Compressor& c = x.p->compressor;
    if (!std::isfinite(c.envelopeDb)) c.envelopeDb = 0.0;
    x.result->compressorReductionDb = frames > 0 ? job.reduction[j] : 0.0f;
  }
}

void resetDeesser(Deesser& d) noexcept {
  d.envelope = 0.0;
  d.gainDb = 0.0;
  std::fill(d.lowStates.begin(), d.lowStates.end(), BiquadState{});
  std::fill(d.detectStates.begin(), d.detectStates.end(), BiquadState{});
}

void groupDeesser(LaneKernels const& k, Member* m, int count, int frames, float* scratch) noexcept {
  int on[kGroupLanes];
  int lanes = 0;
  int channels = 0;
  for (int s = 0; s < count; ++s) {
    if (!m[s].config->deesser.enabled) {
      resetDeesser(m[s].p->deesser);
      continue;
    }
    on[lanes++] = s;
    channels += std::min(m[s].n, int(m[s].p->deesser.lowStates.size()));
  }
  if (lanes == 1) {
    Member& x = m[on[0]];
    x.result->deesserReductionDb =
        x.p->deesser.process(x.config->deesser, x.audio, x.n, frames, scratch);
    return;
  }
  if (lanes == 0) return;
  std::size_t const blockLen = std::size_t(frames);
  // Per channel lane: its strip and channel; the low band of lane j lives in scratch row j.
  int stripOf[kGroupChannels];
  int channelOf[kGroupChannels];
  double magnitude[kGroupChannels][kChunk];
  double peak[kGroupLanes][kChunk] = {};
  double db[kGroupLanes][kChunk];
  float padLow[kChunk];
  float w[kChunk];
  BiquadState spareLow[kGroupChannels] = {};
  BiquadState spareDetect[kGroupChannels] = {};
  Deesser pad[kGroupLanes];
  DeesserSplitJob split;
  split.lanes = channels;
  int c = 0;
  for (int j = 0; j < lanes; ++j) {
    Member& x = m[on[j]];
    int const n = std::min(x.n, int(x.p->deesser.lowStates.size()));
    for (int ch = 0; ch < n; ++ch, ++c) {
      stripOf[c] = j;
      channelOf[c] = ch;
      split.config[c] = &x.config->deesser;
      split.lowState[c] = &x.p->deesser.lowStates[std::size_t(ch)];
      split.detectState[c] = &x.p->deesser.detectStates[std::size_t(ch)];
      split.magnitude[c] = magnitude[c];
    }
  }
  for (int j = c; j < kGroupChannels; ++j) {
    split.config[j] = split.config[0];
    split.lowState[j] = &spareLow[j];
    split.detectState[j] = &spareDetect[j];
    split.magnitude[j] = magnitude[j];
    split.low[j] = padLow;
  }
  DeesserJob job;
  job.lanes = lanes;
  for (int j = 0; j < kGroupLanes; ++j) {
    Member& x = m[on[j < lanes ? j : 0]];
    job.config[j] = &x.config->deesser;
    if (j < lanes) {
      job.state[j] = &x.p->deesser;
    } else {
      pad[j].envelope = x.p->deesser.envelope;
      pad[j].gainDb = x.p->deesser.gainDb;
      job.state[j] = &pad[j];
    }
    job.thresholdLevel[j] = dbToLinear(x.config->deesser.thresholdDb) * (1.0 - 1e-9);
    job.peak[j] = peak[j];
    job.db[j] = db[j];
  }
  for (int at = 0; at < frames; at += kChunk) {
    int const len = std::min(kChunk, frames - at);
    for (int j = 0; j < c; ++j) {
      split.audio[j] = m[on[stripOf[j]]].audio[channelOf[j]] + at;
      split.low[j] = scratch + std::size_t(j) * blockLen + std::size_t(at);
    }
    for (int j = c; j < kGroupChannels; ++j) split.audio[j] = split.audio[0];
    k.deesserSplit(split, len);
    for (int j = 0; j < lanes; ++j) std::fill(peak[j], peak[j] + len, 0.0);
    for (int j = 0; j < c; ++j) {
      double* p = peak[stripOf[j]];
      double const* mag = magnitude[j];
      for (int i = 0; i < len; ++i) p[i] = p[i] < mag[i] ? mag[i] : p[i];
    }
    k.deesser(job, len);
    // Only the part above the low band is attenuated.
    for (int j = 0; j < c; ++j) {
      int const s = stripOf[j];
      if (!job.moved[s]) continue;
      if (j == 0 || stripOf[j - 1] != s) k.gains(db[s], w, len);
      float* x = m[on[s]].audio[channelOf[j]] + at;
      float const* low = scratch + std::size_t(j) * blockLen + std::size_t(at);
      double const* d = db[s];
      for (int i = 0; i < len; ++i) {
        if (d[i] != 0.0) x[i] = (x[i] - low[i]) * w[i] + low[i];
      }
    }
  }
  for (int j = 0; j < lanes; ++j) {
    Member& x = m[on[j]];
    Deesser& d = x.p->deesser;
    if (!std::isfinite(d.envelope)) d.envelope = 0.0;
    if (!std::isfinite(d.gainDb)) d.gainDb = 0.0;
    for (BiquadState& st : d.lowStates) st.guard();
    for (BiquadState& st : d.detectStates) st.guard();
    x.result->deesserReductionDb = job.reduction[j];
  }
}

std::atomic<int> chosenIsa{-1};

}  // namespace

bool laneIsaSupported(LaneIsa isa) noexcept {
  return isa == LaneIsa::baseline || avx2FmaPresent();
}

LaneIsa bestLaneIsa() noexcept {
  int isa = chosenIsa.load(std::memory_order_relaxed);
  if (isa < 0) {
    isa = int(avx2FmaPresent() ? LaneIsa::avx2Fma : LaneIsa::baseline);
    chosenIsa.store(isa, std::memory_order_relaxed);
  }
  return LaneIsa(isa);
}

void processStripGroup(StripLane* lanes, int count, int frames, float* scratch) noexcept {
  processStripGroup(lanes, count, frames, scratch, bestLaneIsa());
}

void processStripGroup(StripLane* lanes, int count, int frames, float* scratch,
                       LaneIsa isa) noexcept {
  count = std::clamp(count, 0, kGroupLanes);
  frames = std::max(frames, 0);
  if (count == 1) {
    StripLane& x = lanes[0];
    x.result = x.processor->process(*x.config, x.audio, x.channelCount, frames, x.key, scratch);
    return;
  }
  LaneKernels const& k = kernelsFor(isa);
  Member m[kGroupLanes];
  int total = 0;
  bool empty = false;
  for (int s = 0; s < count; ++s) {
    StripLane& x = lanes[s];
    x.result = ChannelProcResult{};
    int const n = std::clamp(x.channelCount, 0, x.processor->channels);
    m[s] = Member{x.config, x.processor, x.audio, n, x.key, &x.result};
    total += n;
    empty = empty || n == 0;
  }
  if (total > kGroupChannels || empty) {
    // Not a group the lanes can hold (or with a strip of no channels): one strip after another.
    for (int s = 0; s < count; ++s) {
      StripLane& x = lanes[s];
      x.result = x.processor->process(*x.config, x.audio, x.channelCount, frames, x.key, scratch);
    }
    return;
  }
  groupGate(k, m, count, frames);
  groupCascade(k, m, count, frames);
  groupCompressor(k, m, count, frames);
  groupDeesser(k, m, count, frames, scratch);
  for (int s = 0; s < count; ++s) {
    lanes[s].result.gateClosed = lanes[s].config->gate.enabled && lanes[s].result.gateClosed;
  }
}

}  // namespace tarnel::audio
