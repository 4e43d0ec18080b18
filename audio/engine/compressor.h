#pragma once
// Feed-forward compressor with a soft knee and an optional key input, shared by the channel
// processor and the program strip. Configs are made on the control thread; process() runs on
// the block thread.

#include <cmath>
#include <cstdint>

namespace tarnel::audio {

// Linear gain of a dB value for the per-sample paths of the dynamics: 10^(db/20) through exp,
// which costs about half of pow.
inline double dynamicsGain(double db) noexcept {
  return std::exp(db * 0.11512925464970229);
}

struct CompressorSettings;

struct CompressorConfig {
  bool enabled = false;
  float thresholdDb = -18.0f;  // -100 .. 0
  float ratio = 3.0f;          // 1 .. 100
  float kneeDb = 6.0f;         // full knee width, 0 .. 40
  float makeupDb = 0.0f;       // -24 .. 36
  double attackCoef = 0.0;     // 0 when the attack is 0 ms
  double releaseCoef = 0.0;

  // The clamped config of a strip's compressor block (its key is resolved elsewhere).
  static CompressorConfig make(CompressorSettings const& settings, int sampleRate);
};

// The static curve: gain change in dB (0 or negative) for a level `over` dB above the threshold.
float compressorCurve(CompressorConfig const& config, float overDb) noexcept;

struct Compressor {
  double envelopeDb = 0.0;  // the smoothed gain change in dB, 0 or negative

  // In place over `channelCount` channels; `key` is null or `frames` detector levels. Returns
  // the largest gain reduction of the block in positive dB.
  float process(CompressorConfig const& config, float* const* channels, int channelCount,
                int frames, float const* key) noexcept;
};

}  // namespace tarnel::audio
