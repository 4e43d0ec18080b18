#include "capture/platform/nal_units.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
  const Bytes stream = {0,    0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB,
                        0x00, 0, 0, 0, 1,    0x65, 0, 0, 3, 1,    0xCC};
  const auto units = splitAnnexB(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (Bytes{0x67, 0xAA}));
  EXPECT_EQ(units[1], (Bytes{0x68, 0xBB}));  // trailing zeros belong to the next start code
  EXPECT_EQ(units[2], (Bytes{0x65, 0, 0, 3, 1, 0xCC}));  // emulation prevention stays
  EXPECT_TRUE(splitAnnexB(stream.data(), 3).empty());
}

TEST(AnnexB, LengthPrefixAndTypes) {
  Bytes out;
  appendLengthPrefixed(out, {0x65, 1, 2});
  EXPECT_EQ(out, (Bytes{0, 0, 0, 3, 0x65, 1, 2}));
  EXPECT_EQ(h264NalType({0x67}), 7);
  EXPECT_EQ(hevcNalType({0x42, 0x01}), 33);
  EXPECT_EQ(h264NalType({}), -1);
}

TEST(HvcC, RefusesUnreadableParameterSets) {
  const Bytes vps = {0x40, 0x01, 0x0C};
  const Bytes pps = {0x44, 0x01, 0xC1};
  EXPECT_TRUE(buildHvcC(vps, {0x42, 0x01, 0x01}, pps).empty());  // SPS cut short
  EXPECT_TRUE(buildHvcC({}, {0x42, 0x01, 0x01}, pps).empty());
}

}  // namespace
}  // namespace tarnel
