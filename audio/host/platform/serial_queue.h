// A serial task queue: stands in for a serial dispatch queue. Tasks run one at a time, in the
// order given, on the queue's own thread. async and sync may be called from any thread except
// the queue's own (sync there would wait for itself); the destructor runs the tasks already
// queued, then joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

namespace tarnel::audio::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(SerialQueue const&) = delete;
  SerialQueue& operator=(SerialQueue const&) = delete;

  void async(std::function<void()> task);
  // Runs the task on the queue after every task queued before it, and waits for it.
  void sync(std::function<void()> const& task);
  std::string const& label() const { return label_; }
  // Whether the calling thread is the queue's own.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Tasks finished so far.
  std::uint64_t finished() const;

 private:
  void loop();

  std::string const label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::queue<std::function<void()>> tasks_;
  std::uint64_t finished_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace tarnel::audio::platform
