#pragma once
// Programme loudness after ITU-R BS.1770 / EBU R128: momentary (400 ms), short-term (3 s) and
// gated integrated loudness in LUFS, and the true peak in dBTP. prepare() runs on the control
// thread before any plan uses the meter; add() and reset() on the block thread; the four
// readings may be read from any thread at any time.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/engine/dsp/true_peak.h"

namespace tarnel::audio {

struct LoudnessMeter {
  static constexpr int kHistory = 30;  // sub-blocks of 100 ms: the short-term window
  static constexpr int kBins = 4000;   // 0.02 LU bins from -70 LUFS
  static constexpr float kSilent = -120.0f;

  std::int32_t channels = 1;
  std::int32_t sampleRate = 0;
  std::int32_t subBlockFrames = 1;
  std::array<double, 5> shelf{};     // K-weighting stage 1: b0, b1, b2, a1, a2
  std::array<double, 5> highpass{};  // K-weighting stage 2
  std::vector<double> weights;
  std::vector<double> filterStates;  // 4 per channel: stage 1 s1, s2, stage 2 s1, s2
  std::vector<double> channelSums;
  std::int32_t subBlockFill = 0;
  std::array<double, kHistory> history{};
  std::int32_t historyPos = 0;
  std::int32_t historyCount = 0;
  std::vector<std::uint32_t> histogramCounts;
  std::vector<double> histogramEnergy;
  std::vector<TruePeak> truePeaks;
  double truePeakMax = 0.0;
  std::int32_t truePeakSkip = 12;

  // Published readings (single floats, relaxed).
  std::atomic<float> momentary{kSilent};
  std::atomic<float> shortTerm{kSilent};
  std::atomic<float> integrated{kSilent};
  std::atomic<float> truePeak{kSilent};

  // A meter for one channel at 48000 Hz until prepare() says otherwise.
  LoudnessMeter() { prepare(1, 48000); }
  LoudnessMeter(LoudnessMeter const&) = delete;
  LoudnessMeter& operator=(LoudnessMeter const&) = delete;

  // (Re)initialises everything for max(channelCount, 1) channels at `rate`.
  void prepare(int channelCount, int rate);

  // Feeds a planar block of min(channels, channelCount) channels.
  void add(float const* const* audio, int channelCount, int frames) noexcept;

  // Clears the measurement; the filters' memories run on, so no transient is introduced.
  void reset() noexcept;

 private:
  void finishSubBlock() noexcept;
  float meanLoudness(int blocks) const noexcept;
};

}  // namespace tarnel::audio
