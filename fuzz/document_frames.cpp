// Arbitrary bytes into the audio packet and meter frame decoders; what decodes must encode back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "audio/document/audio_packet.h"
#include "audio/document/meter_frame.h"

using namespace tarnel::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  AudioPacketHeader header;
  std::uint32_t payload = 0;
  if (decodeAudioPacketHeader(bytes, header, payload) == FrameError::none) {
    std::uint8_t again[kAudioPacketHeaderBytes];
    encodeAudioPacketHeader(header, again);
    if (std::memcmp(again, data, kAudioPacketHeaderBytes) != 0) std::abort();
    std::size_t available = (size - kAudioPacketHeaderBytes) / 4;
    std::size_t count = payload / 4 < available ? payload / 4 : available;
    std::vector<float> samples(count);
    decodeSamples(data + kAudioPacketHeaderBytes, count, samples.data());
  }

  MeterFrame frame;
  if (decodeMeterFrame(bytes, frame) == FrameError::none) {
    if (meterFrameBytes(frame) != size) std::abort();
    std::vector<std::uint8_t> again = encodeMeterFrame(frame);
    if (again.size() != size) std::abort();
    // Levels at or below -120 and non-finite levels are floored on the way out, so compare
    // a second round, which must be stable.
    MeterFrame twice;
    if (decodeMeterFrame(again, twice) != FrameError::none) std::abort();
    if (encodeMeterFrame(twice) != again) std::abort();
  }
  return 0;
}
