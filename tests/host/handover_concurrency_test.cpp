// Handover under load: a reader thread acquiring as fast as it can against a control thread
// that publishes and collects for at least a second. Every table the reader sees is whole,
// tables only get newer, and each is freed exactly once, never on the reader's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/host/handover.h"

namespace tarnel::audio {
namespace {

std::atomic<int> liveTables{0};
std::atomic<int> freedOffControl{0};
std::thread::id controlThread;

struct Table {
  explicit Table(std::uint64_t s) : serial(s), words(32, s * 2654435761u) { ++liveTables; }
  ~Table() {
    if (std::this_thread::get_id() != controlThread) ++freedOffControl;
    --liveTables;
  }
  bool whole() const {
    for (std::uint64_t w : words) {
      if (w != serial * 2654435761u) return false;
    }
    return true;
  }
  std::uint64_t serial;
  std::vector<std::uint64_t> words;
};

TEST(HandoverConcurrency, ReaderAgainstPublisherForASecond) {
  controlThread = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> broken{0};
  std::atomic<std::uint64_t> backwards{0};
  std::atomic<std::uint64_t> reads{0};
  std::uint64_t published = 0;
  {
    auto h = std::make_unique<Handover<Table>>();
    std::thread reader([&] {
      std::uint64_t last = 0;
      while (!stop.load(std::memory_order_acquire)) {
        Table const* t = h->acquire();
        reads.fetch_add(1, std::memory_order_relaxed);
        if (t == nullptr) continue;
        if (!t->whole()) broken.fetch_add(1, std::memory_order_relaxed);
        if (t->serial < last) backwards.fetch_add(1, std::memory_order_relaxed);
        last = t->serial;
      }
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    while (std::chrono::steady_clock::now() < until || published < 100000) {
      // Bursts larger than the ring, so pending and displacement take part too.
      int const burst = static_cast<int>(published % 23) + 1;
      for (int i = 0; i < burst; ++i) h->publish(std::make_unique<Table>(++published));
      h->collect();
      Table const* latest = h->latest();
      ASSERT_NE(latest, nullptr);
      EXPECT_EQ(latest->serial, published);
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    h->collect();
  }
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(freedOffControl.load(), 0);
  EXPECT_EQ(liveTables.load(), 0);
}

}  // namespace
}  // namespace tarnel::audio
