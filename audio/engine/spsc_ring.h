#pragma once
// A lock-free ring of pointers with one producer thread and one consumer thread. The capacity
// is a power of two and one slot stays empty; each index sits on a cache line of its own. The
// producer stores the entry and then publishes its index with release order; the consumer
// reads the producer's index with acquire order, takes the entry, then publishes its own.

#include <array>
#include <atomic>
#include <cstdint>

namespace tarnel::audio {

template <typename T, std::uint32_t Capacity>
class SpscRing {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "power of two");

 public:
  static constexpr std::uint32_t mask = Capacity - 1;

  // Producer side.
  bool hasRoom() const noexcept {
    std::uint32_t const w = write_.load(std::memory_order_relaxed);
    return ((w + 1) & mask) != read_.load(std::memory_order_acquire);
  }
  bool push(T* item) noexcept {
    std::uint32_t const w = write_.load(std::memory_order_relaxed);
    std::uint32_t const next = (w + 1) & mask;
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[w] = item;
    write_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side: the oldest entry, or null when empty.
  T* pop() noexcept {
    std::uint32_t const r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    T* item = slots_[r];
    read_.store((r + 1) & mask, std::memory_order_release);
    return item;
  }
  bool empty() const noexcept {
    return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
  }

  // Either side while the other is not running (construction, destruction).
  void clear() noexcept {
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<T*, Capacity> slots_{};
  alignas(64) std::atomic<std::uint32_t> write_{0};
  alignas(64) std::atomic<std::uint32_t> read_{0};
};

}  // namespace tarnel::audio
