// Stands in for CoreVideo pixel buffers: reference-counted images in BGRA or the bi-planar
// 4:2:0 video-range format ('420v'). A buffer is written by its producer before it is shared
// and only read afterwards, so readers on any thread need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

enum class PixelFormat {
  bgra32,                     // one plane, 4 bytes per pixel: B, G, R, A
  ycbcr420BiPlanarVideoRange  // plane 0: Y' (16..235); plane 1: interleaved Cb Cr at half size
};

class PixelBuffer {
 public:
  // Width and height of at least 1; each plane's rows are 64-byte aligned.
  static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::bgra32 ? 1 : 2; }
  int planeHeight(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
  size_t bytesPerRow(int plane) const { return strides_[plane]; }
  uint8_t* plane(int plane) { return planes_[plane].data(); }
  const uint8_t* plane(int plane) const { return planes_[plane].data(); }

 private:
  PixelBuffer(PixelFormat format, int width, int height);

  PixelFormat format_;
  int width_;
  int height_;
  size_t strides_[2] = {0, 0};
  std::vector<uint8_t> planes_[2];
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace tarnel
