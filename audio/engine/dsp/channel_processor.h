#pragma once
// The processing of one channel or aux-bus strip: gate, high-pass, low-pass, up to 32 EQ bands,
// compressor with an optional key and a split-band de-esser. ChannelProcConfig::make and
// ChannelProcessor::prepare run on the control thread; every process() on the block thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/engine/dsp/biquad.h"
#include "audio/engine/dsp/compressor.h"

namespace tarnel::audio {

struct Strip;

// Shared with the program strip: the strip's high-pass (designed at most at 0.4995 fs) and
// low-pass (the identity at or above it); the identity when absent.
BiquadCoeffs highpassFor(std::optional<double> hz, double sampleRate);
BiquadCoeffs lowpassFor(std::optional<double> hz, double sampleRate);

struct GateConfig {
  bool enabled = false;
  double openLevel = 0.0;
  double closeLevel = 0.0;   // 4 dB below the open level
  double rangeDb = -80.0;    // attenuation when closed, -120 .. 0
  float rangeGain = 1e-4f;   // 10^(rangeDb/20), exactly 0 at -120 dB
  double attackCoef = 0.0;   // while the gain rises
  double releaseCoef = 0.0;  // while the gain falls or holds
  std::int32_t holdSamples = 0;
  double detectorCoef = 0.0;
};

struct DeesserConfig {
  bool enabled = false;
  BiquadCoeffs low;     // low-pass at the frequency: the band left alone
  BiquadCoeffs detect;  // high-pass at the frequency: the band detected
  double thresholdDb = -30.0;
  double detectAttackCoef = 0.0;
  double detectReleaseCoef = 0.0;
  double gainAttackCoef = 0.0;
  double gainReleaseCoef = 0.0;
};

struct ChannelProcConfig {
  static constexpr int kMaxEqBands = 32;

  GateConfig gate;
  BiquadCoeffs highpass;
  BiquadCoeffs lowpass;
  std::vector<BiquadCoeffs> eq;  // only the bands that do something, in document order
  CompressorConfig compressor;
  DeesserConfig deesser;
  bool active = false;  // any stage does something

  static ChannelProcConfig make(Strip const& strip, int sampleRate);
};

struct GateResult {
  float reductionDb = 0.0f;
  bool closed = false;
};

struct Gate {
  double envelope = 0.0;
  double gainDb = 0.0;
  std::int32_t holdLeft = 0;
  bool open = true;
  bool fresh = true;

  GateResult process(GateConfig const& config, float* const* channels, int channelCount,
                     int frames) noexcept;
};

struct Deesser {
  std::vector<BiquadState> lowStates;     // one per channel
  std::vector<BiquadState> detectStates;  // one per channel
  double envelope = 0.0;
  double gainDb = 0.0;

  // `scratch` holds channelCount x frames floats.
  float process(DeesserConfig const& config, float* const* channels, int channelCount, int frames,
                float* scratch) noexcept;
};

struct ChannelProcResult {
  float gateReductionDb = 0.0f;
  float compressorReductionDb = 0.0f;
  float deesserReductionDb = 0.0f;
  bool gateClosed = false;
};

struct ChannelProcessor {
  ChannelProcessor() { prepare(1); }
  explicit ChannelProcessor(int channelCount) { prepare(channelCount); }

  // Sizes every state for max(1, channelCount) channels, all at rest.
  void prepare(int channelCount);

  // In place over min(channelCount, channels) channels. `key` is null or `frames` detector
  // levels for the compressor; `scratch` holds channels x frames floats.
  ChannelProcResult process(ChannelProcConfig const& config, float* const* audio, int channelCount,
                            int frames, float const* key, float* scratch) noexcept;

  std::int32_t channels = 1;
  Gate gate;
  std::vector<BiquadState> highpassStates;
  std::vector<BiquadState> lowpassStates;
  std::vector<BiquadState> eqStates;  // band-major: band b of channel c at b * channels + c
  Compressor compressor;
  Deesser deesser;
};

}  // namespace tarnel::audio
