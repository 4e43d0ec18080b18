// A serial task queue with delayed tasks and descriptor sources: stands in for the system's
// dispatch queues. Each queue runs its tasks, timers and source handlers one at a time, in order,
// on a thread of its own; async, after, sync, poke and the source operations may be called from
// any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fr::platform {

class ReceiveSource;

class SerialQueue {
 public:
  using Task = std::function<void()>;
  using Clock = uint64_t (*)();

  // `clock` gives the time of `after` in nanoseconds (the monotonic clock when null).
  explicit SerialQueue(std::string label, Clock clock = nullptr);
  // Stops the thread; tasks and timers not yet run are dropped. Not from the queue itself.
  ~SerialQueue();

  void async(Task task);
  // Runs `task` once the clock has advanced `delayNs` past now.
  void after(uint64_t delayNs, Task task);
  // Runs `task` on the queue and returns when it has run (runs it at once on the queue itself).
  void sync(const Task& task);
  // Makes the queue read its clock again: a test that moved a manual clock calls it.
  void poke();

  bool onQueue() const { return std::this_thread::get_id() == threadId_.load(); }
  const std::string& label() const { return label_; }
  // Timers not yet due.
  size_t pendingTimers() const;

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

 private:
  friend class ReceiveSource;
  void run();
  void wake();
  uint64_t now() const;

  std::string label_;
  Clock clock_;
  int epoll_ = -1;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::multimap<uint64_t, Task> timers_;  // deadline → task, in order of scheduling per deadline
  std::map<uint64_t, std::shared_ptr<ReceiveSource>> sources_;
  uint64_t nextSourceId_ = 1;
  bool stop_ = false;
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;
};

// Calls an event handler on a queue whenever a descriptor has input, until cancelled; then its
// cancel handler runs once on the queue, after any handler already running, and the event
// handler never runs again. The event handler should read until nothing is left.
class ReceiveSource : public std::enable_shared_from_this<ReceiveSource> {
 public:
  static std::shared_ptr<ReceiveSource> create(SerialQueue& queue, int fd, SerialQueue::Task event,
                                               SerialQueue::Task cancel);
  // Starts delivery; once only.
  void resume();
  // Stops delivery and schedules the cancel handler; later calls do nothing.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  ReceiveSource(SerialQueue& queue, int fd, SerialQueue::Task event, SerialQueue::Task cancel);

 private:
  friend class SerialQueue;
  SerialQueue& queue_;
  int fd_;
  uint64_t id_ = 0;
  SerialQueue::Task event_;
  SerialQueue::Task cancel_;
  std::atomic<bool> resumed_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace fr::platform
