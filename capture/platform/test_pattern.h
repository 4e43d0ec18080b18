// The synthetic screen's picture: moving content with the frame number drawn as two rows of 32
// large black and white cells (the number's bits, then their inverse), big enough to survive
// lossy encoding. Drawn by the capture stream's pacer; read back by whoever decodes the frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/platform/pixel_buffer.h"

namespace tarnel {

// Side of one code cell in pixels for an image of this width.
int testPatternCellSize(int width);

void drawTestPattern(PixelBuffer& buffer, uint32_t frameNumber);

// Reads the frame number from a luma plane (video or full range); false when the two rows do
// not agree, i.e. the code is not there or was damaged.
bool readTestPatternNumber(const uint8_t* luma, size_t stride, int width, int height,
                           uint32_t& frameNumber);

}  // namespace tarnel
