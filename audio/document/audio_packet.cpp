#include "audio/document/audio_packet.h"

#include <limits>

#include "audio/document/little_endian.h"

namespace tarnel::audio {

std::uint64_t audioPacketPayloadBytes(const AudioPacketHeader& header) {
  if (header.flags & AudioPacketHeader::silent) return 0;
  return std::uint64_t{header.channels} * header.frames * 4;
}

int encodeAudioPacketHeader(const AudioPacketHeader& header, std::uint8_t* out) {
  std::uint64_t payload = audioPacketPayloadBytes(header);
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  out[0] = 'T';
  out[1] = 'A';
  out[2] = 1;
  out[3] = header.flags;
  le::put32(out + 4, header.sequence);
  le::put32(out + 8, header.sampleRate);
  le::put16(out + 12, header.channels);
  le::put16(out + 14, header.frames);
  le::putDouble(out + 16, header.timeMs);
  le::put32(out + 24, header.streamId);
  le::put32(out + 28, static_cast<std::uint32_t>(payload > kMax32 ? kMax32 : payload));
  return static_cast<int>(kAudioPacketHeaderBytes);
}

FrameError decodeAudioPacketHeader(std::span<const std::uint8_t> bytes, AudioPacketHeader& header,
                                   std::uint32_t& payloadBytes) {
  if (bytes.size() < kAudioPacketHeaderBytes) return FrameError::truncated;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 'T' || p[1] != 'A') return FrameError::bad_magic;
  if (p[2] != 1) return FrameError::bad_version;
  AudioPacketHeader h;
  h.flags = p[3];
  h.sequence = le::get32(p + 4);
  h.sampleRate = le::get32(p + 8);
  h.channels = le::get16(p + 12);
  h.frames = le::get16(p + 14);
  h.timeMs = le::getDouble(p + 16);
  h.streamId = le::get32(p + 24);
  std::uint32_t size = le::get32(p + 28);
  if (size != audioPacketPayloadBytes(h)) return FrameError::bad_size;
  header = h;
  payloadBytes = size;
  return FrameError::none;
}

void encodeSamples(const float* samples, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) le::putFloat(out + 4 * i, samples[i]);
}

void decodeSamples(const std::uint8_t* bytes, std::size_t count, float* samples) {
  for (std::size_t i = 0; i < count; ++i) samples[i] = le::getFloat(bytes + 4 * i);
}

}  // namespace tarnel::audio
