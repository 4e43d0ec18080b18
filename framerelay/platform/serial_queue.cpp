/*
 * Runs tasks, timers and descriptor handlers one at a time on a single thread built around epoll.
 * Posting work stores it under the mutex and then writes to an eventfd, which ends the thread's
 * sleep. Each pass of the loop moves due timers behind the posted tasks, runs that batch with the
 * mutex free, then polls the descriptors. A source joins the loop through resume and leaves it
 * through a task that cancel posts, so its two handlers cannot overlap.
 */
#include "framerelay/platform/serial_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fr::platform {

namespace {

uint64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Longest sleep before the clock is read again, so that a clock a test moves without a poke is
// still noticed.
constexpr uint64_t kMaxSleepNs = 100000000;

}  // namespace

SerialQueue::SerialQueue(std::string label, Clock clock)
    : label_(std::move(label)), clock_(clock != nullptr ? clock : &monotonicNs) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake();
  // The thread must be gone before the descriptors close, since its loop still polls and reads
  // them.
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
  ::close(epoll_);
}

uint64_t SerialQueue::now() const {
  return clock_();
}

void SerialQueue::wake() {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(wakeFd_, &one, sizeof(one));
  } while (r < 0 && errno == EINTR);
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

void SerialQueue::after(uint64_t delayNs, Task task) {
  const uint64_t deadline = now() + delayNs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.emplace(deadline, std::move(task));
  }
  wake();
}

void SerialQueue::sync(const Task& task) {
  if (onQueue()) {
    task();
    return;
  }
  // The posted task borrows these locals, so the caller has to stay here until done is set.
  // Notifying with the lock held keeps cv alive until the notify has returned.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    task();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

void SerialQueue::poke() {
  wake();
}

size_t SerialQueue::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.size();
}

void SerialQueue::run() {
  threadId_.store(std::this_thread::get_id());
  std::vector<Task> ready;
  epoll_event events[16];
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A batch already taken runs to its end first; whatever is still queued is dropped.
      if (stop_) break;
      const uint64_t t = now();
      while (!timers_.empty() && timers_.begin()->first <= t) {
        tasks_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      ready.assign(std::make_move_iterator(tasks_.begin()), std::make_move_iterator(tasks_.end()));
      tasks_.clear();
      if (!ready.empty()) {
        timeoutMs = 0;
      } else if (!timers_.empty()) {
        uint64_t wait = timers_.begin()->first - t;
        if (wait > kMaxSleepNs) wait = kMaxSleepNs;
        // Rounds up: 1500000 ns gives 2 ms, and 1 ns gives 1 ms where 0 would spin until the
        // deadline.
        timeoutMs = static_cast<int>((wait + 999999) / 1000000);
      }
    }
    // A task that posts more work also writes the eventfd, so the poll below returns at once
    // although timeoutMs was computed earlier.
    for (Task& task : ready) task();
    ready.clear();

    const int n = ::epoll_wait(epoll_, events, 16, timeoutMs);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t count;
        while (::read(wakeFd_, &count, sizeof(count)) > 0) {
        }
        continue;
      }
      // The copy keeps the source alive and lets its handler run with the mutex free, so the
      // handler may itself post tasks or cancel.
      std::shared_ptr<ReceiveSource> source;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sources_.find(id);
        if (it != sources_.end()) source = it->second;
      }
      if (source && !source->cancelled()) source->event_();
    }
  }
}

ReceiveSource::ReceiveSource(SerialQueue& queue, int fd, SerialQueue::Task event,
                             SerialQueue::Task cancel)
    : queue_(queue), fd_(fd), event_(std::move(event)), cancel_(std::move(cancel)) {}

std::shared_ptr<ReceiveSource> ReceiveSource::create(SerialQueue& queue, int fd,
                                                     SerialQueue::Task event,
                                                     SerialQueue::Task cancel) {
  return std::make_shared<ReceiveSource>(queue, fd, std::move(event), std::move(cancel));
}

void ReceiveSource::resume() {
  if (cancelled_.load() || resumed_.exchange(true)) return;
  {
    // Registered before epoll knows the descriptor, so that the first event finds its source. The
    // map also keeps the source alive until the task posted by cancel erases it.
    std::lock_guard<std::mutex> lock(queue_.mutex_);
    id_ = queue_.nextSourceId_++;
    queue_.sources_[id_] = shared_from_this();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id_;
  ::epoll_ctl(queue_.epoll_, EPOLL_CTL_ADD, fd_, &ev);
}

void ReceiveSource::cancel() {
  if (cancelled_.exchange(true)) return;
  std::shared_ptr<ReceiveSource> self = shared_from_this();
  queue_.async([self] {
    if (self->resumed_.load()) {
      ::epoll_ctl(self->queue_.epoll_, EPOLL_CTL_DEL, self->fd_, nullptr);
      std::lock_guard<std::mutex> lock(self->queue_.mutex_);
      self->queue_.sources_.erase(self->id_);
    }
    // Runs after epoll has let go of the descriptor, so this handler may close it. Clearing both
    // handlers then frees what they captured.
    if (self->cancel_) self->cancel_();
    self->event_ = nullptr;
    self->cancel_ = nullptr;
  });
}

}  // namespace fr::platform
