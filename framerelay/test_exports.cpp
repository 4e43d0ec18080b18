// Test sources for the copy path, test surfaces for the viewing side and the CPU debug probe.
#include <cstdlib>
#include <cstring>

#include "framerelay/copy_backend.h"
#include "framerelay/frame_relay.h"
#include "framerelay/state.h"

extern "C" {

FR_API int fr_test_source_create(int width, int height, const uint8_t* bgra, uint8_t* handleOut) {
  fr::State& s = fr::state();
  fr::Backend* b = fr::currentBackend();
  if (s.running.load() != 1) return -4;
  return b->testSourceCreate(width, height, bgra, handleOut);
}

FR_API void fr_test_source_free(const uint8_t* handle) {
  fr::state();
  fr::Backend* b = fr::existingBackend();
  if (b != nullptr && handle != nullptr) b->testSourceFree(handle);
}

FR_API int fr_client_test_surface(int width, int height, const uint8_t* bgra, fr_surface_ref* out) {
  if (out == nullptr || bgra == nullptr || width < 1 || width > 4096 || height < 1 || height > 4096)
    return -1;
  fr::platform::Surface* s = fr::CopyBackend::makeFilledSurface(width, height, bgra);
  if (s == nullptr) return -1;
  *out = s;
  return 0;
}

FR_API void fr_client_test_surface_free(fr_surface_ref* surface) {
  if (surface != nullptr && *surface != nullptr) fr::platform::Surface::releaseLive(*surface);
}

FR_API int fr_debug_readback_osr(const uint8_t* handle, int handleLen, int x, int y, int w, int h,
                                 uint8_t* dst, int dstStride) {
  const char* probe = std::getenv("TARNEL_GPU_PROBE");
  if (probe == nullptr || std::strcmp(probe, "1") != 0) return 2;
  fr::state();
  fr::Backend* b = fr::existingBackend();
  if (b == nullptr || handle == nullptr || dst == nullptr || x < 0 || y < 0 || w < 1 || w > 8192 ||
      h < 1 || h > 8192 || int64_t(dstStride) < int64_t(w) * 4)
    return 2;
  void* source = b->retainSource(handle, handleLen);
  if (source == nullptr) return 2;
  int r = b->debugReadSource(source, fr::Rect{x, y, w, h}, dst, dstStride);
  b->dropSource(source);
  return r;
}

}  // extern "C"
