#include "capture/platform/test_pattern.h"

#include <algorithm>
#include <cstring>

namespace tarnel {
namespace {

constexpr int kBits = 32;
constexpr uint8_t kLumaBlack = 16;
constexpr uint8_t kLumaWhite = 235;

// Gray value of background row y in frame n: a gradient that scrolls by 4 rows per frame.
uint8_t backgroundLuma(int y, uint32_t n) {
  return static_cast<uint8_t>(32 + (static_cast<uint32_t>(y) + 4 * n) % 160);
}

bool cellBit(uint32_t number, int row, int cell) {
  const bool bit = (number >> (kBits - 1 - cell)) & 1;
  return row == 0 ? bit : !bit;
}

}  // namespace

int testPatternCellSize(int width) {
  return std::max(2, (width / kBits) & ~1);
}

void drawTestPattern(PixelBuffer& buffer, uint32_t frameNumber) {
  const int w = buffer.width();
  const int h = buffer.height();
  const int cell = testPatternCellSize(w);
  const int barWidth = std::max(2, w / 16);
  const int barX =
      static_cast<int>((static_cast<uint64_t>(frameNumber) * 8) % static_cast<uint64_t>(w));
  const bool bgra = buffer.format() == PixelFormat::bgra32;
  uint8_t* base = buffer.plane(0);
  const size_t stride = buffer.bytesPerRow(0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + stride * static_cast<size_t>(y);
    const int codeRow = y / cell;
    if (codeRow < 2) {
      for (int x = 0; x < w; ++x) {
        const int c = x / cell;
        const bool white = c < kBits && cellBit(frameNumber, codeRow, c);
        if (bgra) {
          std::memset(row + 4 * x, white ? 255 : 0, 4);
        } else {
          row[x] = white ? kLumaWhite : kLumaBlack;
        }
      }
      continue;
    }
    const uint8_t gray = backgroundLuma(y, frameNumber);
    const int barEnd = std::min(w, barX + barWidth);
    if (bgra) {
      std::memset(row, gray, static_cast<size_t>(w) * 4);
      std::memset(row + 4 * barX, 255, static_cast<size_t>(barEnd - barX) * 4);
    } else {
      std::memset(row, gray, static_cast<size_t>(w));
      std::memset(row + barX, kLumaWhite, static_cast<size_t>(barEnd - barX));
    }
  }
  if (!bgra) {
    uint8_t* chroma = buffer.plane(1);
    std::memset(chroma, 128, buffer.bytesPerRow(1) * static_cast<size_t>(buffer.planeHeight(1)));
  }
}

bool readTestPatternNumber(const uint8_t* luma, size_t stride, int width, int height,
                           uint32_t& frameNumber) {
  const int cell = testPatternCellSize(width);
  if (height < 2 * cell || width < kBits * cell) return false;
  uint32_t rows[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    const int y = r * cell + cell / 2;
    for (int c = 0; c < kBits; ++c) {
      const int x = c * cell + cell / 2;
      const bool white = luma[stride * static_cast<size_t>(y) + static_cast<size_t>(x)] > 128;
      rows[r] = (rows[r] << 1) | (white ? 1u : 0u);
    }
  }
  if (rows[0] != ~rows[1]) return false;
  frameNumber = rows[0];
  return true;
}

}  // namespace tarnel
