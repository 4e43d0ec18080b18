#include "audio/engine/dsp/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnel::audio {

namespace {

// Analogue prototype of the K-weighting, so that the filters fit any sample rate.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfBandExponent = 0.4996667741545416;
constexpr double kHighpassHz = 38.13547087602444;
constexpr double kHighpassQ = 0.5003270373238773;
constexpr double kGateAbsolute = -70.0;
constexpr double kBinWidth = 0.02;
constexpr double kOffset = -0.691;

float floorReading(double lufs) {
  return lufs > -120.0 ? float(lufs) : LoudnessMeter::kSilent;
}

void guardState(double& s) {
  if (!std::isfinite(s) || std::fabs(s) < 1e-30) s = 0.0;
}

}  // namespace

void LoudnessMeter::prepare(int channelCount, int rate) {
  channels = std::max(channelCount, 1);
  sampleRate = rate;
  subBlockFrames = rate / 10;
  if (subBlockFrames < 2) subBlockFrames = 1;
  double const fs = rate > 0 ? double(rate) : 48000.0;

  double k = std::tan(std::numbers::pi * kShelfHz / fs);
  double const vh = std::pow(10.0, kShelfGainDb / 20.0);
  double const vb = std::pow(vh, kShelfBandExponent);
  double a0 = 1.0 + k / kShelfQ + k * k;
  shelf = {(vh + vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0,
           (vh - vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
           (1.0 - k / kShelfQ + k * k) / a0};
  k = std::tan(std::numbers::pi * kHighpassHz / fs);
  a0 = 1.0 + k / kHighpassQ + k * k;
  highpass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kHighpassQ + k * k) / a0};

  std::size_t const n = std::size_t(channels);
  weights.assign(n, 1.0);
  if (channels == 6 || channels == 8) {
    weights[3] = 0.0;  // LFE
    for (std::size_t i = 4; i < n; ++i) weights[i] = 1.41;
  }
  filterStates.assign(4 * n, 0.0);
  channelSums.assign(n, 0.0);
  truePeaks.assign(n, TruePeak{});
  TruePeak::kernel(0, 0);  // builds the shared kernel here, not on the block thread

  histogramCounts.assign(kBins, 0);
  histogramEnergy.assign(kBins, 0.0);
  reset();
}

void LoudnessMeter::reset() noexcept {
  std::fill(channelSums.begin(), channelSums.end(), 0.0);
  history.fill(0.0);
  std::fill(histogramCounts.begin(), histogramCounts.end(), 0u);
  std::fill(histogramEnergy.begin(), histogramEnergy.end(), 0.0);
  truePeakSkip = 12;
  subBlockFill = historyPos = historyCount = 0;
  truePeakMax = 0.0;
  momentary.store(kSilent, std::memory_order_relaxed);
  shortTerm.store(kSilent, std::memory_order_relaxed);
  integrated.store(kSilent, std::memory_order_relaxed);
  truePeak.store(kSilent, std::memory_order_relaxed);
}

namespace {

using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

// The K-weighting of up to four channels in the lanes of D (a spare lane runs on silence): the
// same operations in the same order as one channel at a time, so each lane's bits are those of
// the plain loop. states: 4 per channel; sums[c] receives the piece's sum of squares.
template <class D>
void weightLanes(std::array<double, 5> const& shelf, std::array<double, 5> const& highpass,
                 float const* const* x, int lanes, int frames, double* states,
                 double* sums) noexcept {
  constexpr int n = int(sizeof(D) / sizeof(double));
  D p1 = {}, p2 = {}, q1 = {}, q2 = {}, sum = {};
  float const* in[n];
  for (int c = 0; c < n; ++c) {
    if (c < lanes) {
      p1[c] = states[4 * c];
      p2[c] = states[4 * c + 1];
      q1[c] = states[4 * c + 2];
      q2[c] = states[4 * c + 3];
    }
    in[c] = x[c < lanes ? c : 0];
  }
  D const sb0 = D{} + shelf[0], sb1 = D{} + shelf[1], sb2 = D{} + shelf[2];
  D const sa1 = D{} + shelf[3], sa2 = D{} + shelf[4];
  D const hb0 = D{} + highpass[0], hb1 = D{} + highpass[1], hb2 = D{} + highpass[2];
  D const ha1 = D{} + highpass[3], ha2 = D{} + highpass[4];
  for (int j = 0; j < frames; ++j) {
    D v;
    for (int c = 0; c < n; ++c) v[c] = c < lanes ? double(in[c][j]) : 0.0;
    D const y = sb0 * v + p1;
    p1 = sb1 * v - sa1 * y + p2;
    p2 = sb2 * v - sa2 * y;
    D const z = hb0 * y + q1;
    q1 = hb1 * y - ha1 * z + q2;
    q2 = hb2 * y - ha2 * z;
    sum += z * z;
  }
  for (int c = 0; c < lanes; ++c) {
    states[4 * c] = p1[c];
    states[4 * c + 1] = p2[c];
    states[4 * c + 2] = q1[c];
    states[4 * c + 3] = q2[c];
    sums[c] = sum[c];
  }
}

}  // namespace

void LoudnessMeter::add(float const* const* audio, int channelCount, int frames) noexcept {
  if (frames < 1) return;
  int const n = std::min(channels, channelCount);
  constexpr int kMaxLanes = 4;
  int offset = 0;
  while (offset < frames) {
    int const c = std::min(subBlockFrames - subBlockFill, frames - offset);
    int const s = std::min(c, truePeakSkip);
    for (int i = 0; i < n; i += kMaxLanes) {
      int const lanes = std::min(kMaxLanes, n - i);
      float const* x[kMaxLanes];
      for (int k = 0; k < lanes; ++k) x[k] = audio[i + k] + offset;
      double sums[kMaxLanes];
      double* st = filterStates.data() + 4 * std::size_t(i);
      if (lanes > 2) {
        weightLanes<v4d>(shelf, highpass, x, lanes, c, st, sums);
      } else {
        weightLanes<v2d>(shelf, highpass, x, lanes, c, st, sums);
      }
      for (int k = 0; k < lanes; ++k) {
        for (int m = 0; m < 4; ++m) guardState(st[4 * k + m]);
        if (std::isfinite(sums[k])) channelSums[std::size_t(i + k)] += sums[k];
      }
    }
    for (int i = 0; i < n; ++i) {
      float const* x = audio[i] + offset;
      TruePeak& tp = truePeaks[std::size_t(i)];
      if (s > 0) tp.process(x, s);
      if (c > s) truePeakMax = std::max(truePeakMax, double(tp.process(x + s, c - s)));
    }
    truePeakSkip -= s;
    subBlockFill += c;
    offset += c;
    if (subBlockFill >= subBlockFrames) finishSubBlock();
  }
}

float LoudnessMeter::meanLoudness(int blocks) const noexcept {
  double sum = 0.0;
  for (int k = 1; k <= blocks; ++k)
    sum += history[std::size_t((historyPos - k + kHistory) % kHistory)];
  double const mean = blocks > 0 ? sum / blocks : 0.0;
  return mean > 0.0 ? floorReading(10.0 * std::log10(mean) + kOffset) : kSilent;
}

void LoudnessMeter::finishSubBlock() noexcept {
  double z = 0.0;
  for (std::size_t i = 0; i < channelSums.size(); ++i) {
    z += weights[i] * channelSums[i] / subBlockFrames;
    channelSums[i] = 0.0;
  }
  subBlockFill = 0;
  history[std::size_t(historyPos)] = z;
  historyPos = (historyPos + 1) % kHistory;
  historyCount = std::min(historyCount, kHistory) + 1;

  if (historyCount >= 4) {
    // A 400 ms gating block, overlapping the previous one by 75 %.
    double b = 0.0;
    for (int k = 1; k <= 4; ++k) b += history[std::size_t((historyPos - k + kHistory) % kHistory)];
    b /= 4.0;
    if (b > 0.0) {
      double const l = 10.0 * std::log10(b) + kOffset;
      if (l > kGateAbsolute) {
        int const bin = std::clamp(int(std::trunc((l - kGateAbsolute) / kBinWidth)), 0, kBins - 1);
        histogramCounts[std::size_t(bin)] += 1;
        histogramEnergy[std::size_t(bin)] += b;
      }
    }
  }

  momentary.store(meanLoudness(std::min(historyCount, 4)), std::memory_order_relaxed);
  shortTerm.store(meanLoudness(std::min(historyCount, kHistory)), std::memory_order_relaxed);

  std::uint64_t count = 0;
  double energy = 0.0;
  for (int i = 0; i < kBins; ++i) {
    count += histogramCounts[std::size_t(i)];
    energy += histogramEnergy[std::size_t(i)];
  }
  float integratedLufs = kSilent;
  if (count > 0) {
    double const mean = energy / double(count);
    double const gate = mean > 0.0 ? 10.0 * std::log10(mean) + kOffset - 10.0 : -130.0;
    int const first = std::max(0, int(std::ceil((gate - kGateAbsolute) / kBinWidth)));
    if (first <= kBins - 1) {
      std::uint64_t gatedCount = 0;
      double gatedEnergy = 0.0;
      for (int i = first; i < kBins; ++i) {
        gatedCount += histogramCounts[std::size_t(i)];
        gatedEnergy += histogramEnergy[std::size_t(i)];
      }
      if (gatedCount > 0 && gatedEnergy / double(gatedCount) > 0.0) {
        integratedLufs =
            floorReading(10.0 * std::log10(gatedEnergy / double(gatedCount)) + kOffset);
      }
    }
  }
  integrated.store(integratedLufs, std::memory_order_relaxed);
  truePeak.store(truePeakMax > 0.0 ? floorReading(20.0 * std::log10(truePeakMax)) : kSilent,
                 std::memory_order_relaxed);
}

}  // namespace tarnel::audio
