// The GPU backend on the software copy engine: picks the device, owns the command queue and a
// pool of readback buffers, keeps every ring's slot surfaces and textures, caches textures for
// the host's source surfaces and encodes each copy as one command buffer that also reads back
// the marker row and the sample strips. Ring operations, copy and sweep run on the copy thread,
// completion handlers on the engine's completion thread, the rest on the host's threads.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "framerelay/backend.h"
#include "framerelay/platform/copy_engine.h"
#include "framerelay/platform/process_activity.h"
#include "framerelay/platform/surface.h"

namespace fr {

struct RingSurfaces {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t generation = 0;
  std::vector<platform::Surface*> surfaces;  // one reference each, slot order
  std::vector<platform::TexturePtr> textures;
};

struct CachedSource {
  platform::Surface* surface = nullptr;  // one reference held by the cache
  platform::TexturePtr texture;
  uint64_t lastUsedNs = 0;
};

class CopyBackend : public Backend {
 public:
  static constexpr int kQueueDepth = 96;
  static constexpr size_t kPoolSize = 128;
  static constexpr uint64_t kSourceIdleNs = 2000000000;
  static constexpr uint64_t kActivityOptions = 0xFF00EFFFFFull;

  ~CopyBackend() override;

  bool init(std::string& err) override;
  std::string deviceName() override;
  bool reserveSlots(int ring, int width, int height, int from, int to) override;
  void cancelReservation(int ring) override;
  void createRing(int ring, int width, int height, int slots) override;
  void growRing(int ring, int slots) override;
  void destroyRing(int ring) override;
  void copy(const CopyJob& job) override;
  void sweep(uint64_t nowNs) override;
  uint64_t cachedSources() override;
  uint64_t ringBytes() override;
  uint64_t surfaceBytes(int width, int height) override;
  int readback(int ring, int slot, uint64_t value, uint8_t* dst, int dstStride, int rows) override;
  void* retainSource(const uint8_t* handle, int handleLen) override;
  void dropSource(void* source) override;
  int debugReadSource(void* source, Rect rect, uint8_t* dst, int dstStride) override;
  void activity(bool on) override;
  int testSourceCreate(int width, int height, const uint8_t* bgra, uint8_t* handleOut) override;
  void testSourceFree(const uint8_t* handle) override;
  uint32_t ringGeneration(int ring) override;
  int slotInUse(int ring, int slot) override;
  int ringSurfaces(int ring, void** surfacesOut, uint32_t* idsOut, int max) override;
  bool deviceInfo(uint64_t& registryId, uint32_t& a, uint32_t& b) override;

  // A surface with the ring-surface properties; null on failure.
  static platform::Surface* makeSurface(int width, int height);
  // A ring-property surface filled from tightly packed BGRA rows under a write lock.
  static platform::Surface* makeFilledSurface(int width, int height, const uint8_t* bgra);

  // Tests hold this to see the try-lock paths.
  std::mutex& ringsMutexForTesting() { return ringsMutex_; }
  size_t poolSizeForTesting();
  // Whether the ring's surfaces exist, waiting for the lock.
  bool holdsRingForTesting(int ring);

 private:
  // Slot surfaces with their textures, made ahead of the job that installs them.
  struct SlotBatch {
    std::vector<platform::Surface*> surfaces;  // one reference each
    std::vector<platform::TexturePtr> textures;
    void release();
  };

  platform::TexturePtr textureFor(platform::Surface* surface, uint32_t usage);
  void addSlots(RingSurfaces& ring, int n);
  // The oldest reservation of the ring, which belongs to the job now running; empty if none.
  bool takeReservation(int ring, SlotBatch& out);
  static void install(RingSurfaces& ring, SlotBatch& batch);
  void completed(platform::CommandBuffer& cb, const CopyJob& job, platform::BufferPtr buffer);

  std::mutex deviceMutex_;  // guards device_ and queue_ against the host-thread queries
  platform::DevicePtr device_;
  platform::QueuePtr queue_;
  bool unified_ = true;
  std::mutex ringsMutex_;
  std::unordered_map<int, RingSurfaces> rings_;
  std::mutex reservedMutex_;  // guards reserved_: the pushing thread adds, the copy thread takes
  std::unordered_map<int, std::deque<SlotBatch>> reserved_;
  std::mutex sourcesMutex_;
  std::unordered_map<uint64_t, CachedSource> sources_;
  std::mutex poolMutex_;
  std::vector<platform::BufferPtr> pool_;
  std::mutex activityMutex_;
  std::shared_ptr<platform::ProcessActivity> activityToken_;
  std::array<std::atomic<uint32_t>, 256> generations_{};
};

}  // namespace fr
