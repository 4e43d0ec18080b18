#include "framerelay/state.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace fr {

namespace {

std::atomic<uint64_t (*)()> testClock{nullptr};
std::atomic<Backend* (*)()> backendFactory{nullptr};
std::atomic<uint32_t> generationCounter{1};

}  // namespace

bool JobQueue::push(const Job& job) {
  uint64_t head = head_.load(std::memory_order_relaxed);
  uint64_t next = (head + 1) % kSize;
  if (next == tail_.load(std::memory_order_acquire)) return false;
  slots_[head] = job;
  head_.store(next, std::memory_order_release);
  wake_.release();
  return true;
}

bool JobQueue::hasRoom() const {
  uint64_t head = head_.load(std::memory_order_relaxed);
  return (head + 1) % kSize != tail_.load(std::memory_order_acquire);
}

bool JobQueue::pop(Job& out) {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  out = slots_[tail];
  tail_.store((tail + 1) % kSize, std::memory_order_release);
  return true;
}

bool JobQueue::empty() const {
  return tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_acquire);
}

void JobQueue::wait(int ms) {
  if (wake_.try_acquire_for(std::chrono::milliseconds(ms))) {
    // One wake-up is enough for all the pushes it stands for.
    while (wake_.try_acquire()) {
    }
  }
}

State& state() {
  static State* s = new State;
  return *s;
}

uint64_t nowNs() {
  if (auto clock = testClock.load(std::memory_order_acquire)) return clock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void setClockForTesting(uint64_t (*clock)()) {
  testClock.store(clock, std::memory_order_release);
}

uint32_t nextGeneration() {
  uint32_t g = generationCounter.fetch_add(1);
  return g != 0 ? g : generationCounter.fetch_add(1);  // after a wrap, 0 is skipped
}

Backend* existingBackend() {
  return state().backend.load(std::memory_order_acquire);
}

Backend* currentBackend() {
  State& s = state();
  if (Backend* b = s.backend.load(std::memory_order_acquire)) return b;
  std::lock_guard<std::mutex> lock(s.backendMutex);
  Backend* b = s.backend.load(std::memory_order_acquire);
  if (b == nullptr) {
    auto factory = backendFactory.load();
    b = factory != nullptr ? factory() : makeBackend();
    s.backend.store(b, std::memory_order_release);
  }
  return b;
}

void setBackendFactoryForTesting(Backend* (*factory)()) {
  backendFactory.store(factory);
}

void copyText(const std::string& text, char* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  size_t n = std::min(text.size(), size_t(len) - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

}  // namespace fr
