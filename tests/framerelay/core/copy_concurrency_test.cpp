// The copy path through the C interface: the copy thread runs the jobs, the copy engine's
// worker and completion threads finish them while the test thread drains and reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "framerelay/copy_backend.h"
#include "framerelay/platform/copy_engine.h"
#include "framerelay/platform/surface.h"
#include "framerelay/rings.h"
#include "framerelay/state.h"
#include "tests/framerelay/core/support.h"

namespace {

namespace pf = fr::platform;
using frtest::Image;
using frtest::Ring;
using frtest::Source;

void resetFaults() {
  pf::copyEngineHold(false);
  pf::copyEngineFailCommandBuffers(0);
  pf::copyEngineFailTextures(0);
  pf::copyEngineFailBuffers(0);
  pf::copyEngineErrorCommits(0, pf::kCommandBufferErrorInternal);
  pf::copyEngineSetDeviceRemoved(false);
  pf::surfaceFailCreates(0);
  pf::surfaceFailLocks(0);
}

class CopyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFaults();
    frtest::initOrFail();
  }
  void TearDown() override { resetFaults(); }

  fr::CopyBackend& backend() { return *static_cast<fr::CopyBackend*>(fr::currentBackend()); }
};

// The 256 strip bytes the library reads for a copy, computed from the source image.
std::vector<uint8_t> expectedStrips(Image& src, int x, int y, int w, int h, int seed) {
  std::vector<uint8_t> out(256, 0);
  for (int i = 0; i < 2; ++i) {
    fr::Rect r = fr::stripRect(w, h, seed, i == 1);
    std::memcpy(out.data() + 128 * i, src.pixel(x + r.x, y + r.y), size_t(r.w) * 4);
  }
  return out;
}

TEST_F(CopyPath, CopiesMarkerStripsAndPixels) {
  Image src = frtest::patterned(300, 80, 1);
  const int x = 20, y = 8, w = 256, h = 64, markerRow = 12, seed = 5;
  frtest::drawMarker(src, x, markerRow, frtest::markerWord(0x123456));
  Source source(src);
  ASSERT_EQ(source.result, 0);
  Ring ring(w, h, 2);
  ASSERT_GT(ring.id, 0);
  fr_stats before = frtest::stats();

  int64_t job = fr_copy_enqueue(ring.id, 1, source.handle, 8, 0, x, y, w, h, markerRow, seed);
  ASSERT_GE(job, 1);
  auto rec = frtest::completionOf(job);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->ring, ring.id);
  EXPECT_EQ(rec->slot, 1);
  EXPECT_EQ(rec->status, 0);
  EXPECT_EQ(rec->markerState, 1);
  EXPECT_EQ(rec->marker, 0x123456u);
  std::vector<uint8_t> strips = expectedStrips(src, x, y, w, h, seed);
  EXPECT_EQ(rec->stripCrc, frtest::refCrc32(strips.data(), strips.size()));
  EXPECT_EQ(rec->flags, 0u);
  EXPECT_EQ(rec->reserved, 0u);
  EXPECT_GE(rec->completeNs, rec->enqueueNs);

  std::vector<uint8_t> back(size_t(w) * 4 * h, 0xEE);
  EXPECT_EQ(fr_readback(ring.id, 1, job, back.data(), w * 4, h, 20000), 0);
  EXPECT_EQ(back, frtest::crop(src, x, y, w, h));

  // A wider destination stride is filled row by row.
  std::vector<uint8_t> wide(size_t(w + 3) * 4 * 2, 0xEE);
  EXPECT_EQ(fr_readback(ring.id, 1, job, wide.data(), (w + 3) * 4, 2, 0), 0);
  EXPECT_EQ(std::memcmp(wide.data() + size_t(w + 3) * 4, src.pixel(x, y + 1), size_t(w) * 4), 0);
  EXPECT_EQ(wide[size_t(w) * 4], 0xEE);

  fr_stats after = frtest::stats();
  EXPECT_EQ(after.enqueued - before.enqueued, 1u);
  EXPECT_EQ(after.completed - before.completed, 1u);
  EXPECT_EQ(after.readbacksOk - before.readbacksOk, 2u);
  EXPECT_GE(after.ringBytes, fr_surface_bytes(w, h) * 2);
  EXPECT_EQ(after.running, 1u);
}

struct MarkerCase {
  const char* what;
  int ringW, markerRow;
  bool drawn;
  int expectedState;
};

TEST_F(CopyPath, MarkerStateOfEachKindOfRow) {
  const MarkerCase cases[] = {
      {"no marker row asked for", 200, -1, true, 0},
      {"marker drawn", 200, 3, true, 1},
      {"row without a marker", 200, 4, false, 2},
      {"rectangle narrower than the marker", 100, 3, true, 2},
      {"marker row below the source", 200, 40, false, 2},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image src = frtest::patterned(c.ringW, 40, 2);
    if (c.drawn) {
      Image wide = frtest::patterned(200, 40, 2);
      frtest::drawMarker(wide, 0, 3, frtest::markerWord(0xABCDEF));
      for (int px = 0; px < c.ringW; ++px) std::memcpy(src.pixel(px, 3), wide.pixel(px, 3), 4);
    }
    Source source(src);
    Ring ring(c.ringW, 40, 1);
    int64_t job =
        fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, c.ringW, 40, c.markerRow, 0);
    ASSERT_GE(job, 1);
    auto rec = frtest::completionOf(job);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, 0);
    EXPECT_EQ(rec->markerState, c.expectedState);
    EXPECT_EQ(rec->marker, c.expectedState == 1 ? 0xABCDEFu : 0u);
    EXPECT_NE(rec->stripCrc, 0u);  // the strips are examined in every case
  }
}

TEST_F(CopyPath, StripFlags) {
  struct FlagCase {
    const char* what;
    uint8_t b, a;
    uint32_t flags;
  } cases[] = {
      {"transparent zeros", 0, 0, 1u},
      {"opaque black", 0, 255, 0u},
      {"half transparent", 10, 128, 2u},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image src(64, 8);
    for (int yy = 0; yy < 8; ++yy)
      for (int xx = 0; xx < 64; ++xx) src.set(xx, yy, c.b, 0, 0, c.a);
    Source source(src);
    Ring ring(64, 8, 1);
    int64_t job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 64, 8, -1, 3);
    auto rec = frtest::completionOf(job);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->flags, c.flags);
    std::vector<uint8_t> strips = expectedStrips(src, 0, 0, 64, 8, 3);
    EXPECT_EQ(rec->stripCrc, frtest::refCrc32(strips.data(), 256));
  }
}

TEST_F(CopyPath, AdmissionCodesInOrder) {
  Image src = frtest::patterned(64, 32, 3);
  Source source(src);
  Ring ring(64, 32, 2);
  uint8_t garbage[8];
  void* notASurface = &garbage;
  std::memcpy(garbage, &notASurface, 8);
  const uint8_t* h = source.handle;
  struct Case {
    const char* what;
    int ring, slot;
    const uint8_t* handle;
    int handleLen, reserved, x, y, w, hh;
    int64_t expected;
  } cases[] = {
      {"ring 0", 0, 0, h, 8, 0, 0, 0, 64, 32, -1},
      {"ring 256", 256, 0, h, 8, 0, 0, 0, 64, 32, -1},
      {"negative slot", ring.id, -1, h, 8, 0, 0, 0, 64, 32, -1},
      {"handle of 7 bytes", ring.id, 0, h, 7, 0, 0, 0, 64, 32, -1},
      {"null handle", ring.id, 0, nullptr, 8, 0, 0, 0, 64, 32, -1},
      {"slot beyond the ring", ring.id, 2, h, 8, 0, 0, 0, 64, 32, -1},
      {"other width", ring.id, 0, h, 8, 0, 0, 0, 63, 32, -1},
      {"negative x", ring.id, 0, h, 8, 0, -1, 0, 64, 32, -1},
      {"negative y", ring.id, 0, h, 8, 0, 0, -1, 64, 32, -1},
      {"other height", ring.id, 0, h, 8, 0, 0, 0, 64, 31, -1},
      {"reserved on a valid ring", ring.id, 0, h, 8, 1, 0, 0, 64, 32, -5},
      {"reserved on ring 0", 0, 0, h, 8, 1, 0, 0, 64, 32, -1},
      {"reserved with a bad size", ring.id, 0, h, 8, 1, 0, 0, 65, 32, -1},
      {"handle naming no surface", ring.id, 0, garbage, 8, 0, 0, 0, 64, 32, -1},
  };
  fr_stats before = frtest::stats();
  for (const Case& c : cases)
    EXPECT_EQ(fr_copy_enqueue(c.ring, c.slot, c.handle, c.handleLen, c.reserved, c.x, c.y, c.w,
                              c.hh, -1, 0),
              c.expected)
        << c.what;
  fr_stats after = frtest::stats();
  EXPECT_EQ(after.enqueued, before.enqueued);
  EXPECT_EQ(after.rejectedBusy, before.rejectedBusy);
}

TEST_F(CopyPath, BusyRingRefusesAThirdCopyUntilOneCompletes) {
  Image src = frtest::patterned(32, 4, 4);
  Source source(src);
  Ring ring(32, 4, 3);
  Ring other(32, 4, 1);
  pf::copyEngineHold(true);
  int64_t a = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 32, 4, -1, 0);
  int64_t b = fr_copy_enqueue(ring.id, 1, source.handle, 8, 0, 0, 0, 32, 4, -1, 0);
  ASSERT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
  fr_stats before = frtest::stats();
  EXPECT_EQ(fr_copy_enqueue(ring.id, 2, source.handle, 8, 0, 0, 0, 32, 4, -1, 0), -2);
  EXPECT_EQ(frtest::stats().rejectedBusy, before.rejectedBusy + 1);
  EXPECT_GE(frtest::stats().inFlight, 2);
  // The limit is per ring: another ring still takes copies, numbered on.
  int64_t c = fr_copy_enqueue(other.id, 0, source.handle, 8, 0, 0, 0, 32, 4, -1, 0);
  EXPECT_EQ(c, b + 1);
  // Nothing completes while the engine is held.
  EXPECT_EQ(fr_readback(ring.id, 0, a, std::vector<uint8_t>(32 * 4 * 4).data(), 128, 4, 0), 1);
  pf::copyEngineHold(false);
  ASSERT_TRUE(frtest::completionOf(a).has_value());
  ASSERT_TRUE(frtest::completionOf(b).has_value());
  ASSERT_TRUE(frtest::completionOf(c).has_value());
  EXPECT_EQ(fr_copy_enqueue(ring.id, 2, source.handle, 8, 0, 0, 0, 32, 4, -1, 0), c + 1);
  ASSERT_TRUE(frtest::completionOf(c + 1).has_value());
}

TEST_F(CopyPath, ProcessLimitOfFortyEight) {
  Image src = frtest::patterned(8, 1, 5);
  Source source(src);
  std::vector<std::unique_ptr<Ring>> rings;
  for (int i = 0; i < 25; ++i) rings.push_back(std::make_unique<Ring>(8, 1, 2));
  pf::copyEngineHold(true);
  std::vector<int64_t> jobs;
  int refused = 0;
  for (auto& r : rings)
    for (int slot = 0; slot < 2; ++slot) {
      int64_t j = fr_copy_enqueue(r->id, slot, source.handle, 8, 0, 0, 0, 8, 1, -1, 0);
      if (j >= 1) jobs.push_back(j);
      if (j == -2) ++refused;
    }
  EXPECT_EQ(jobs.size(), 48u);
  EXPECT_EQ(refused, 2);
  pf::copyEngineHold(false);
  for (int64_t j : jobs) EXPECT_TRUE(frtest::completionOf(j).has_value());
}

TEST_F(CopyPath, SourceOutsideOrNotBgraCompletesWithStatusThree) {
  Image src = frtest::patterned(64, 16, 6);
  Source source(src);
  Ring ring(64, 16, 1);
  pf::SurfaceProps props;
  props.width = 64;
  props.height = 16;
  props.bytesPerRow = 256;
  props.allocSize = 4096;
  props.pixelFormat = pf::kPixelFormatARGB;
  pf::Surface* argb = pf::Surface::create(props);
  ASSERT_NE(argb, nullptr);
  uint8_t argbHandle[8];
  void* ref = argb;
  std::memcpy(argbHandle, &ref, 8);

  uint64_t cachedBefore = backend().cachedSources();
  fr_stats before = frtest::stats();
  int64_t outside = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 1, 0, 64, 16, 0, 0);
  auto rec = frtest::completionOf(outside);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 3);
  EXPECT_EQ(rec->markerState, 0);
  EXPECT_EQ(rec->stripCrc, 0u);
  EXPECT_EQ(rec->flags, 0u);

  int64_t wrongFormat = fr_copy_enqueue(ring.id, 0, argbHandle, 8, 0, 0, 0, 64, 16, 0, 0);
  rec = frtest::completionOf(wrongFormat);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 3);
  EXPECT_EQ(backend().cachedSources(), cachedBefore + 1);  // only the BGRA source was cached
  EXPECT_EQ(frtest::stats().invalid, before.invalid + 2);
  argb->release();
}

TEST_F(CopyPath, SourceTexturesAreCachedBySurface) {
  Image src = frtest::patterned(16, 16, 7);
  Source source(src);
  Ring ring(16, 16, 1);
  uint64_t cached = backend().cachedSources();
  for (int i = 0; i < 3; ++i) {
    int64_t j = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 16, 16, -1, i);
    ASSERT_TRUE(frtest::completionOf(j).has_value());
    EXPECT_EQ(backend().cachedSources(), cached + 1);
  }
}

struct FaultCase {
  const char* what;
  void (*inject)();
  int status;
  uint64_t gpuErrors, deviceRemoved, invalid;
};

TEST_F(CopyPath, InjectedFaultsGiveTheirStatus) {
  const FaultCase cases[] = {
      {"no command buffer", [] { pf::copyEngineFailCommandBuffers(1); }, 2, 1, 0, 0},
      {"GPU error", [] { pf::copyEngineErrorCommits(1, pf::kCommandBufferErrorInternal); }, 2, 1, 0,
       0},
      {"device removed", [] { pf::copyEngineSetDeviceRemoved(true); }, 2, 1, 1, 0},
      {"device-removed error code",
       [] { pf::copyEngineErrorCommits(1, pf::kCommandBufferErrorDeviceRemoved); }, 2, 1, 1, 0},
      {"no source texture", [] { pf::copyEngineFailTextures(1); }, 3, 0, 0, 1},
  };
  Ring ring(32, 2, 1);
  uint32_t seed = 100;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image src = frtest::patterned(32, 2, seed++);  // a new source: not cached yet
    Source source(src);
    fr_stats before = frtest::stats();
    c.inject();
    int64_t job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 32, 2, 0, 0);
    ASSERT_GE(job, 1);
    auto rec = frtest::completionOf(job);
    resetFaults();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, c.status);
    EXPECT_EQ(rec->markerState, 0);
    EXPECT_EQ(rec->stripCrc, 0u);
    fr_stats after = frtest::stats();
    EXPECT_EQ(after.gpuErrors - before.gpuErrors, c.gpuErrors);
    EXPECT_EQ(after.deviceRemoved - before.deviceRemoved, c.deviceRemoved);
    EXPECT_EQ(after.invalid - before.invalid, c.invalid);
    EXPECT_EQ(after.completed - before.completed, 1u);
  }
}

TEST_F(CopyPath, ARingOrGrowThatCannotGetEverySurfaceIsRefusedAsAWhole) {
  Image src = frtest::patterned(8, 8, 9);
  Source source(src);
  // A create one of whose surfaces or textures cannot be made is refused and keeps nothing.
  const size_t liveBefore = pf::Surface::liveCount();
  struct Fault {
    const char* what;
    void (*arm)();
  } faults[] = {
      {"surface", [] { pf::surfaceFailCreates(1); }},
      {"texture", [] { pf::copyEngineFailTextures(1); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    f.arm();
    EXPECT_EQ(fr_ring_create(8, 8, 3), -1);
    resetFaults();
    EXPECT_EQ(pf::Surface::liveCount(), liveBefore);
  }

  // A grow that cannot get its new surfaces leaves the ring as it was.
  int ring = fr_ring_create(8, 8, 1);
  ASSERT_GT(ring, 0);
  frtest::waitGeneration(ring);
  pf::surfaceFailCreates(1);
  EXPECT_EQ(fr_ring_grow(ring, 3), -1);
  pf::surfaceFailCreates(0);
  EXPECT_EQ(fr_ring_grow(ring, 1), 1);
  EXPECT_EQ(fr_copy_enqueue(ring, 1, source.handle, 8, 0, 0, 0, 8, 8, -1, 0), -1);
  // Once surfaces can be made, the grow takes, and every new slot has its surface.
  ASSERT_EQ(fr_ring_grow(ring, 3), 3);
  for (int slot = 0; slot < 3; ++slot) {
    int64_t job = fr_copy_enqueue(ring, slot, source.handle, 8, 0, 0, 0, 8, 8, -1, 0);
    auto rec = frtest::completionOf(job);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, 0) << slot;
  }
  fr_ring_destroy(ring);
}

TEST_F(CopyPath, CopyIntoASlotTheBackendDoesNotHoldCompletesWithStatusOne) {
  Image src = frtest::patterned(8, 8, 9);
  Source source(src);
  Ring ring(8, 8, 1);
  auto* backend = static_cast<fr::CopyBackend*>(fr::currentBackend());
  fr::CopyJob job;
  job.id = 0xF00D0001;
  job.ring = ring.id;
  job.slot = 1;  // beyond the ring's surfaces
  job.source = backend->retainSource(source.handle, 8);
  job.w = 8;
  job.h = 8;
  job.markerRow = -1;
  fr::state().rings[ring.id].inFlight.fetch_add(1);
  fr::state().inFlight.fetch_add(1);
  backend->copy(job);
  auto rec = frtest::completionOf(int64_t(job.id));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 1);
}

TEST_F(CopyPath, ReadbackArgumentsAndSupersededCopies) {
  Image src = frtest::patterned(16, 4, 10);
  Source source(src);
  Ring ring(16, 4, 2);
  int64_t first = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 16, 4, -1, 0);
  ASSERT_TRUE(frtest::completionOf(first).has_value());
  std::vector<uint8_t> buf(16 * 4 * 5);
  struct Case {
    const char* what;
    int ring, slot;
    int64_t job;
    uint8_t* dst;
    int stride, rows;
  } cases[] = {
      {"no rows", ring.id, 0, first, buf.data(), 64, 0},
      {"null destination", ring.id, 0, first, nullptr, 64, 4},
      {"slot 32", ring.id, 32, first, buf.data(), 64, 4},
      {"slot -1", ring.id, -1, first, buf.data(), 64, 4},
      {"ring 0", 0, 0, first, buf.data(), 64, 4},
      {"more rows than the ring", ring.id, 0, first, buf.data(), 64, 5},
      {"stride one byte short", ring.id, 0, first, buf.data(), 63, 4},
      {"job id 0", ring.id, 0, 0, buf.data(), 64, 4},
      {"negative job id", ring.id, 0, -5, buf.data(), 64, 4},
  };
  fr_stats before = frtest::stats();
  for (const Case& c : cases)
    EXPECT_EQ(fr_readback(c.ring, c.slot, c.job, c.dst, c.stride, c.rows, 1000), 2) << c.what;
  fr_stats after = frtest::stats();
  EXPECT_EQ(after.readbacksOk, before.readbacksOk);
  EXPECT_EQ(after.readbackTimeouts, before.readbackTimeouts);

  EXPECT_EQ(fr_readback(ring.id, 0, first, buf.data(), 64, 4, 0), 0);
  int64_t second = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 16, 4, -1, 0);
  ASSERT_GE(second, 1);
  EXPECT_EQ(fr_readback(ring.id, 0, first, buf.data(), 64, 4, 1000), 3);
  EXPECT_EQ(fr_readback(ring.id, 0, second, buf.data(), 64, 4, 20000), 0);
  // A surface that cannot be locked fails the readback in the backend.
  pf::surfaceFailLocks(1);
  EXPECT_EQ(fr_readback(ring.id, 0, second, buf.data(), 64, 4, 0), 2);
  // A job id that was never issued for the slot only times out.
  before = frtest::stats();
  EXPECT_EQ(fr_readback(ring.id, 1, second + 1000, buf.data(), 64, 4, 1), 1);
  EXPECT_EQ(frtest::stats().readbackTimeouts, before.readbackTimeouts + 1);
}

TEST_F(CopyPath, ReadbackTimesOutWhileTheCopyIsHeld) {
  Image src = frtest::patterned(16, 4, 11);
  Source source(src);
  Ring ring(16, 4, 1);
  pf::copyEngineHold(true);
  int64_t job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 16, 4, -1, 0);
  std::vector<uint8_t> buf(16 * 4 * 4);
  fr_stats before = frtest::stats();
  EXPECT_EQ(fr_readback(ring.id, 0, job, buf.data(), 64, 4, 0), 1);
  EXPECT_EQ(fr_readback(ring.id, 0, job, buf.data(), 64, 4, 20), 1);
  EXPECT_EQ(frtest::stats().readbackTimeouts, before.readbackTimeouts + 2);
  fr_stats held = frtest::stats();
  EXPECT_GE(held.inFlight, 1);
  EXPECT_GE(held.oldestInFlightMs, 0);
  pf::copyEngineHold(false);
  EXPECT_EQ(fr_readback(ring.id, 0, job, buf.data(), 64, 4, 20000), 0);
  EXPECT_EQ(buf, src.bgra);
}

TEST_F(CopyPath, ReadbackWaitersOnManyThreadsAllWake) {
  Image src = frtest::patterned(16, 4, 12);
  Source source(src);
  Ring ring(16, 4, 2);
  pf::copyEngineHold(true);
  int64_t a = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 16, 4, -1, 0);
  int64_t b = fr_copy_enqueue(ring.id, 1, source.handle, 8, 0, 0, 0, 16, 4, -1, 0);
  std::vector<int> results(4, -1);
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(16 * 4 * 4));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] {
      int slot = i % 2;
      results[size_t(i)] =
          fr_readback(ring.id, slot, slot == 0 ? a : b, bufs[size_t(i)].data(), 64, 4, 20000);
    });
  pf::copyEngineHold(false);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[size_t(i)], 0) << i;
    EXPECT_EQ(bufs[size_t(i)], src.bgra) << i;
  }
}

TEST_F(CopyPath, RingQueriesAndTryLockPaths) {
  Ring ring(32, 8, 3);
  uint32_t gen = fr_ring_generation(ring.id);
  EXPECT_NE(gen, 0u);
  EXPECT_EQ(fr_ring_generation(0), 0u);
  EXPECT_EQ(fr_ring_generation(256), 0u);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 0);

  void* surfaces[4] = {};
  uint32_t ids[4] = {};
  ASSERT_EQ(backend().ringSurfaces(ring.id, surfaces, ids, 2), 2);
  auto* s0 = static_cast<pf::Surface*>(surfaces[0]);
  EXPECT_EQ(ids[0], s0->id());
  EXPECT_NE(ids[0], ids[1]);
  s0->incrementUseCount();
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 1);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 1), 0);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 3), 0);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, -1), 0);
  {
    std::lock_guard<std::mutex> lock(backend().ringsMutexForTesting());
    EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), -1);
    EXPECT_EQ(fr_ring_generation(ring.id), gen);  // the mirrored generation
    EXPECT_EQ(backend().ringSurfaces(ring.id, surfaces, ids, 2), -2);
  }
  s0->decrementUseCount();
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 0);
  for (int i = 0; i < 2; ++i) static_cast<pf::Surface*>(surfaces[i])->release();
  EXPECT_EQ(backend().ringSurfaces(250, surfaces, ids, 2), -1);

  EXPECT_EQ(fr_ring_grow(ring.id, 33), -1);
  EXPECT_EQ(fr_ring_grow(ring.id, 2), 3);
  EXPECT_EQ(fr_ring_grow(ring.id, 6), 6);
  EXPECT_EQ(fr_ring_grow(0, 6), -1);
  // Copies into the new slots are accepted at once.
  Image src = frtest::patterned(32, 8, 13);
  Source source(src);
  int64_t job = fr_copy_enqueue(ring.id, 5, source.handle, 8, 0, 0, 0, 32, 8, -1, 0);
  ASSERT_GE(job, 1);
  EXPECT_EQ(frtest::completionOf(job)->status, 0);

  EXPECT_EQ(fr_ring_create(32, 8, 0), -1);
  EXPECT_EQ(fr_ring_create(32, 8, 33), -1);
  EXPECT_EQ(fr_ring_create(0, 8, 1), -1);
  EXPECT_EQ(fr_ring_create(32, -1, 1), -1);
  Ring big(4, 4, 32);
  EXPECT_GT(big.id, 0);

  EXPECT_EQ(fr_surface_bytes(1920, 1080), uint64_t(1920 * 4) * 1080);  // already aligned
  EXPECT_EQ(fr_surface_bytes(1, 1), 4096u);
  EXPECT_EQ(fr_surface_bytes(17, 100), 4096u * 4);  // rows of 128 bytes, 12800 in all
  EXPECT_EQ(fr_surface_bytes(65537, 1), 0u);
  EXPECT_EQ(fr_surface_bytes(0, 1), 0u);
  EXPECT_EQ(fr_surface_bytes(1, 65537), 0u);
}

TEST_F(CopyPath, DestroyedRingRefusesCopiesAndGetsANewGeneration) {
  Image src = frtest::patterned(16, 2, 14);
  Source source(src);
  int ring = fr_ring_create(16, 2, 1);
  ASSERT_GT(ring, 0);
  uint32_t gen = frtest::waitGeneration(ring);
  int64_t job = fr_copy_enqueue(ring, 0, source.handle, 8, 0, 0, 0, 16, 2, -1, 0);
  fr_ring_destroy(ring);
  // The copy queued before the destroy still completes.
  auto rec = frtest::completionOf(job);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 0);
  EXPECT_EQ(fr_copy_enqueue(ring, 0, source.handle, 8, 0, 0, 0, 16, 2, -1, 0), -1);
  EXPECT_EQ(fr_ring_generation(ring), 0u);
  EXPECT_EQ(fr_ring_grow(ring, 2), -1);
  std::vector<uint8_t> buf(16 * 4 * 2);
  EXPECT_EQ(fr_readback(ring, 0, job, buf.data(), 64, 2, 0), 2);
  Ring again(16, 2, 1);
  EXPECT_NE(fr_ring_generation(again.id), gen);
}

TEST_F(CopyPath, TestSourcesAndTheDebugProbe) {
  Image src = frtest::patterned(64, 32, 15);
  Source source(src);
  ASSERT_EQ(source.result, 0);
  uint8_t handle[8];
  EXPECT_EQ(fr_test_source_create(4, 4, nullptr, handle), -1);
  EXPECT_EQ(fr_test_source_create(4, 4, src.bgra.data(), nullptr), -1);
  EXPECT_EQ(fr_test_source_create(0, 4, src.bgra.data(), handle), -1);
  fr_test_source_free(nullptr);

  std::vector<uint8_t> out(64 * 4 * 32);
  for (const char* value : {static_cast<const char*>(nullptr), "0", "11", ""}) {
    if (value == nullptr)
      unsetenv("TARNEL_GPU_PROBE");
    else
      setenv("TARNEL_GPU_PROBE", value, 1);
    EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 0, 0, 64, 32, out.data(), 256), 2);
  }
  setenv("TARNEL_GPU_PROBE", "1", 1);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 0, 0, 64, 32, out.data(), 256), 0);
  EXPECT_EQ(out, src.bgra);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 1, 0, 64, 32, out.data(), 256), 2);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 0, 0, 8193, 1, out.data(), 8193 * 4), 2);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 0, 0, 64, 32, out.data(), 255), 2);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 7, 0, 0, 64, 32, out.data(), 256), 2);
  EXPECT_EQ(fr_debug_readback_osr(nullptr, 8, 0, 0, 64, 32, out.data(), 256), 2);
  EXPECT_EQ(fr_debug_readback_osr(source.handle, 8, 0, -1, 64, 32, out.data(), 256), 2);
  unsetenv("TARNEL_GPU_PROBE");

  fr_surface_ref ref = nullptr;
  EXPECT_EQ(fr_client_test_surface(4097, 1, src.bgra.data(), &ref), -1);
  EXPECT_EQ(fr_client_test_surface(0, 1, src.bgra.data(), &ref), -1);
  EXPECT_EQ(fr_client_test_surface(4, 4, nullptr, &ref), -1);
  EXPECT_EQ(fr_client_test_surface(4, 4, src.bgra.data(), nullptr), -1);
  std::vector<uint8_t> row(4096 * 4, 0x5A);
  size_t live = pf::Surface::liveCount();
  ASSERT_EQ(fr_client_test_surface(4096, 1, row.data(), &ref), 0);
  auto* s = static_cast<pf::Surface*>(ref);
  EXPECT_EQ(s->width(), 4096);
  EXPECT_EQ(s->pixelFormat(), pf::kPixelFormatBGRA);
  EXPECT_EQ(std::memcmp(s->baseAddress(), row.data(), row.size()), 0);
  fr_client_test_surface_free(&ref);
  EXPECT_EQ(ref, s);  // the caller's variable keeps its value
  EXPECT_EQ(pf::Surface::liveCount(), live);
  fr_client_test_surface_free(nullptr);
  fr_surface_ref none = nullptr;
  fr_client_test_surface_free(&none);
}

TEST_F(CopyPath, DrainTakesNothingWithoutRoom) {
  fr_completion out[2];
  EXPECT_EQ(fr_drain(out, 0), 0);
  EXPECT_EQ(fr_drain(out, -1), 0);
  EXPECT_EQ(fr_drain(nullptr, 2), 0);
}

}  // namespace
