#pragma once
// A small pool of render threads that share one block's independent tasks (the mixes) with the
// block thread. Made and joined on the control thread with the engine; `run` is called on the
// block thread and returns when every task has finished. Neither side allocates, locks or logs
// per block: a woken worker spins briefly for the next block and only then sleeps on a futex,
// so a short wait costs no system call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tarnel::audio {

class RenderWorkers {
 public:
  // task(context, index, lane) renders task `index` with the work area of `lane` (0 is the
  // block thread's, 1.. the workers').
  using Task = void (*)(void* context, int index, int lane) noexcept;

  // Control thread. Starts `count` workers (none when count < 1).
  explicit RenderWorkers(int count);
  // Control thread. Wakes and joins every worker.
  ~RenderWorkers();
  RenderWorkers(RenderWorkers const&) = delete;
  RenderWorkers& operator=(RenderWorkers const&) = delete;

  int count() const noexcept { return static_cast<int>(workers_.size()); }

  // The worker count that suits this machine: its cores less one, none on one core.
  static int machineCount() noexcept;

  // Block thread. Runs task(context, i, lane) for every i < tasks on at most `lanes` threads
  // (this one included) and returns when all are done. The first call from a thread under
  // real-time scheduling gives the workers the same policy and priority.
  void run(int tasks, int lanes, Task task, void* context) noexcept;

 private:
  struct alignas(64) Worker {
    std::atomic<std::uint32_t> wake{0};  // bumped by the block thread to start a job
    std::atomic<std::uint32_t> done{0};  // set to `wake` by the worker when it finished
    std::atomic<std::uint32_t> sleeping{0};
    std::thread thread;
  };

  void workerLoop(Worker& self, int lane) noexcept;
  void claimAndRun(int lane) noexcept;
  void adoptScheduling() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
  bool schedulingChecked_ = false;
  // The job being run: written by the block thread before it wakes the workers, read by the
  // woken ones; not touched again until every woken worker reported done.
  Task task_ = nullptr;
  void* context_ = nullptr;
  int tasks_ = 0;
  alignas(64) std::atomic<int> next_{0};
};

}  // namespace tarnel::audio
