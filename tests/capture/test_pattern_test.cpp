#include "capture/platform/test_pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnel {
namespace {

// Luma of a BGRA buffer, enough to read the code back.
std::vector<uint8_t> lumaOf(const PixelBuffer& b) {
  std::vector<uint8_t> y(static_cast<size_t>(b.width()) * b.height());
  for (int r = 0; r < b.height(); ++r) {
    for (int c = 0; c < b.width(); ++c) {
      const uint8_t* p = b.plane(0) + b.bytesPerRow(0) * r + 4 * c;
      y[static_cast<size_t>(r) * b.width() + c] =
          static_cast<uint8_t>((p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8);
    }
  }
  return y;
}

TEST(TestPattern, NumberRoundTripsInBothFormats) {
  const uint32_t numbers[] = {0, 1, 2, 255, 0x80000001u, 0xFFFFFFFEu};
  for (PixelFormat format : {PixelFormat::bgra32, PixelFormat::ycbcr420BiPlanarVideoRange}) {
    for (uint32_t n : numbers) {
      auto b = PixelBuffer::create(format, 320, 180);
      drawTestPattern(*b, n);
      uint32_t read = 0;
      if (format == PixelFormat::bgra32) {
        const std::vector<uint8_t> y = lumaOf(*b);
        ASSERT_TRUE(readTestPatternNumber(y.data(), 320, 320, 180, read));
      } else {
        ASSERT_TRUE(readTestPatternNumber(b->plane(0), b->bytesPerRow(0), 320, 180, read));
      }
      EXPECT_EQ(read, n);
    }
  }
}

TEST(TestPattern, ContentMovesBetweenFrames) {
  auto a = PixelBuffer::create(PixelFormat::ycbcr420BiPlanarVideoRange, 320, 180);
  auto b = PixelBuffer::create(PixelFormat::ycbcr420BiPlanarVideoRange, 320, 180);
  drawTestPattern(*a, 7);
  drawTestPattern(*b, 8);
  const size_t codeRows = 2 * testPatternCellSize(320) * a->bytesPerRow(0);
  const size_t size = a->bytesPerRow(0) * 180;
  EXPECT_NE(std::vector<uint8_t>(a->plane(0) + codeRows, a->plane(0) + size),
            std::vector<uint8_t>(b->plane(0) + codeRows, b->plane(0) + size));
}

TEST(TestPattern, UnreadableWhenAbsent) {
  std::vector<uint8_t> gray(320 * 180, 128);
  uint32_t n = 0;
  EXPECT_FALSE(readTestPatternNumber(gray.data(), 320, 320, 180, n));
  EXPECT_FALSE(readTestPatternNumber(gray.data(), 320, 320, 4, n));  // too small for the code
}

}  // namespace
}  // namespace tarnel
