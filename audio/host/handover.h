#pragma once
// Hands whole, immutable tables from the control thread, which alone builds and frees them, to
// one real-time reader thread, and brings every superseded table back to be freed. Construction,
// publish, collect, latest and destruction run on the control thread; acquire runs on the reader
// thread and never allocates, frees, locks or waits. The object is destroyed only when the
// reader can no longer run.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "audio/engine/spsc_ring.h"

namespace tarnel::audio {

template <typename T>
class alignas(64) Handover {
 public:
  static constexpr std::uint32_t incomingSlots = 16;
  static constexpr std::uint32_t retiredSlots = 64;

  // A non-null initial table is the reader's table from the start, with no ring traffic.
  explicit Handover(std::unique_ptr<T> initial = nullptr) {
    if (initial) {
      current_ = initial.get();
      owned_.push_back(std::move(initial));
    }
  }
  ~Handover() = default;
  Handover(Handover const&) = delete;
  Handover& operator=(Handover const&) = delete;

  // Control thread. Takes the table over; one that cannot be placed yet waits in pending,
  // displacing (and freeing) an older waiting one that the reader never saw.
  void publish(std::unique_ptr<T> table) {
    pending_ = std::move(table);
    place();
  }

  // Reader thread. Jumps to the newest handed-over table and returns it (null before the
  // first). Every table left behind goes back through the retired ring while it has room.
  T* acquire() noexcept {
    while (T* next = incoming_.pop()) {
      if (current_ != nullptr) retired_.push(current_);
      current_ = next;
    }
    return current_;
  }

  // Control thread. Frees the tables the reader handed back, then retries a waiting table.
  void collect() {
    while (T* back = retired_.pop()) {
      auto const it = std::find_if(owned_.begin(), owned_.end(),
                                   [back](std::unique_ptr<T> const& p) { return p.get() == back; });
      if (it != owned_.end()) owned_.erase(it);
    }
    if (pending_) place();
  }

  // Control thread. The newest table the control side knows: the waiting one, else the last
  // handed over, else null.
  T* latest() const noexcept {
    if (pending_) return pending_.get();
    return owned_.empty() ? nullptr : owned_.back().get();
  }

  // Control thread (diagnostics and tests): tables handed over and not yet freed, and whether
  // one waits for room.
  std::size_t ownedCount() const noexcept { return owned_.size(); }
  bool hasPending() const noexcept { return pending_ != nullptr; }

 private:
  void place() {
    if (owned_.capacity() == owned_.size()) owned_.reserve(owned_.size() * 2 + 4);
    if (incoming_.push(pending_.get())) owned_.push_back(std::move(pending_));
  }

  SpscRing<T, incomingSlots> incoming_;
  SpscRing<T, retiredSlots> retired_;
  // Control side: every table placed in incoming and not yet freed, in hand-over order.
  std::vector<std::unique_ptr<T>> owned_;
  std::unique_ptr<T> pending_;
  // Reader side.
  alignas(64) T* current_ = nullptr;
};

}  // namespace tarnel::audio
