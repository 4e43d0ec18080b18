// The copy thread's life and the job queue: restart, stale quit jobs, a full queue, and the
// single-producer single-consumer queue itself.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "framerelay/copy_backend.h"
#include "framerelay/platform/copy_engine.h"
#include "framerelay/platform/surface.h"
#include "framerelay/state.h"
#include "tests/framerelay/core/support.h"

namespace {

using frtest::Image;
using frtest::Ring;
using frtest::Source;

fr::CopyBackend& backend() {
  return *static_cast<fr::CopyBackend*>(fr::currentBackend());
}

int64_t copyOnce(int ring, Source& source, int w, int h) {
  return fr_copy_enqueue(ring, 0, source.handle, 8, 0, 0, 0, w, h, -1, 0);
}

TEST(CopyThread, ShutdownThenInitLeavesAWorkingThread) {
  frtest::initOrFail();
  Image src = frtest::patterned(8, 8, 1);
  Source source(src);
  Ring ring(8, 8, 1);
  for (int round = 0; round < 3; ++round) {
    fr_shutdown();
    EXPECT_EQ(frtest::stats().running, 0u);
    EXPECT_EQ(fr_copy_enqueue(ring.id, 0, source.handle, 8, 0, 0, 0, 8, 8, -1, 0), -4);
    frtest::initOrFail();
    int64_t job = copyOnce(ring.id, source, 8, 8);
    ASSERT_GE(job, 1);
    auto rec = frtest::completionOf(job);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->status, 0);
  }
}

TEST(CopyThread, StaleQuitJobDoesNotEndTheNewThread) {
  frtest::initOrFail();
  fr_shutdown();
  // A quit job for the thread that just ended, as a shutdown racing the thread's own exit
  // leaves behind.
  fr::Job quit;
  quit.kind = fr::kJobQuit;
  quit.ring = fr::state().threadEpoch.load();
  ASSERT_TRUE(fr::state().jobs.push(quit));
  frtest::initOrFail();
  Image src = frtest::patterned(8, 8, 2);
  Source source(src);
  Ring ring(8, 8, 1);
  ASSERT_NE(fr_ring_generation(ring.id), 0u);
  int64_t job = copyOnce(ring.id, source, 8, 8);
  ASSERT_TRUE(frtest::completionOf(job).has_value());
}

TEST(CopyThread, QuitJobRunsAfterTheJobsBeforeIt) {
  frtest::initOrFail();
  int ring = fr_ring_create(4, 4, 1);
  ASSERT_GT(ring, 0);
  frtest::waitGeneration(ring);
  std::thread stopper;
  {
    std::lock_guard<std::mutex> lock(backend().ringsMutexForTesting());
    ASSERT_EQ(fr_ring_grow(ring, 2), 2);
    while (!fr::state().jobs.empty()) std::this_thread::yield();  // taken: the thread is mid-pass
    for (int s = 3; s <= 20; ++s) ASSERT_EQ(fr_ring_grow(ring, s), s);
    stopper = std::thread([] { fr_shutdown(); });
    // The shutdown is queued behind the grows while the copy thread waits for the lock.
    while (fr::state().running.load() != 0) std::this_thread::yield();
  }
  stopper.join();
  void* surfaces[32];
  uint32_t ids[32];
  int n = backend().ringSurfaces(ring, surfaces, ids, 32);
  EXPECT_EQ(n, 20);
  for (int i = 0; i < n; ++i) static_cast<fr::platform::Surface*>(surfaces[i])->release();
  frtest::initOrFail();
  fr_ring_destroy(ring);
}

TEST(CopyThread, FullQueueRefusesWithMinusThree) {
  frtest::initOrFail();
  Image src = frtest::patterned(4, 4, 3);
  Source source(src);
  Ring target(4, 4, 1);
  int64_t previous = copyOnce(target.id, source, 4, 4);
  ASSERT_TRUE(frtest::completionOf(previous).has_value());
  Ring doomed(4, 4, 1);

  std::vector<int> rings;
  std::thread stopper;
  {
    // The copy thread blocks in the first create job; the rest pile up behind it.
    std::unique_lock<std::mutex> lock(backend().ringsMutexForTesting());
    rings.push_back(fr_ring_create(4, 4, 1));
    ASSERT_GT(rings.back(), 0);
    while (!fr::state().jobs.empty()) std::this_thread::yield();  // taken, and waiting
    bool full = false;
    while (!full) {
      int r = fr_ring_create(4, 4, 1);
      ASSERT_NE(r, -1);
      if (r == -3) break;
      rings.push_back(r);
      for (int s = 2; s <= 32 && !full; ++s) {
        int g = fr_ring_grow(r, s);
        if (g == -3)
          full = true;
        else
          ASSERT_EQ(g, s);
      }
    }
    EXPECT_EQ(fr_ring_create(4, 4, 1), -3);
    EXPECT_EQ(fr_ring_grow(target.id, 2), -3);
    // The full queue is what is reported, before any surface is made for the ring.
    for (bool grow : {false, true}) {
      fr::platform::surfaceFailCreates(1);
      EXPECT_EQ(grow ? fr_ring_grow(target.id, 2) : fr_ring_create(4, 4, 1), -3);
      fr::platform::surfaceFailCreates(0);
    }
    // (fr_get_stats would wait for the backend's lock held here: read the counters directly.)
    uint64_t enqueued = fr::state().counters.enqueued.load();
    int32_t inFlight = fr::state().inFlight.load();
    int64_t refused = copyOnce(target.id, source, 4, 4);
    EXPECT_EQ(refused, -3);
    EXPECT_EQ(fr::state().counters.enqueued.load(), enqueued);
    EXPECT_EQ(fr::state().inFlight.load(), inFlight);
    // The refused copy still counts as the slot's latest.
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(fr_readback(target.id, 0, previous, buf.data(), 16, 4, 0), 3);
    // A destroy that finds no room is queued by a later call.
    fr_ring_destroy(doomed.id);
    EXPECT_EQ(fr::state().rings[doomed.id].state.load(), fr::kRingDestroying);
    // A shutdown with a full queue pushes no quit job; the thread still ends.
    stopper = std::thread([] { fr_shutdown(); });
    while (fr::state().running.load() != 0) std::this_thread::yield();
  }
  stopper.join();
  frtest::initOrFail();
  frtest::waitGeneration(rings.back());
  int64_t next = copyOnce(target.id, source, 4, 4);  // pushes the pending destroy too
  ASSERT_TRUE(frtest::completionOf(next).has_value());
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fr::state().rings[doomed.id].state.load() != fr::kRingFree &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  EXPECT_EQ(fr::state().rings[doomed.id].state.load(), fr::kRingFree);
  doomed.id = -1;
  for (int r : rings) fr_ring_destroy(r);
}

TEST(JobQueue, OneProducerOneConsumerKeepOrder) {
  auto queue = std::make_unique<fr::JobQueue>();
  constexpr uint64_t kJobs = 200000;
  std::thread consumer([&] {
    uint64_t expected = 1;
    fr::Job job;
    while (expected <= kJobs) {
      if (!queue->pop(job)) {
        queue->wait(50);
        continue;
      }
      ASSERT_EQ(job.copy.id, expected);
      ++expected;
    }
  });
  int fullSeen = 0;
  for (uint64_t id = 1; id <= kJobs; ++id) {
    fr::Job job;
    job.kind = fr::kJobCopy;
    job.copy.id = id;
    while (!queue->push(job)) {
      ++fullSeen;
      std::this_thread::yield();
    }
  }
  consumer.join();
  EXPECT_TRUE(queue->empty());
}

TEST(JobQueue, HoldsAtMost1023) {
  auto queue = std::make_unique<fr::JobQueue>();
  fr::Job job;
  int pushed = 0;
  while (queue->push(job)) ++pushed;
  EXPECT_EQ(pushed, 1023);
  EXPECT_FALSE(queue->hasRoom());
  ASSERT_TRUE(queue->pop(job));
  EXPECT_TRUE(queue->push(job));
}

}  // namespace
