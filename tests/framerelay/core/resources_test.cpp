// What rings and test sources hold of the process: descriptors and shared memory come back when
// they are destroyed, and a ring that cannot get every surface is refused as a whole while the
// process keeps descriptors for its other work.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framerelay/copy_backend.h"
#include "framerelay/platform/surface.h"
#include "tests/framerelay/core/support.h"
#include "tests/framerelay/monitor/test_support.h"

namespace {

std::atomic<uint64_t> manualNow{1000000000};
uint64_t manualClock() {
  return manualNow.load();
}

// Resident shared memory of the process in kB, from /proc/self/status.
long rssShmemKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssShmem:", 0) == 0) return std::stol(line.substr(9));
  return -1;
}

// Memory held by the shared-memory files the process has open, in kB: a leaked descriptor keeps
// its surface's pages even when nothing maps them.
long memfdKb() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long kb = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    struct stat st {};
    if (std::strncmp(link, "/memfd:", 7) == 0 && ::stat(path.c_str(), &st) == 0)
      kb += long(st.st_blocks) / 2;
  }
  ::closedir(d);
  return kb;
}

// Waits (bounded, as a guard against hangs) until the copy thread has dropped a ring.
void waitRingGone(int ring) {
  auto* backend = static_cast<fr::CopyBackend*>(fr::currentBackend());
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (backend->holdsRingForTesting(ring) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// One round: a 1080p ring of 4 slots and a test source, one copy, both destroyed.
void ringRound(const frtest::Image& src) {
  frtest::Source source(src);
  ASSERT_EQ(source.result, 0);
  int ring = fr_ring_create(1920, 1080, 4);
  ASSERT_GT(ring, 0);
  int64_t job = fr_copy_enqueue(ring, 0, source.handle, 8, 0, 0, 0, 1920, 1080, -1, 0);
  ASSERT_GT(job, 0);
  auto rec = frtest::completionOf(job);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 0);
  fr_ring_destroy(ring);
  waitRingGone(ring);
}

TEST(Resources, DestroyedRingsAndSourcesGiveBackDescriptorsAndMemory) {
  FR_IN_FRESH_PROCESS({
    fr::setClockForTesting(manualClock);
    frtest::initOrFail();
    frtest::Image src = frtest::patterned(1920, 1080, 3);
    fr::Backend* backend = fr::currentBackend();
    // Lets the copy thread's next sweep drop the cached source of the rounds so far.
    auto sweepSources = [&] {
      manualNow += 3000000000;
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (backend->cachedSources() != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(backend->cachedSources(), 0u);
    };
    ringRound(src);  // the first round makes the copy engine's threads and pools
    sweepSources();
    const int fdsBefore = fr::test::openDescriptorCount();
    const long shmemBefore = rssShmemKb();
    const long memfdBefore = memfdKb();
    ASSERT_GE(fdsBefore, 0);
    ASSERT_GE(shmemBefore, 0);
    for (int round = 0; round < 20; ++round) ringRound(src);
    sweepSources();
    EXPECT_EQ(fr::test::openDescriptorCount(), fdsBefore);
    // One 1080p surface is about 8 MB; twenty rounds touched forty of them.
    EXPECT_LT(rssShmemKb() - shmemBefore, 1024) << "kB of shared memory kept mapped";
    EXPECT_EQ(memfdKb(), memfdBefore) << "kB of shared memory kept by descriptors";
    EXPECT_EQ(frtest::stats().ringBytes, 0u);
    EXPECT_EQ(fr::platform::Surface::liveCount(), 0u);
    fr_shutdown();
  });
}

TEST(Resources, ARingThatCannotGetItsSurfacesIsRefusedAndTheProcessKeepsWorking) {
  FR_IN_FRESH_PROCESS({
    frtest::initOrFail();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    int small = fr_ring_create(64, 16, 1);
    ASSERT_GT(small, 0);
    std::vector<int> rings;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
      int ring = fr_ring_create(64, 16, 32);
      if (ring > 0) {
        rings.push_back(ring);
      } else {
        EXPECT_EQ(ring, -1);
        ++refused;
      }
    }
    EXPECT_GT(refused, 0);
    ASSERT_FALSE(rings.empty());
    // A grow that cannot have its surfaces is refused too, and the ring keeps its one slot.
    EXPECT_EQ(fr_ring_grow(small, 32), -1);
    EXPECT_EQ(fr_ring_grow(small, 1), 1);

    // The process can still open what it needs.
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sock, 0);
    if (sock >= 0) ::close(sock);
    char err[128] = "";
    const std::string service = "fr-test.limits." + std::to_string(::getpid());
    EXPECT_EQ(fr_mon_start(service.c_str(), err, sizeof err), 0) << err;
    fr_mon_stop();
    frtest::Image src = frtest::patterned(64, 16, 8);
    frtest::Source source(src);
    ASSERT_EQ(source.result, 0);

    // Every ring that was accepted has all of its slots.
    for (int ring : rings) {
      int64_t job = fr_copy_enqueue(ring, 31, source.handle, 8, 0, 0, 0, 64, 16, -1, 0);
      ASSERT_GT(job, 0);
      auto rec = frtest::completionOf(job);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->status, 0) << "ring " << ring;
    }

    // Once rings are destroyed their descriptors serve new ones.
    for (int ring : rings) {
      fr_ring_destroy(ring);
      waitRingGone(ring);
    }
    int again = fr_ring_create(64, 16, 32);
    EXPECT_GT(again, 0);
    fr_ring_destroy(again);
    fr_ring_destroy(small);
    fr_shutdown();
  });
}

}  // namespace
