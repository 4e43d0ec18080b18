/*
 * Drives a serial queue and the receive sources that run on it, using real threads, a pipe and a
 * hand-set clock. Work enters through async, after or a readable descriptor, and its effects are
 * checked once a sync has gone through the same queue. That sync is the barrier that lets the test
 * thread read plain variables written by queued tasks. Timer tests set the clock first and then
 * poke the queue, since storing a new time wakes nobody.
 */
#include "framerelay/platform/serial_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fr::platform {
namespace {

std::atomic<uint64_t> manualNow{1000};
uint64_t manualClock() {
  return manualNow.load();
}

TEST(SerialQueue, TasksFromManyThreadsRunOneAtATimeInEachSendersOrder) {
  SerialQueue q("test.order");
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> last(kThreads, -1);  // touched only on the queue
  bool outOfOrder = false;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        q.async([&, t, i] {
          // fetch_add returns the count before this task, so anything but 0 means another task is
          // still inside.
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (!q.onQueue()) overlapped = true;
          if (last[t] != i - 1) outOfOrder = true;
          last[t] = i;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  // Every async call returned before the joins did, so this empty task runs behind all 2000 of
  // them.
  q.sync([] {});
  bool done = true;
  q.sync([&] {
    for (int v : last) done = done && v == kTasks - 1;
  });
  EXPECT_TRUE(done);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(outOfOrder);
}

TEST(SerialQueue, TimersFireWhenTheClockPassesTheirDeadlineInDeadlineOrder) {
  manualNow = 1000;
  SerialQueue q("test.after", &manualClock);
  std::vector<int> fired;  // touched only on the queue
  q.after(2000, [&] { fired.push_back(2); });
  q.after(1000, [&] { fired.push_back(1); });
  // Shares deadline 2000 with the timer above; the expected {1, 11} fixes ties to the order of the
  // after calls.
  q.after(1000, [&] { fired.push_back(11); });
  q.sync([] {});
  EXPECT_EQ(q.pendingTimers(), 3u);

  manualNow = 1999;
  q.poke();
  q.sync([&] { EXPECT_TRUE(fired.empty()); });
  manualNow = 2000;
  q.poke();
  q.sync([] {});  // the timers were moved to the tasks before this one ran
  q.sync([&] { EXPECT_EQ(fired, (std::vector<int>{1, 11})); });
  manualNow = 5000;
  q.poke();
  q.sync([] {});
  q.sync([&] { EXPECT_EQ(fired, (std::vector<int>{1, 11, 2})); });
  EXPECT_EQ(q.pendingTimers(), 0u);
}

TEST(SerialQueue, SyncOnTheQueueRunsInline) {
  SerialQueue q("test.sync");
  int depth = 0;
  // An inner sync that queued itself and waited would deadlock, as the queue is busy running the
  // outer one.
  q.sync([&] { q.sync([&] { depth = 2; }); });
  EXPECT_EQ(depth, 2);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    // O_NONBLOCK lets drain stop with an error on an empty pipe instead of blocking the queue.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  int drain() const {
    char buf[64];
    int n = 0;
    ssize_t got;
    while ((got = ::read(r, buf, sizeof(buf))) > 0) n += static_cast<int>(got);
    return n;
  }
};

TEST(ReceiveSource, DeliversInputOnTheQueueUntilCancelledThenCancelsOnce) {
  SerialQueue q("test.source");
  Pipe p;
  std::atomic<int> bytes{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> offQueue{false};
  auto source = ReceiveSource::create(
      q, p.r,
      [&] {
        if (!q.onQueue()) offQueue = true;
        bytes += p.drain();
      },
      [&] { ++cancels; });
  ASSERT_EQ(::write(p.w, "abc", 3), 3);
  q.sync([] {});
  EXPECT_EQ(bytes.load(), 0);  // not resumed yet
  source->resume();
  // Readiness arrives in its own time, so poll, but with a bound: a lost event fails the test
  // rather than hanging it.
  for (int i = 0; i < 1000 && bytes.load() < 3; ++i) q.sync([] {});
  EXPECT_EQ(bytes.load(), 3);

  source->cancel();
  source->cancel();
  q.sync([] {});
  EXPECT_EQ(cancels.load(), 1);
  ASSERT_EQ(::write(p.w, "de", 2), 2);
  q.sync([] {});
  q.sync([] {});
  EXPECT_EQ(bytes.load(), 3);
  EXPECT_FALSE(offQueue.load());
}

TEST(ReceiveSource, CancelFromAnotherThreadWaitsForTheRunningHandler) {
  SerialQueue q("test.cancel");
  Pipe p;
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cancelRanDuringHandler{false};
  std::atomic<int> cancels{0};
  auto source = ReceiveSource::create(
      q, p.r,
      [&] {
        p.drain();
        inHandler = true;
        while (!release.load()) std::this_thread::yield();
        inHandler = false;
      },
      [&] {
        if (inHandler.load()) cancelRanDuringHandler = true;
        ++cancels;
      });
  source->resume();
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  while (!inHandler.load()) std::this_thread::yield();
  std::thread canceller([&] { source->cancel(); });
  // The handler spins until release is set below, so this join returns only if cancel() itself
  // does not wait for the handler; just the cancel callback has to.
  canceller.join();
  release = true;
  q.sync([] {});
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_FALSE(cancelRanDuringHandler.load());
}

}  // namespace
}  // namespace fr::platform
