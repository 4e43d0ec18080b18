// CRC-8 and CRC-32 against the catalogue check values and an independent bitwise computation.
#include <gtest/gtest.h>

#include <cstring>

#include "framerelay/frame_relay.h"
#include "tests/framerelay/core/support.h"

namespace {

const uint8_t* digits() {
  return reinterpret_cast<const uint8_t*>("123456789");
}

TEST(Crc8, MatchesCatalogueAndExamples) {
  // The reference implementation itself: CRC-8/SMBUS check value.
  ASSERT_EQ(frtest::refCrc8(digits(), 9), 0xF4);
  struct Case {
    uint32_t v;
    uint32_t expected;
  } cases[] = {{0, 0}, {1, 0x6B}, {0x123456, 0x8A}, {0xFF123456, 0x8A}, {0xAB000000, 0}};
  for (const Case& c : cases) EXPECT_EQ(fr_crc8(c.v), c.expected) << std::hex << c.v;
}

TEST(Crc8, EqualsReferenceOverThreePayloadBytes) {
  for (uint32_t v = 0; v < 0x1000000; v += 0x3F1) {
    uint8_t b[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
    ASSERT_EQ(fr_crc8(v), frtest::refCrc8(b, 3)) << std::hex << v;
  }
}

TEST(Crc32, MatchesCatalogueAndContinues) {
  EXPECT_EQ(fr_crc32(digits(), 9, 0), 0xCBF43926u);
  EXPECT_EQ(fr_crc32(digits() + 4, 5, fr_crc32(digits(), 4, 0)), 0xCBF43926u);
  EXPECT_EQ(fr_crc32(digits(), 0, 0x1234), 0x1234u);
  EXPECT_EQ(fr_crc32(digits(), -3, 0x1234), 0x1234u);
  EXPECT_EQ(fr_crc32(nullptr, 5, 0x77), 0x77u);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  EXPECT_EQ(fr_crc32(data.data(), int(data.size()), 0), frtest::refCrc32(data.data(), data.size()));
}

}  // namespace
