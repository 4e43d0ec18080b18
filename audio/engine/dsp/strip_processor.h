#pragma once
// The program strip of a mix: trim and channel matrix, high-pass, low-pass, EQ, compressor,
// delay, two per-sample gain rows and the always-on look-ahead limiter. StripConfig::program
// and StripProcessor::prepare run on the control thread; process() on the block thread.

#include <cstdint>
#include <vector>

#include "audio/engine/dsp/biquad.h"
#include "audio/engine/dsp/compressor.h"
#include "audio/engine/dsp/delay_line.h"
#include "audio/engine/dsp/limiter.h"

namespace tarnel::audio {

struct ProgramSettings;

struct StripConfig {
  std::int32_t channels = 0;
  float trimGain = 1.0f;
  std::vector<float> matrix;  // channels x channels, row = output; empty when nothing applies
  BiquadCoeffs highpass;
  BiquadCoeffs lowpass;
  std::vector<BiquadCoeffs> eq;  // one per document band, the identity for one that does nothing
  CompressorConfig compressor;
  std::int32_t delaySamples = 0;
  float ceiling = 1.0f;  // limiter ceiling, linear
  double limiterReleaseCoef = 0.0;

  static StripConfig program(ProgramSettings const& settings, int channels, int sampleRate);
};

struct StripResult {
  float compressorReductionDb = 0.0f;
  float limiterReductionDb = 0.0f;
};

struct StripProcessor {
  static constexpr int kEqBands = 32;

  std::int32_t channels = 0;
  std::int32_t sampleRate = 0;
  std::vector<BiquadState> highpassStates;
  std::vector<BiquadState> lowpassStates;
  std::vector<BiquadState> eqStates;  // band-major: band b of channel c at b * channels + c
  std::int32_t eqBands = kEqBands;
  Compressor compressor;
  Limiter limiter;
  DelayLine delay;

  // Sizes and resets everything except the compressor; the delay holds up to maxDelaySamples.
  void prepare(int channelCount, int rate, int maxDelaySamples);

  // In place over min(config.channels, channels) channels. gainRowA and gainRowB hold one gain
  // per frame; scratch holds channels x frames floats.
  StripResult process(StripConfig const& config, float* const* audio, int frames,
                      float const* gainRowA, float const* gainRowB, float* scratch) noexcept;
};

}  // namespace tarnel::audio
