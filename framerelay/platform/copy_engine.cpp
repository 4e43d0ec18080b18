/*
 * Runs recorded copies on the CPU, with one detached worker thread per queue and one completion
 * thread shared by all queues. An encoder appends commands to its command buffer, commit() puts
 * the buffer on the queue, the worker checks and executes it, and the completion thread calls its
 * handlers and then frees its place in the queue. A QueueCore is shared by the queue, its buffers
 * and its worker, so committed work finishes even after the queue object is gone. Fault switches,
 * hold and delay live in one process-wide Engine, so they affect every device and queue.
 */
#include "framerelay/platform/copy_engine.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace fr::platform {

namespace {

// Uses up one unit of the counter, if there is one. A failed exchange reloads n, so with a count
// of 2 and three callers at once, exactly two get true and the counter stops at 0.
bool takeFault(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Process-wide engine state: the device list, the fault switches and the completion thread.
struct Engine {
  // Guards the device list and the default device. The switches below are atomics, and the hold
  // flag and the done list have mutexes of their own.
  std::mutex mutex;
  std::vector<DevicePtr> devices;
  DevicePtr defaultDevice;

  std::atomic<int> failQueues{0};
  std::atomic<int> failCommandBuffers{0};
  std::atomic<int> failTextures{0};
  std::atomic<int> failBuffers{0};
  std::atomic<int> errorCommits{0};
  std::atomic<int> errorCode{kCommandBufferErrorInternal};
  std::atomic<bool> deviceRemoved{false};
  std::atomic<int> delayMicros{0};
  std::atomic<int> pending{0};
  std::atomic<uint64_t> synchronizes{0};

  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool hold = false;

  std::mutex doneMutex;
  std::condition_variable doneReady;
  std::deque<CommandBufferPtr> done;
  bool completionThreadStarted = false;

  Engine() {
    GpuDeviceDesc d;
    d.name = "Software Copy Engine";
    d.registryId = 0x1000;
    d.lowPower = true;
    d.unifiedMemory = true;
    devices.push_back(std::make_shared<GpuDevice>(d));
    defaultDevice = devices.front();
  }

  static Engine& get() {
    // Never deleted, because the detached threads go on using it until the process ends.
    static Engine* engine = new Engine;
    return *engine;
  }

  void waitWhileHeld() {
    std::unique_lock<std::mutex> lock(holdMutex);
    holdChanged.wait(lock, [&] { return !hold; });
  }

  void handOver(CommandBufferPtr cb);
};

}  // namespace

// Shared by a queue, its command buffers and its worker thread.
struct QueueCore {
  std::mutex mutex;
  // Serves two kinds of waiter, the worker waiting for work and callers waiting for a free place,
  // so signals use notify_all.
  std::condition_variable changed;
  std::deque<CommandBufferPtr> committed;
  int maxCount = 0;
  int outstanding = 0;  // made and not yet through completion
  bool closed = false;
};

struct QueueWorker {
  // Holds its own reference to the core, which lets it outlive the CommandQueue.
  static void run(std::shared_ptr<QueueCore> core) {
    pthread_setname_np(pthread_self(), "fr-gpu-queue");
    Engine& engine = Engine::get();
    for (;;) {
      CommandBufferPtr cb;
      {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->changed.wait(lock, [&] { return core->closed || !core->committed.empty(); });
        // Reached only when closed with nothing left, so a closed queue still runs all it had
        // committed.
        if (core->committed.empty()) return;
        cb = std::move(core->committed.front());
        core->committed.pop_front();
      }
      // The buffer is already off the list and the queue's lock is free, so commits go on while
      // the engine is held.
      engine.waitWhileHeld();
      if (int us = engine.delayMicros.load(); us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
      int error = kCommandBufferErrorNone;
      // Device removal is tested when the buffer runs, and comes first, so it uses up no injected
      // error. In both error cases the commands are not executed.
      if (engine.deviceRemoved.load()) {
        error = kCommandBufferErrorDeviceRemoved;
      } else if (takeFault(engine.errorCommits)) {
        error = engine.errorCode.load();
      } else {
        error = cb->execute();
      }
      // The error is stored before the status, so a thread that sees Error also reads the right
      // code. Both are visible before the handlers have run.
      cb->error_.store(error);
      cb->status_.store(int(error == kCommandBufferErrorNone ? CommandBufferStatus::Completed
                                                             : CommandBufferStatus::Error));
      engine.handOver(std::move(cb));
    }
  }

  static void finish(CommandBuffer& cb) { cb.runHandlers(); }
};

namespace {

// Handlers of all queues run here one at a time, so a slow one delays the rest. A handler must not
// wait for a place in a full queue, as places of committed buffers are freed on this thread.
void completionThread() {
  pthread_setname_np(pthread_self(), "fr-gpu-done");
  Engine& engine = Engine::get();
  for (;;) {
    CommandBufferPtr cb;
    {
      std::unique_lock<std::mutex> lock(engine.doneMutex);
      engine.doneReady.wait(lock, [&] { return !engine.done.empty(); });
      cb = std::move(engine.done.front());
      engine.done.pop_front();
    }
    QueueWorker::finish(*cb);
  }
}

void Engine::handOver(CommandBufferPtr cb) {
  std::lock_guard<std::mutex> lock(doneMutex);
  // Started on first use; doneMutex makes sure that this happens once.
  if (!completionThreadStarted) {
    std::thread(completionThread).detach();
    completionThreadStarted = true;
  }
  done.push_back(std::move(cb));
  doneReady.notify_one();
}

// The sums are 64-bit so that large ints cannot overflow. At width 64, x = 10 with w = 54 fits
// exactly and w = 55 does not. Empty regions pass.
bool regionInside(const Texture* t, Origin o, Extent e) {
  return t != nullptr && o.x >= 0 && o.y >= 0 && e.w >= 0 && e.h >= 0 && o.z == 0 && e.d == 1 &&
         int64_t(o.x) + e.w <= t->width() && int64_t(o.y) + e.h <= t->height();
}

}  // namespace

Texture::~Texture() {
  if (surface_ != nullptr) surface_->release();
}

QueuePtr GpuDevice::newCommandQueue(int maxCommandBufferCount) {
  // A bad count is refused first, so it does not use up an injected fault.
  if (maxCommandBufferCount < 1 || takeFault(Engine::get().failQueues)) return nullptr;
  auto queue = std::shared_ptr<CommandQueue>(new CommandQueue);
  queue->core_ = std::make_shared<QueueCore>();
  queue->core_->maxCount = maxCommandBufferCount;
  std::thread(QueueWorker::run, queue->core_).detach();
  return queue;
}

TexturePtr GpuDevice::newTexture(const TextureDesc& desc, Surface* surface, int plane) {
  if (surface == nullptr || plane != 0 || surface->bytesPerElement() != 4 || desc.width < 1 ||
      desc.height < 1 || desc.width > surface->width() || desc.height > surface->height())
    return nullptr;
  if (takeFault(Engine::get().failTextures)) return nullptr;
  auto texture = std::shared_ptr<Texture>(new Texture);
  texture->desc_ = desc;
  // Balanced by the release in ~Texture.
  surface->retain();
  texture->surface_ = surface;
  return texture;
}

BufferPtr GpuDevice::newBuffer(size_t length) {
  if (takeFault(Engine::get().failBuffers)) return nullptr;
  auto buffer = std::shared_ptr<GpuBuffer>(new GpuBuffer);
  buffer->bytes_.assign(length, 0);
  return buffer;
}

// Only records; regions are checked in execute(), so a bad one shows up as the buffer's error
// code. Slices and levels are ignored.
void BlitEncoder::copyTexture(Texture* src, int srcSlice, int srcLevel, Origin srcOrigin,
                              Extent size, Texture* dst, int dstSlice, int dstLevel,
                              Origin dstOrigin) {
  (void)srcSlice, (void)srcLevel, (void)dstSlice, (void)dstLevel;
  CommandBuffer::Command c;
  c.kind = CommandBuffer::Command::TextureToTexture;
  c.src = src;
  c.dstTexture = dst;
  c.srcOrigin = srcOrigin;
  c.dstOrigin = dstOrigin;
  c.size = size;
  owner_->commands_.push_back(c);
}

void BlitEncoder::copyTextureToBuffer(Texture* src, int srcSlice, int srcLevel, Origin srcOrigin,
                                      Extent size, GpuBuffer* dst, size_t dstOffset,
                                      size_t bytesPerRow, size_t bytesPerImage) {
  (void)srcSlice, (void)srcLevel;
  CommandBuffer::Command c;
  c.kind = CommandBuffer::Command::TextureToBuffer;
  c.src = src;
  c.dstBuffer = dst;
  c.srcOrigin = srcOrigin;
  c.size = size;
  c.dstOffset = dstOffset;
  c.bytesPerRow = bytesPerRow;
  c.bytesPerImage = bytesPerImage;
  owner_->commands_.push_back(c);
}

void BlitEncoder::synchronize(Texture* texture) {
  CommandBuffer::Command c;
  c.kind = CommandBuffer::Command::Synchronize;
  // The texture goes in dstTexture and src stays null, so execute() must handle this kind before
  // it reads src.
  c.dstTexture = texture;
  owner_->commands_.push_back(c);
}

// Nothing to flush, as each command went straight into the command buffer.
void BlitEncoder::endEncoding() {}

CommandBuffer::CommandBuffer(std::shared_ptr<QueueCore> queue) : queue_(std::move(queue)) {}

BlitEncoder* CommandBuffer::blitCommandEncoder() {
  // One encoder per command buffer; later calls return the same one and add to the same list.
  if (!encoder_) encoder_.reset(new BlitEncoder(this));
  return encoder_.get();
}

// Add handlers before commit(), because the completion thread walks this list without a lock.
void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  int expected = int(CommandBufferStatus::NotEnqueued);
  // Only the first commit passes; a repeated one does nothing.
  if (!status_.compare_exchange_strong(expected, int(CommandBufferStatus::Committed))) return;
  // Counted before the worker can see the buffer, so its completion cannot lower the count first.
  Engine::get().pending.fetch_add(1);
  std::lock_guard<std::mutex> lock(queue_->mutex);
  // The queue's own reference keeps the buffer alive if the caller drops its pointer after
  // committing.
  queue_->committed.push_back(shared_from_this());
  queue_->changed.notify_all();
}

CommandBufferStatus CommandBuffer::status() const {
  return CommandBufferStatus(status_.load());
}

int CommandBuffer::errorCode() const {
  return error_.load();
}

void CommandBuffer::runHandlers() {
  for (auto& h : handlers_) h(*this);
  // Clearing frees what the handlers captured, including a pointer to this buffer that would
  // otherwise keep it alive. The pending count drops afterwards, so 0 means that all handlers have
  // returned.
  handlers_.clear();
  Engine::get().pending.fetch_sub(1);
  release();
}

// Called once per buffer: by runHandlers() after a commit, or by the deleter if it was never
// committed.
void CommandBuffer::release() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  --queue_->outstanding;
  queue_->changed.notify_all();
}

int CommandBuffer::execute() {
  // All commands are checked before any is run, so an invalid one leaves every destination
  // untouched.
  for (const Command& c : commands_) {
    switch (c.kind) {
      case Command::TextureToTexture:
        if (!regionInside(c.src, c.srcOrigin, c.size) ||
            !regionInside(c.dstTexture, c.dstOrigin, c.size))
          return kCommandBufferErrorInvalidResource;
        break;
      case Command::TextureToBuffer: {
        if (!regionInside(c.src, c.srcOrigin, c.size) || c.dstBuffer == nullptr)
          return kCommandBufferErrorInvalidResource;
        size_t row = size_t(c.size.w) * 4;
        // The last row needs only its pixels, not a full stride. For w = 10, h = 3, offset 0 and
        // bytesPerRow 64, the buffer needs 2 * 64 + 40 = 168 bytes.
        if (c.size.h > 0 &&
            (c.bytesPerRow < row ||
             c.dstOffset + (size_t(c.size.h) - 1) * c.bytesPerRow + row > c.dstBuffer->length()))
          return kCommandBufferErrorInvalidResource;
        break;
      }
      case Command::Synchronize:
        if (c.dstTexture == nullptr) return kCommandBufferErrorInvalidResource;
        break;
    }
  }
  for (const Command& c : commands_) {
    size_t row = size_t(c.size.w) * 4;
    if (c.kind == Command::Synchronize) {
      Engine::get().synchronizes.fetch_add(1);
      continue;
    }
    const Surface* s = c.src->surface();
    // Pixels are 4 bytes, so x = 3, y = 2 with 256 bytes per row starts at 2 * 256 + 12 = 524.
    const uint8_t* from =
        s->baseAddress() + size_t(c.srcOrigin.y) * s->bytesPerRow() + size_t(c.srcOrigin.x) * 4;
    if (c.kind == Command::TextureToTexture) {
      const Surface* d = c.dstTexture->surface();
      uint8_t* to =
          d->baseAddress() + size_t(c.dstOrigin.y) * d->bytesPerRow() + size_t(c.dstOrigin.x) * 4;
      // Both textures may lie over one surface, so a row can overlap its own source; memmove
      // allows that.
      for (int r = 0; r < c.size.h; ++r)
        std::memmove(to + size_t(r) * d->bytesPerRow(), from + size_t(r) * s->bytesPerRow(), row);
    } else {
      uint8_t* to = c.dstBuffer->contents() + c.dstOffset;
      // Rows are spaced by the caller's bytesPerRow, and bytes between them keep their old values.
      for (int r = 0; r < c.size.h; ++r)
        std::memcpy(to + size_t(r) * c.bytesPerRow, from + size_t(r) * s->bytesPerRow(), row);
    }
  }
  return kCommandBufferErrorNone;
}

// Does not wait for the worker, which finishes the committed buffers and then exits.
CommandQueue::~CommandQueue() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->closed = true;
  core_->changed.notify_all();
}

CommandBufferPtr CommandQueue::commandBufferWithUnretainedReferences() {
  if (takeFault(Engine::get().failCommandBuffers)) return nullptr;
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    // With a limit of 2, a third call blocks until one of the first two completes or is dropped
    // uncommitted.
    core_->changed.wait(lock, [&] { return core_->outstanding < core_->maxCount; });
    ++core_->outstanding;
  }
  return CommandBufferPtr(new CommandBuffer(core_), [](CommandBuffer* cb) {
    // A buffer dropped without commit gives its place in the queue back.
    if (cb->status() == CommandBufferStatus::NotEnqueued) cb->release();
    delete cb;
  });
}

int CommandQueue::maxCommandBufferCount() const {
  // Read without the lock, as it is set once before the queue is handed out.
  return core_->maxCount;
}

std::vector<DevicePtr> copyAllDevices() {
  Engine& e = Engine::get();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Returns a copy, whose pointers keep the devices alive if a test replaces the list.
  return e.devices;
}

DevicePtr systemDefaultDevice() {
  Engine& e = Engine::get();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.defaultDevice;
}

void setDevicesForTesting(std::vector<GpuDeviceDesc> devices, int defaultIndex) {
  Engine& e = Engine::get();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.devices.clear();
  for (auto& d : devices) e.devices.push_back(std::make_shared<GpuDevice>(std::move(d)));
  // An index outside the list gives no default device: with two devices, both -1 and 2 do.
  e.defaultDevice = defaultIndex >= 0 && size_t(defaultIndex) < e.devices.size()
                        ? e.devices[size_t(defaultIndex)]
                        : nullptr;
}

void copyEngineFailQueues(int n) {
  // These setters replace the remaining count rather than add to it, so 0 switches the fault off.
  Engine::get().failQueues.store(n);
}
void copyEngineFailCommandBuffers(int n) {
  Engine::get().failCommandBuffers.store(n);
}
void copyEngineFailTextures(int n) {
  Engine::get().failTextures.store(n);
}
void copyEngineFailBuffers(int n) {
  Engine::get().failBuffers.store(n);
}

void copyEngineErrorCommits(int n, int code) {
  Engine& e = Engine::get();
  // The code is stored before the count, so a worker that takes one of the new faults does not
  // report the previous code.
  e.errorCode.store(code);
  e.errorCommits.store(n);
}

void copyEngineSetDeviceRemoved(bool removed) {
  Engine::get().deviceRemoved.store(removed);
}

void copyEngineHold(bool hold) {
  Engine& e = Engine::get();
  {
    // The flag changes under the mutex so that a worker about to wait cannot miss the wake-up. A
    // buffer already past the check is not stopped.
    std::lock_guard<std::mutex> lock(e.holdMutex);
    e.hold = hold;
  }
  e.holdChanged.notify_all();
}

void copyEngineSetDelayMicros(int us) {
  // Values of 0 or less mean no delay.
  Engine::get().delayMicros.store(us);
}

// Buffers dropped without a commit are never counted.
int copyEnginePending() {
  return Engine::get().pending.load();
}

uint64_t copyEngineSynchronizeCount() {
  return Engine::get().synchronizes.load();
}

}  // namespace fr::platform
