// Audio packets: the 32-byte little-endian "TA" header that precedes interleaved 32-bit float
// samples on stream connections, with its encoder, its checking decoder and sample conversion.
// Pure functions; the engine server calls them on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/document/frame_error.h"

namespace tarnel::audio {

struct AudioPacketHeader {
  // Bits of `flags`.
  static constexpr std::uint8_t discontinuity = 1;  // the stream broke before this packet
  static constexpr std::uint8_t silent = 2;         // `frames` frames of silence, no samples
  static constexpr std::uint8_t end = 4;            // last packet of the stream

  std::uint8_t flags = 0;
  std::uint32_t sequence = 0;    // sender's running packet count
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t channels = 0;
  std::uint16_t frames = 0;
  double timeMs = 0;  // host time of the first frame, ms on the engine's clock
  std::uint32_t streamId = 0;

  bool operator==(const AudioPacketHeader&) const = default;
};

inline constexpr std::size_t kAudioPacketHeaderBytes = 32;

// The payload size the header implies: channels x frames x 4, or 0 when silent. Computed in 64
// bits; it can exceed what the 32-bit size field holds only past the format's limits.
std::uint64_t audioPacketPayloadBytes(const AudioPacketHeader& header);

// Writes the 32 header bytes at out (room for 32 bytes) and returns 32. The payload is the
// caller's. A payload size beyond 32 bits is written as 0xFFFFFFFF so that no receiver takes the
// packet for a smaller one.
int encodeAudioPacketHeader(const AudioPacketHeader& header, std::uint8_t* out);

// Reads and checks a header from the first 32 bytes: magic, version, and a payload size equal
// to the one the header implies. The payload itself need not be present.
FrameError decodeAudioPacketHeader(std::span<const std::uint8_t> bytes, AudioPacketHeader& header,
                                   std::uint32_t& payloadBytes);

// Interleaved samples to and from their little-endian binary32 bytes (4 x count bytes).
void encodeSamples(const float* samples, std::size_t count, std::uint8_t* out);
void decodeSamples(const std::uint8_t* bytes, std::size_t count, float* samples);

}  // namespace tarnel::audio
