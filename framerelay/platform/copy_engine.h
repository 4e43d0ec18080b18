// A software copy engine standing in for the GPU device, command queue and blit encoder.
// Devices come from an injectable list; a queue runs its committed command buffers in order on
// its own worker thread and calls their completion handlers on the engine's completion thread.
// Objects may be made and used from any thread; tests inject delays and failures through the
// fault functions at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framerelay/platform/surface.h"

namespace fr::platform {

// Command buffer error codes (the device-removed code is the one callers test for).
constexpr int kCommandBufferErrorNone = 0;
constexpr int kCommandBufferErrorInternal = 1;
constexpr int kCommandBufferErrorInvalidResource = 9;
constexpr int kCommandBufferErrorDeviceRemoved = 11;

struct GpuDeviceDesc {
  std::string name;
  uint64_t registryId = 0;
  bool lowPower = false;
  bool removable = false;
  bool unifiedMemory = true;
};

enum class StorageMode { Shared, Managed, Private };

constexpr uint32_t kTextureUsageShaderRead = 1;
constexpr uint32_t kTextureUsageRenderTarget = 4;

// 2D BGRA 8-bit normalised texture, no mipmaps.
struct TextureDesc {
  int width = 0;
  int height = 0;
  StorageMode storage = StorageMode::Shared;
  uint32_t usage = kTextureUsageShaderRead;
};

struct Origin {
  int x = 0, y = 0, z = 0;
};
struct Extent {
  int w = 0, h = 0, d = 1;
};

class GpuDevice;
class CommandQueue;
class CommandBuffer;

// A texture over plane 0 of a surface; it holds a reference to the surface.
class Texture {
 public:
  ~Texture();
  int width() const { return desc_.width; }
  int height() const { return desc_.height; }
  StorageMode storageMode() const { return desc_.storage; }
  uint32_t usage() const { return desc_.usage; }
  Surface* surface() const { return surface_; }

 private:
  friend class GpuDevice;
  TextureDesc desc_;
  Surface* surface_ = nullptr;
};

// Plain memory visible to the CPU (shared storage).
class GpuBuffer {
 public:
  size_t length() const { return bytes_.size(); }
  uint8_t* contents() { return bytes_.data(); }

 private:
  friend class GpuDevice;
  std::vector<uint8_t> bytes_;
};

using TexturePtr = std::shared_ptr<Texture>;
using BufferPtr = std::shared_ptr<GpuBuffer>;
using QueuePtr = std::shared_ptr<CommandQueue>;
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;
using DevicePtr = std::shared_ptr<GpuDevice>;

class GpuDevice {
 public:
  explicit GpuDevice(GpuDeviceDesc desc) : desc_(std::move(desc)) {}
  const std::string& name() const { return desc_.name; }
  uint64_t registryId() const { return desc_.registryId; }
  bool isLowPower() const { return desc_.lowPower; }
  bool isRemovable() const { return desc_.removable; }
  bool hasUnifiedMemory() const { return desc_.unifiedMemory; }

  // Null when the queue cannot be made.
  QueuePtr newCommandQueue(int maxCommandBufferCount);
  // Null when the surface is not 4-byte BGRA, smaller than the description, or on a fault.
  TexturePtr newTexture(const TextureDesc& desc, Surface* surface, int plane);
  // Zero-filled; null on a fault.
  BufferPtr newBuffer(size_t length);

 private:
  GpuDeviceDesc desc_;
};

// Records copies; does nothing until its command buffer is committed.
class BlitEncoder {
 public:
  void copyTexture(Texture* src, int srcSlice, int srcLevel, Origin srcOrigin, Extent size,
                   Texture* dst, int dstSlice, int dstLevel, Origin dstOrigin);
  void copyTextureToBuffer(Texture* src, int srcSlice, int srcLevel, Origin srcOrigin, Extent size,
                           GpuBuffer* dst, size_t dstOffset, size_t bytesPerRow,
                           size_t bytesPerImage);
  void synchronize(Texture* texture);
  void endEncoding();

 private:
  friend class CommandBuffer;
  explicit BlitEncoder(CommandBuffer* owner) : owner_(owner) {}
  CommandBuffer* owner_;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Completed, Error };

// Holds unretained references: whoever encodes keeps the resources alive until completion.
class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  struct Command {
    enum Kind { TextureToTexture, TextureToBuffer, Synchronize };
    Kind kind = TextureToTexture;
    Texture* src = nullptr;
    Texture* dstTexture = nullptr;
    GpuBuffer* dstBuffer = nullptr;
    Origin srcOrigin, dstOrigin;
    Extent size;
    size_t dstOffset = 0, bytesPerRow = 0, bytesPerImage = 0;
  };

  BlitEncoder* blitCommandEncoder();
  void addCompletedHandler(std::function<void(CommandBuffer&)> handler);
  void commit();
  CommandBufferStatus status() const;
  // The error code when the status is Error, else kCommandBufferErrorNone.
  int errorCode() const;

 private:
  friend class CommandQueue;
  friend class BlitEncoder;
  friend struct QueueWorker;
  explicit CommandBuffer(std::shared_ptr<struct QueueCore> queue);
  int execute();       // worker thread: runs the commands, returns an error code
  void runHandlers();  // completion thread
  void release();      // gives the buffer's place in its queue back

  std::shared_ptr<struct QueueCore> queue_;
  std::unique_ptr<BlitEncoder> encoder_;
  std::vector<Command> commands_;
  std::vector<std::function<void(CommandBuffer&)>> handlers_;
  std::atomic<int> status_{int(CommandBufferStatus::NotEnqueued)};
  std::atomic<int> error_{kCommandBufferErrorNone};
};

class CommandQueue {
 public:
  ~CommandQueue();
  // Waits while the queue's limit of uncompleted command buffers is reached (like the GPU
  // queue it stands in for); null on a fault.
  CommandBufferPtr commandBufferWithUnretainedReferences();
  int maxCommandBufferCount() const;

 private:
  friend class GpuDevice;
  std::shared_ptr<struct QueueCore> core_;
};

// The devices of the system, in the order the system lists them.
std::vector<DevicePtr> copyAllDevices();
// The system's default device, or null.
DevicePtr systemDefaultDevice();

// Test hooks. A test replaces the device list (defaultIndex -1 for no default device).
void setDevicesForTesting(std::vector<GpuDeviceDesc> devices, int defaultIndex);
// The next n queue, command buffer, texture or buffer creations fail.
void copyEngineFailQueues(int n);
void copyEngineFailCommandBuffers(int n);
void copyEngineFailTextures(int n);
void copyEngineFailBuffers(int n);
// The next n committed command buffers end in error with `code`.
void copyEngineErrorCommits(int n, int code);
// Every command buffer committed from now on ends with the device-removed error (or no longer).
void copyEngineSetDeviceRemoved(bool removed);
// While held, workers start no command buffer; releasing lets them go on.
void copyEngineHold(bool hold);
// A delay before each command buffer runs.
void copyEngineSetDelayMicros(int us);
// Command buffers committed and not yet through their completion handlers.
int copyEnginePending();
// Synchronize commands executed so far.
uint64_t copyEngineSynchronizeCount();

}  // namespace fr::platform
