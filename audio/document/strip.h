#pragma once
// Processing settings of one channel, aux bus, mix Program or profile bus, as the document
// gives them: plain values with their defaults; the engine turns them into coefficients.
// Built on the server thread by the document parser, read-only afterwards from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::audio {

struct GateSettings {
  double thresholdDb = -50.0;  // -120 .. 0
  double rangeDb = -80.0;      // -120 .. 0
  double attackMs = 1.0;       // 0 .. 1000
  double holdMs = 50.0;        // 0 .. 5000
  double releaseMs = 150.0;    // 0 .. 10000

  bool operator==(GateSettings const&) const = default;
};

struct EqBand {
  // Values of `type`.
  static constexpr std::int32_t peak = 0;
  static constexpr std::int32_t lowShelf = 1;
  static constexpr std::int32_t highShelf = 2;
  static constexpr std::int32_t notch = 3;

  std::int32_t type = peak;
  double frequency = 1000.0;  // Hz, 10 .. 24000
  double gainDb = 0.0;        // -48 .. 48
  double q = 0.707;           // 0.05 .. 40

  bool operator==(EqBand const&) const = default;
};

struct CompressorSettings {
  double thresholdDb = -18.0;  // -120 .. 0
  double ratio = 3.0;          // 1 .. 100
  double kneeDb = 6.0;         // 0 .. 48
  double attackMs = 10.0;      // 0 .. 1000
  double releaseMs = 120.0;    // 0 .. 10000
  double makeupDb = 0.0;       // -24 .. 48
  // Id of the signal that keys the compressor instead of its own input; the compiler
  // decides what it names.
  std::optional<std::string> sidechain;

  bool operator==(CompressorSettings const&) const = default;
};

struct DeesserSettings {
  double frequency = 6500.0;   // Hz, 1000 .. 20000
  double thresholdDb = -30.0;  // -120 .. 0

  bool operator==(DeesserSettings const&) const = default;
};

struct LimiterSettings {
  double ceilingDb = -1.0;  // -60 .. 0

  bool operator==(LimiterSettings const&) const = default;
};

// A plug-in carried through the document; never processed.
struct PluginSlot {
  std::string id;
  std::string path;
  bool bypass = false;
  std::string state;

  bool operator==(PluginSlot const&) const = default;
};

// A default strip changes nothing.
struct Strip {
  static constexpr std::size_t maxInvert = 64;
  static constexpr std::size_t maxEqBands = 32;

  double trimDb = 0.0;       // -120 .. 24
  std::vector<bool> invert;  // polarity per channel, at most 64 entries
  std::optional<GateSettings> gate;
  std::optional<double> highpassHz;  // 10 .. 20000
  std::optional<double> lowpassHz;   // 10 .. 24000
  std::vector<EqBand> eq;            // at most 32 bands
  std::optional<CompressorSettings> compressor;
  std::optional<DeesserSettings> deesser;
  std::optional<LimiterSettings> limiter;
  std::vector<PluginSlot> plugins;

  bool operator==(Strip const&) const = default;
};

}  // namespace tarnel::audio
