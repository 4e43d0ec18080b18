/*
 * Serialises one packet by writing header fields at fixed offsets, then the payload behind them.
 * The multi-byte fields pass through putBe, so the layout does not depend on the host's byte
 * order.
 */
#include "capture/video_packet.h"

#include <cstring>

namespace tarnel {
namespace {

// The highest byte goes first: 1920 in two bytes becomes 0x07, 0x80.
void putBe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

std::vector<uint8_t> buildVideoPacket(PacketKind kind, uint32_t sequence, int32_t width,
                                      int32_t height, double timeUs, const uint8_t* payload,
                                      size_t payloadSize) {
  std::vector<uint8_t> packet(kVideoPacketHeaderBytes + payloadSize);
  uint8_t* h = packet.data();
  h[0] = 'T';
  h[1] = 'V';
  h[2] = 1;
  h[3] = static_cast<uint8_t>(kind);
  putBe(h + 4, sequence, 4);
  putBe(h + 8, static_cast<uint32_t>(width) & 0xFFFF, 2);
  putBe(h + 10, static_cast<uint32_t>(height) & 0xFFFF, 2);
  putBe(h + 12, static_cast<uint32_t>(payloadSize), 4);
  uint64_t bits;
  // Copies the double's bit pattern, since putBe shifts integers.
  std::memcpy(&bits, &timeUs, sizeof bits);
  putBe(h + 16, bits, 8);
  if (payloadSize > 0) std::memcpy(h + kVideoPacketHeaderBytes, payload, payloadSize);
  return packet;
}

}  // namespace tarnel
