/*
 * Runs queued tasks one after another on a thread the queue owns: async appends under the mutex
 * and wakes the thread, sync is an async whose caller waits, and closing lets the queue drain
 * first.
 */
#include "audio/host/platform/serial_queue.h"

namespace tarnel::audio::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(std::function<void()> const& task) {
  std::mutex m;
  std::condition_variable ran;
  bool finished = false;
  async([&] {
    task();
    std::lock_guard lock(m);
    finished = true;
    // Notified with m held, so the waiter cannot return and destroy m and ran while they are still
    // in use here.
    ran.notify_one();
  });
  std::unique_lock lock(m);
  ran.wait(lock, [&] { return finished; });
}

std::uint64_t SerialQueue::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void SerialQueue::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // closing, with nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop();
    lock.unlock();
    task();
    // Frees the task's captures without the lock and before the task counts as finished.
    task = nullptr;
    lock.lock();
    ++finished_;
  }
}

}  // namespace tarnel::audio::platform
