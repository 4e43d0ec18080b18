// The two checksums of the interface: CRC-8/SMBUS over a 24-bit payload and the standard
// reflected CRC-32. Pure functions, any thread.
#include <array>
#include <cstdint>

#include "framerelay/frame_relay.h"

namespace {

constexpr std::array<uint32_t, 256> makeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = makeCrc32Table();

}  // namespace

extern "C" {

FR_API uint32_t fr_crc8(uint32_t v) {
  uint32_t crc = 0;
  for (int b = 0; b < 3; ++b) {
    crc ^= (v >> (8 * b)) & 0xFF;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
  }
  return crc;
}

FR_API uint32_t fr_crc32(const uint8_t* data, int len, uint32_t crc) {
  if (len <= 0 || data == nullptr) return crc;
  uint32_t c = ~crc;
  for (int i = 0; i < len; ++i) c = kCrc32Table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // extern "C"
