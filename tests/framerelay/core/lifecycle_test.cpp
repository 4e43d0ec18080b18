// Initialisation, shutdown and the state of a fresh process, each in a process of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framerelay/completion.h"
#include "framerelay/platform/copy_engine.h"
#include "framerelay/platform/process_activity.h"
#include "framerelay/state.h"
#include "tests/framerelay/core/support.h"

namespace {

using fr::platform::GpuDeviceDesc;

TEST(Lifecycle, FreshProcessHasEmptyStatisticsAndRefusesWork) {
  FR_IN_FRESH_PROCESS({
    EXPECT_EQ(fr_abi(), 4);
    EXPECT_EQ(fr::existingBackend(), nullptr);
    fr_stats st;
    std::memset(&st, 0xAB, sizeof st);
    fr_get_stats(&st);
    fr_stats zero{};
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
    EXPECT_EQ(fr::existingBackend(), nullptr);  // the statistics made none

    fr_device_info info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(fr_device_info_get(&info), -4);
    EXPECT_EQ(info.registryId, 0u);
    EXPECT_EQ(fr_device_info_get(nullptr), -1);
    char name[16] = "x";
    EXPECT_EQ(fr_device_name(name, sizeof name), 0);

    EXPECT_EQ(fr_ring_create(64, 64, 2), -1);
    uint8_t handle[8] = {1};
    EXPECT_EQ(fr_copy_enqueue(1, 0, handle, 8, 0, 0, 0, 64, 64, -1, 0), -4);
    uint8_t px[16] = {};
    EXPECT_EQ(fr_test_source_create(2, 2, px, handle), -4);
    EXPECT_EQ(fr_process_handle_count(), -1);
    fr_shutdown();  // without fr_init: nothing happens
    EXPECT_EQ(fr_ring_create(64, 64, 2), -1);
  });
}

TEST(Lifecycle, InitTwiceAndShutdownTwice) {
  FR_IN_FRESH_PROCESS({
    char err[64] = "";
    ASSERT_EQ(fr_init(err, sizeof err), 0) << err;
    EXPECT_EQ(fr_init(err, sizeof err), 0);
    fr_stats st{};
    fr_get_stats(&st);
    EXPECT_EQ(st.running, 1u);
    int ring = fr_ring_create(32, 32, 1);
    EXPECT_EQ(ring, 1);
    fr_shutdown();
    fr_shutdown();
    fr_get_stats(&st);
    EXPECT_EQ(st.running, 0u);
    ASSERT_EQ(fr_init(err, sizeof err), 0) << err;
    // Rings made before the shutdown are still live.
    EXPECT_EQ(fr_ring_grow(ring, 1), 1);
    EXPECT_EQ(fr_ring_create(32, 32, 1), 2);
    fr_shutdown();
  });
}

fr::Backend* failingBackend();

// A backend whose initialisation fails with an empty message.
class FailingBackend : public fr::Backend {
 public:
  bool init(std::string& err) override {
    err.clear();
    ++inits;
    return false;
  }
  std::string deviceName() override { return ""; }
  void createRing(int, int, int, int) override {}
  void growRing(int, int) override {}
  void destroyRing(int) override {}
  void copy(const fr::CopyJob&) override {}
  void sweep(uint64_t) override {}
  uint64_t cachedSources() override { return 0; }
  uint64_t ringBytes() override { return 0; }
  uint64_t surfaceBytes(int, int) override { return 0; }
  int readback(int, int, uint64_t, uint8_t*, int, int) override { return 2; }
  void* retainSource(const uint8_t*, int) override { return nullptr; }
  void dropSource(void*) override {}
  int debugReadSource(void*, fr::Rect, uint8_t*, int) override { return 2; }
  void activity(bool) override {}
  int testSourceCreate(int, int, const uint8_t*, uint8_t*) override { return -1; }
  void testSourceFree(const uint8_t*) override {}
  uint32_t ringGeneration(int) override { return 0; }
  int slotInUse(int, int) override { return 0; }
  int ringSurfaces(int, void**, uint32_t*, int) override { return -1; }
  bool deviceInfo(uint64_t&, uint32_t&, uint32_t&) override { return false; }
  int inits = 0;
};

FailingBackend* theFailingBackend = nullptr;
fr::Backend* failingBackend() {
  return theFailingBackend = new FailingBackend;
}

TEST(Lifecycle, EmptyInitMessageIsReportedAsNoBackend) {
  FR_IN_FRESH_PROCESS({
    fr::setBackendFactoryForTesting(failingBackend);
    char err[64];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(fr_init(err, sizeof err), 1);
    EXPECT_STREQ(err, "no GPU backend");
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(fr_init(err, 1), 1);
    EXPECT_EQ(err[0], 0);
    EXPECT_EQ(err[1], 'x');
    EXPECT_EQ(fr_init(err, 0), 1);
    EXPECT_EQ(err[0], 0);
    EXPECT_EQ(fr_init(nullptr, 64), 1);
    EXPECT_EQ(fr_init(err, 6), 1);
    EXPECT_STREQ(err, "no GP");
    EXPECT_EQ(theFailingBackend->inits, 5);  // each call tries again
    fr_stats st{};
    fr_get_stats(&st);
    EXPECT_EQ(st.running, 0u);
  });
}

struct DeviceCase {
  const char* what;
  std::vector<GpuDeviceDesc> devices;
  int defaultIndex;
  const char* chosen;  // null: fr_init fails with "no Metal device"
};

TEST(Lifecycle, DeviceChoice) {
  const DeviceCase cases[] = {
      {"only a discrete device: the default",
       {{"Discrete", 7, false, false, false}},
       0,
       "Discrete"},
      {"last low-power built-in device wins",
       {{"LowA", 1, true, false, true},
        {"Discrete", 2, false, false, false},
        {"LowB", 3, true, false, true},
        {"External", 4, true, true, true}},
       1,
       "LowB"},
      {"removable low-power devices are passed over",
       {{"External", 4, true, true, true}, {"Discrete", 5, false, false, false}},
       1,
       "Discrete"},
      {"no device at all", {}, -1, nullptr},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    FR_IN_FRESH_PROCESS({
      fr::platform::setDevicesForTesting(c.devices, c.defaultIndex);
      char err[64] = "";
      if (c.chosen == nullptr) {
        EXPECT_EQ(fr_init(err, sizeof err), 1);
        EXPECT_STREQ(err, "no Metal device");
      } else {
        ASSERT_EQ(fr_init(err, sizeof err), 0) << err;
        char name[64];
        EXPECT_EQ(fr_device_name(name, sizeof name), int(std::strlen(c.chosen)));
        EXPECT_STREQ(name, c.chosen);
        fr_device_info info{};
        EXPECT_EQ(fr_device_info_get(&info), 0);
        for (const GpuDeviceDesc& d : c.devices) {
          if (d.name == c.chosen) {
            EXPECT_EQ(info.registryId, d.registryId);
          }
        }
        fr_shutdown();
      }
    });
  }
}

TEST(Lifecycle, QueueFailureAndDeviceNameTruncation) {
  FR_IN_FRESH_PROCESS({
    fr::platform::setDevicesForTesting({{"TenLetters", 9, true, false, true}}, 0);
    fr::platform::copyEngineFailQueues(1);
    char err[64] = "";
    EXPECT_EQ(fr_init(err, sizeof err), 1);
    EXPECT_STREQ(err, "no Metal command queue");
    ASSERT_EQ(fr_init(err, sizeof err), 0) << err;  // a later init tries again
    char name[4];
    EXPECT_EQ(fr_device_name(name, 4), 10);
    EXPECT_STREQ(name, "Ten");
    EXPECT_EQ(fr_device_name(nullptr, 4), 0);
    EXPECT_EQ(fr_device_name(name, 0), 0);
    fr_shutdown();
  });
}

TEST(Lifecycle, ActivityBeginsOnceAndEnds) {
  FR_IN_FRESH_PROCESS({
    fr_activity(1);
    fr_activity(1);
    EXPECT_EQ(fr::platform::activeProcessActivities(), 1);
    fr_stats st{};
    fr_get_stats(&st);
    EXPECT_EQ(st.activity, 1u);
    fr_activity(0);
    EXPECT_EQ(fr::platform::activeProcessActivities(), 0);
    fr_activity(0);
    EXPECT_EQ(fr::platform::activeProcessActivities(), 0);
    fr_get_stats(&st);
    EXPECT_EQ(st.activity, 0u);
  });
}

}  // namespace

namespace {

void waitFree(int ring) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fr::state().rings[ring].state.load() != fr::kRingFree &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(Rings, IdsAreHandedOutInTurn) {
  FR_IN_FRESH_PROCESS({
    frtest::initOrFail();
    EXPECT_EQ(fr_ring_create(4, 4, 1), 1);
    EXPECT_EQ(fr_ring_create(4, 4, 1), 2);
    for (int expected = 3; expected <= 255; ++expected)
      ASSERT_EQ(fr_ring_create(4, 4, 1), expected);
    EXPECT_EQ(fr_ring_create(4, 4, 1), -1);  // all 255 live
    uint32_t gen7 = frtest::waitGeneration(7);
    fr_ring_destroy(7);
    waitFree(7);
    EXPECT_EQ(fr_ring_create(4, 4, 1), 7);
    // While the copy thread holds the backend's lock the mirrored (old) generation shows.
    uint32_t again = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (((again = fr_ring_generation(7)) == 0 || again == gen7) &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, gen7);
    fr_shutdown();
  });
}

TEST(Rings, IdWithCompletionsStillDueIsNotReused) {
  FR_IN_FRESH_PROCESS({
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(4, 4, 1);
    frtest::Source source(src);
    ASSERT_EQ(fr_ring_create(4, 4, 1), 1);
    frtest::waitGeneration(1);
    fr::platform::copyEngineHold(true);
    int64_t late = fr_copy_enqueue(1, 0, source.handle, 8, 0, 0, 0, 4, 4, -1, 0);
    ASSERT_GE(late, 1);
    fr_ring_destroy(1);
    waitFree(1);
    for (int expected = 2; expected <= 255; ++expected)
      ASSERT_EQ(fr_ring_create(4, 4, 1), expected);
    // Id 1 is free but its copy has not completed yet.
    EXPECT_EQ(fr_ring_create(4, 4, 1), -1);
    fr::platform::copyEngineHold(false);
    auto rec = frtest::completionOf(late);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, 0);  // the encoded copy holds its own reference to the slot
    EXPECT_EQ(fr_ring_create(8, 8, 1), 1);
    EXPECT_EQ(fr::state().rings[1].inFlight.load(), 0);
    fr_shutdown();
  });
}

TEST(Completions, FullRingDropsTheNewestAndKeepsOrder) {
  FR_IN_FRESH_PROCESS({
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(4, 1, 2);
    frtest::Source source(src);
    int ring = fr_ring_create(4, 1, 1);
    frtest::waitGeneration(ring);
    std::vector<uint8_t> buf(16);
    for (int i = 0; i < 4096; ++i) {
      int64_t job = fr_copy_enqueue(ring, 0, source.handle, 8, 0, 0, 0, 4, 1, -1, 0);
      ASSERT_EQ(job, i + 1);
      ASSERT_EQ(fr_readback(ring, 0, job, buf.data(), 16, 1, 20000), 0);
    }
    EXPECT_EQ(frtest::stats().completed, 4096u);
    std::vector<fr_completion> out(5000);
    EXPECT_EQ(fr_drain(out.data(), 5000), 4095);
    for (int i = 0; i < 4095; ++i) ASSERT_EQ(out[size_t(i)].jobId, uint64_t(i + 1));
    EXPECT_EQ(fr_drain(out.data(), 5000), 0);
    fr_shutdown();
  });
}

TEST(Completions, OutOfOrderCompletionsNeverLowerTheSlot) {
  FR_IN_FRESH_PROCESS({
    fr::CopyJob job;
    job.ring = 200;
    job.slot = 3;
    job.id = 5;
    fr::complete(job, 0, nullptr, 9, false);
    job.id = 4;
    fr::complete(job, 2, nullptr, 8, true);
    EXPECT_EQ(fr::state().rings[200].doneJob[3].load(), 5u);
    EXPECT_EQ(fr::state().rings[200].slotValue[3].load(), 8u);
    // Out-of-range rings and slots are still counted and recorded.
    job.ring = 0;
    job.slot = 40;
    job.id = 6;
    fr::complete(job, 3, nullptr, 0, false);
    fr_stats st = frtest::stats();
    EXPECT_EQ(st.completed, 3u);
    EXPECT_EQ(st.gpuErrors, 1u);
    EXPECT_EQ(st.deviceRemoved, 1u);
    EXPECT_EQ(st.invalid, 1u);
    fr_completion out[4];
    ASSERT_EQ(fr_drain(out, 4), 3);
    EXPECT_EQ(out[0].jobId, 5u);
    EXPECT_EQ(out[1].jobId, 4u);
    EXPECT_EQ(out[2].ring, 0);
    EXPECT_EQ(out[2].slot, 40);
  });
}

TEST(Completions, CopyWithoutReadbackBufferCarriesNoChecks) {
  FR_IN_FRESH_PROCESS({
    fr::platform::copyEngineFailBuffers(1000);  // the pool starts empty and stays so
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(128, 2, 3);
    frtest::drawMarker(src, 0, 0, frtest::markerWord(0x42));
    frtest::Source source(src);
    frtest::Ring ring(128, 2, 1);
    int64_t job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 128, 2, 0, 0);
    auto rec = frtest::completionOf(job);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, 0);
    EXPECT_EQ(rec->markerState, 0);
    EXPECT_EQ(rec->stripCrc, 0u);
    std::vector<uint8_t> buf(128 * 4 * 2);
    EXPECT_EQ(fr_readback(ring.id, 0, job, buf.data(), 512, 2, 0), 0);
    EXPECT_EQ(buf, src.bgra);
    fr_shutdown();
  });
}

std::atomic<uint64_t> manualNow{1000000000};
uint64_t manualClock() {
  return manualNow.load();
}

TEST(Clock, SweepDropsIdleSourcesAndStatisticsAgeTheOldestCopy) {
  FR_IN_FRESH_PROCESS({
    fr::setClockForTesting(manualClock);
    EXPECT_EQ(fr_now_ns(), 1000000000u);
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(8, 8, 4);
    frtest::Source source(src);
    frtest::Ring ring(8, 8, 1);
    fr::Backend* b = fr::currentBackend();
    int64_t job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 8, 8, -1, 0);
    ASSERT_TRUE(frtest::completionOf(job).has_value());
    EXPECT_EQ(b->cachedSources(), 1u);

    // The oldest copy the copy thread took, aged by the clock.
    fr::platform::copyEngineHold(true);
    job = fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 8, 8, -1, 0);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(fr::state().inFlightMutex);
        if (fr::state().inFlightJobs.size() == 1) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(frtest::stats().oldestInFlightMs, 0);
    manualNow += 1500000000;
    EXPECT_EQ(frtest::stats().oldestInFlightMs, 1500);
    {
      std::lock_guard<std::mutex> lock(fr::state().inFlightMutex);
      EXPECT_EQ(frtest::stats().oldestInFlightMs, -1);  // busy mutex
    }
    fr::platform::copyEngineHold(false);
    ASSERT_TRUE(frtest::completionOf(job).has_value());
    EXPECT_EQ(frtest::stats().oldestInFlightMs, 0);

    // Idle for more than 2 s: the copy thread's next sweep drops the source.
    manualNow += 2500000000;
    giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (b->cachedSources() != 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(b->cachedSources(), 0u);
    fr_shutdown();
  });
}

}  // namespace

namespace {

TEST(Readback, BackendNeverWritesPastTheValidatedStride) {
  FR_IN_FRESH_PROCESS({
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(64, 8, 5);
    frtest::Source source(src);
    auto* backend = static_cast<fr::CopyBackend*>(fr::currentBackend());
    // The slot is made again, wider, after a caller validated its buffer for 16 pixels a row.
    backend->createRing(200, 64, 8, 1);
    fr::CopyJob job;
    job.id = 1;
    job.ring = 200;
    job.slot = 0;
    job.source = backend->retainSource(source.handle, 8);
    job.w = 64;
    job.h = 8;
    job.markerRow = -1;
    backend->copy(job);
    auto rec = frtest::completionOf(1);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->status, 0);
    std::vector<uint8_t> buf(16 * 4 * 4 + 64, 0xEE);
    ASSERT_EQ(backend->readback(200, 0, 0, buf.data(), 16 * 4, 4), 0);
    for (int r = 0; r < 4; ++r)
      EXPECT_EQ(std::memcmp(buf.data() + r * 64, src.pixel(0, r), 64), 0) << r;
    for (size_t i = 16 * 4 * 4; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    // More rows than the surface has are not read.
    std::vector<uint8_t> tall(64 * 4 * 20, 0xEE);
    ASSERT_EQ(backend->readback(200, 0, 0, tall.data(), 64 * 4, 20), 0);
    EXPECT_EQ(tall[64 * 4 * 8], 0xEE);
    backend->destroyRing(200);
    EXPECT_EQ(backend->readback(200, 0, 0, buf.data(), 64, 1), 2);
    fr_shutdown();
  });
}

}  // namespace
