// Helpers for the frame relay core tests: pixel images, the frame marker drawn the way the host
// draws it, reference checksums written independently of the library, a completion collector
// and a runner for tests that need a process of their own.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "framerelay/copy_backend.h"
#include "framerelay/frame_relay.h"
#include "framerelay/state.h"

namespace frtest {

// A tightly packed BGRA image.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;

  Image(int w, int h) : width(w), height(h), bgra(size_t(w) * size_t(h) * 4) {}
  uint8_t* pixel(int x, int y) { return bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
  void set(int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    uint8_t* p = pixel(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
};

// Opaque pixels that differ everywhere, from a seed.
inline Image patterned(int w, int h, uint32_t seed) {
  Image img(w, h);
  uint32_t v = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      v = v * 1664525u + 1013904223u;
      img.set(x, y, uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 255);
    }
  return img;
}

// Reference CRC-8/SMBUS (poly 0x07, init 0, no reflection, no final XOR), bit by bit.
inline uint8_t refCrc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Reference CRC-32 (ISO-HDLC), bit by bit.
inline uint32_t refCrc32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The 32-bit marker word for a payload: check byte = CRC-8 of the payload's three bytes ^ 0xA5.
inline uint32_t markerWord(uint32_t payload) {
  uint8_t bytes[3] = {uint8_t(payload), uint8_t(payload >> 8), uint8_t(payload >> 16)};
  return (uint32_t(refCrc8(bytes, 3) ^ 0xA5) << 24) | (payload & 0xFFFFFF);
}

// Draws the 32 cells of 4 pixels of a marker word on row y from column x.
inline void drawMarker(Image& img, int x, int y, uint32_t word) {
  if (x < 0 || x + 128 > img.width || y < 0 || y >= img.height) std::abort();
  for (int cell = 0; cell < 32; ++cell) {
    uint8_t v = ((word >> cell) & 1) ? 255 : 0;
    for (int i = 0; i < 4; ++i) img.set(x + cell * 4 + i, y, v, v, v, 255);
  }
}

// The library's 56-byte completion record and the statistics block keep their sizes.
static_assert(sizeof(fr_completion) == 56);
static_assert(sizeof(fr_stats) == 104);
static_assert(sizeof(fr_device_info) == 16);
static_assert(sizeof(fr_client_stats) == 64);

// Collects drained completion records, so that one test's drain keeps another's records.
inline std::map<uint64_t, fr_completion>& drained() {
  static std::map<uint64_t, fr_completion> records;
  return records;
}

inline void drainAll() {
  fr_completion buf[64];
  int n;
  while ((n = fr_drain(buf, 64)) > 0)
    for (int i = 0; i < n; ++i) drained()[buf[i].jobId] = buf[i];
}

// Waits (up to a generous bound, only as a guard against hangs) for the completion of a job.
inline std::optional<fr_completion> completionOf(int64_t jobId) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    drainAll();
    auto it = drained().find(uint64_t(jobId));
    if (it != drained().end()) return it->second;
    if (std::chrono::steady_clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Starts the library, failing the test when it cannot.
inline void initOrFail() {
  char err[128] = "";
  ASSERT_EQ(fr_init(err, sizeof err), 0) << err;
}

// Reports the failures a fresh process collected on its standard error, which the parent shows,
// and ends it: exit code 0 when there were none.
[[noreturn]] inline void endFreshProcess(const ::testing::TestPartResultArray& results) {
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                 r.message());
  }
  std::fflush(stderr);
  std::_Exit(failed == 0 ? 0 : 1);
}

// Runs the statements in a freshly started copy of this test program and expects them to pass
// there.
#define FR_IN_FRESH_PROCESS(...)                                                                 \
  do {                                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                              \
    EXPECT_EXIT(                                                                                 \
        {                                                                                        \
          ::testing::TestPartResultArray frResults;                                              \
          {                                                                                      \
            ::testing::ScopedFakeTestPartResultReporter frReporter(                              \
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &frResults); \
            [&]() { __VA_ARGS__; }();                                                            \
          }                                                                                      \
          ::frtest::endFreshProcess(frResults);                                                  \
        },                                                                                       \
        ::testing::ExitedWithCode(0), "");                                                       \
  } while (0)

}  // namespace frtest

namespace frtest {

// Waits until the copy thread has run the ring's create job, and returns its generation.
inline uint32_t waitGeneration(int ring) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto* backend = static_cast<fr::CopyBackend*>(fr::currentBackend());
  while (!backend->holdsRingForTesting(ring) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return fr_ring_generation(ring);
}

// A ring destroyed at the end of the scope.
struct Ring {
  int id = -1;
  Ring(int w, int h, int slots) : id(fr_ring_create(w, h, slots)) {
    if (id > 0) waitGeneration(id);
  }
  ~Ring() {
    if (id > 0) fr_ring_destroy(id);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
};

// A test source freed at the end of the scope.
struct Source {
  uint8_t handle[8] = {};
  int result = -1;
  explicit Source(const Image& img)
      : result(fr_test_source_create(img.width, img.height, img.bgra.data(), handle)) {}
  ~Source() {
    if (result == 0) fr_test_source_free(handle);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

// The pixels of a rectangle of an image, tightly packed.
inline std::vector<uint8_t> crop(Image& img, int x, int y, int w, int h) {
  std::vector<uint8_t> out;
  for (int r = 0; r < h; ++r) {
    const uint8_t* p = img.pixel(x, y + r);
    out.insert(out.end(), p, p + size_t(w) * 4);
  }
  return out;
}

inline fr_stats stats() {
  fr_stats s{};
  fr_get_stats(&s);
  return s;
}

}  // namespace frtest
