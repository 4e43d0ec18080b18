#include "capture/platform/pixel_buffer.h"

namespace tarnel {
namespace {

size_t alignRow(size_t bytes) {
  return (bytes + 63) & ~size_t{63};
}

}  // namespace

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
  if (format == PixelFormat::bgra32) {
    strides_[0] = alignRow(static_cast<size_t>(width) * 4);
  } else {
    strides_[0] = alignRow(static_cast<size_t>(width));
    strides_[1] = alignRow(static_cast<size_t>((width + 1) / 2) * 2);
  }
  for (int p = 0; p < planeCount(); ++p) {
    planes_[p].resize(strides_[p] * static_cast<size_t>(planeHeight(p)));
  }
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(format, width, height));
}

}  // namespace tarnel
