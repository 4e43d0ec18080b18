// Placement of the sample strips and reading of the frame marker.
#include <gtest/gtest.h>

#include "framerelay/completion.h"
#include "framerelay/rings.h"
#include "tests/framerelay/core/support.h"

namespace {

// Checks strip placement and marker decoding against known results. The strip tests compare a
// worked table for both strips of a pair, then check that the pattern repeats and stays in bounds
// over wider sets of seeds. The marker tests build a 32-bit word, draw it as a row of pixels with
// the shared helpers, damage some of those pixels where needed and read the row back. The tests
// share no changing state, so they can run in any order.
struct StripCase {
  int w, h, seed;
  int x0, y0, x1, y1, width;
};

// The expected values follow from mx = 2 * (seed % 4) + 1 and my = 2 * (seed / 4 % 4) + 1. For
// 1920x1080 and seed 5 both are 3, so the first strip is at x = 1888 * 3 / 8 = 708, y = 1080 * 3 /
// 8 = 405. The second mirrors it: 1888 - 708 = 1180 and 1079 - 405 = 674.
TEST(StripRect, PlacesStripsAsDocumented) {
  const StripCase cases[] = {
      {1920, 1080, 0, 236, 135, 1652, 944, 32},
      {1920, 1080, 5, 708, 405, 1180, 674, 32},
      {1920, 1080, 15, 1652, 945, 236, 134, 32},
      {16, 1, 0, 0, 0, 0, 0, 16},
      {16, 1, 15, 0, 0, 0, 0, 16},
      // Negative seeds: C remainder and division give factors of -7 to 7; a strip is clamped
      // only where the formula puts it outside the rectangle.
      {1920, 1080, -1, 0, 135, 1888, 944, 32},     // mx -1, my 1
      {1920, 1080, -4, 236, 0, 1652, 1079, 32},    // mx 1, my -1
      {1920, 1080, -6, 0, 0, 1888, 1079, 32},      // mx -3, my -1
      {1920, 1080, -13, 0, 0, 1888, 1079, 32},     // mx -1, my -5
      {1920, 1080, -16, 236, 135, 1652, 944, 32},  // mx 1, my 1, like seed 0
      {1920, 1080, -19, 0, 135, 1888, 944, 32},    // mx -5, my 1
      {1920, 1080, -2147483647 - 1, 236, 135, 1652, 944, 32},
      {100, 40, -3, 0, 5, 68, 34, 32},  // mx -5: (68 * -5) / 8 = -42
      {16, 1, -1, 0, 0, 0, 0, 16},
  };
  for (const StripCase& c : cases) {
    fr::Rect a = fr::stripRect(c.w, c.h, c.seed, false);
    fr::Rect b = fr::stripRect(c.w, c.h, c.seed, true);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " seed " << c.seed);
    EXPECT_EQ(a.x, c.x0);
    EXPECT_EQ(a.y, c.y0);
    EXPECT_EQ(b.x, c.x1);
    EXPECT_EQ(b.y, c.y1);
    EXPECT_EQ(a.w, c.width);
    EXPECT_EQ(b.w, c.width);
    EXPECT_EQ(a.h, 1);
  }
}

TEST(StripRect, SeedsAboveFifteenRepeatThePattern) {
  for (int seed = 16; seed < 200; ++seed) {
    fr::Rect a = fr::stripRect(1920, 1080, seed, false);
    fr::Rect ref = fr::stripRect(1920, 1080, seed % 16, false);
    EXPECT_EQ(a.x, ref.x) << seed;
    EXPECT_EQ(a.y, ref.y) << seed;
  }
}

TEST(StripRect, StripsStayInsideTheRectangleForAnySeed) {
  // Widths 31, 32 and 33 straddle the full strip width, where the strip stops being as wide as the
  // rectangle.
  const int sizes[][2] = {{1, 1}, {16, 1}, {31, 2}, {32, 1}, {33, 7}, {1920, 1080}, {65536, 3}};
  const int seeds[] = {0, 1, 7, 15, 16, 1000, -1, -4, -5, -16, -17, 2147483647, -2147483647 - 1};
  for (auto& s : sizes)
    for (int seed : seeds)
      for (bool second : {false, true}) {
        fr::Rect r = fr::stripRect(s[0], s[1], seed, second);
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " seed " << seed);
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        // Widened before the addition, so a wildly wrong x fails the check instead of overflowing
        // int.
        EXPECT_LE(int64_t(r.x) + r.w, s[0]);
        EXPECT_LT(r.y, s[1]);
        EXPECT_EQ(r.w, std::min(s[0], 32));
      }
}

// The row is exactly 32 cells of 4 pixels, 128 pixels or 512 bytes, so the marker covers all of
// it.
std::vector<uint8_t> markerRow(uint32_t word) {
  frtest::Image img(128, 1);
  frtest::drawMarker(img, 0, 0, word);
  return img.bgra;
}

TEST(Marker, ValidWordGivesPayload) {
  // Pins the helper to a literal: the CRC-8 of bytes 56 34 12 is 0x8A, and 0x8A ^ 0xA5 = 0x2F.
  // Later tests can then build their words with it.
  EXPECT_EQ(frtest::markerWord(0x123456), 0x2F123456u);
  auto row = markerRow(0x2F123456);
  fr::MarkerResult m = fr::readMarker(row.data());
  EXPECT_EQ(m.state, 1);
  EXPECT_EQ(m.payload, 0x123456u);
}

TEST(Marker, DamagedCellsAndWrongCheckByteAreInvalid) {
  struct Damage {
    const char* what;
    int cell;
    uint8_t b, g, r, a;
  } damages[] = {
      {"alpha 254", 3, 255, 255, 255, 254},
      {"not grey", 10, 255, 255, 0, 255},
      {"mid grey", 0, 128, 128, 128, 255},
      {"transparent black", 31, 0, 0, 0, 0},
  };
  for (const Damage& d : damages) {
    auto row = markerRow(frtest::markerWord(0x123456));
    // A cell takes 16 bytes and its third pixel starts 8 bytes in, so cell 10 is damaged at byte
    // 168.
    uint8_t* p = row.data() + 16 * d.cell + 8;
    p[0] = d.b, p[1] = d.g, p[2] = d.r, p[3] = d.a;
    fr::MarkerResult m = fr::readMarker(row.data());
    EXPECT_EQ(m.state, 2) << d.what;
    EXPECT_EQ(m.payload, 0u) << d.what;
  }
  // Any single flipped cell breaks the check byte or the payload.
  for (int cell = 0; cell < 32; ++cell) {
    // Cells 0 to 23 carry the payload and 24 to 31 the check byte. Either way the two no longer
    // agree, because a CRC-8 changes with any single flipped bit.
    auto row = markerRow(frtest::markerWord(0x123456) ^ (1u << cell));
    EXPECT_EQ(fr::readMarker(row.data()).state, 2) << cell;
  }
  // Only the third pixel of each cell is sampled.
  auto row = markerRow(frtest::markerWord(0xABCDEF));
  // Overwrites the blue byte of each cell's first pixel with a value that is neither black nor
  // white.
  for (int cell = 0; cell < 32; ++cell) row[size_t(16 * cell)] = 77;
  EXPECT_EQ(fr::readMarker(row.data()).state, 1);
}

}  // namespace
