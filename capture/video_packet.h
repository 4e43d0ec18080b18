// The 24-byte big-endian "TV" video packet header and the packet builder used by the
// configuration and frame senders. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

enum class PacketKind : uint8_t { deltaFrame = 0, keyFrame = 1, decoderConfig = 2 };

inline constexpr size_t kVideoPacketHeaderBytes = 24;

// One packet in one buffer: the header (magic "TV", version 1, kind, sequence, the low 16 bits
// of width and height, payload length, time in microseconds) followed by the payload.
std::vector<uint8_t> buildVideoPacket(PacketKind kind, uint32_t sequence, int32_t width,
                                      int32_t height, double timeUs, const uint8_t* payload,
                                      size_t payloadSize);

}  // namespace tarnel
