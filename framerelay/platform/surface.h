// Pixel surfaces in shared memory: stands in for the system's GPU surface objects.
// A surface is a sealed memfd (a header page, then the pixels) that can be handed to another
// process as a file descriptor; its use count lives in the shared header, so every process that
// maps the surface sees the same count. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fr::platform {

// Four-character pixel format codes, first character in the most significant byte.
constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
constexpr uint32_t kPixelFormatARGB = 0x41524742;  // 'ARGB'

// Results of lock and unlock.
constexpr int kSurfaceOk = 0;
constexpr int kSurfaceLockFailed = 1;
constexpr int kSurfaceNotLocked = 2;

// Lock option: read-only access (a write lock otherwise).
constexpr uint32_t kSurfaceLockReadOnly = 1;

// Largest width or height a surface may have.
constexpr int kSurfaceMaxDimension = 65536;

enum class SurfaceAlignKey { BytesPerRow, AllocSize };

// Rounds a property up to what the surface layer requires: rows to 64 bytes, allocations to
// whole 4096-byte pages.
size_t alignSurfaceProperty(SurfaceAlignKey key, size_t value);

struct SurfaceProps {
  int width = 0;
  int height = 0;
  int bytesPerElement = 4;
  size_t bytesPerRow = 0;  // at least width × bytesPerElement
  size_t allocSize = 0;    // at least bytesPerRow × height
  uint32_t pixelFormat = kPixelFormatBGRA;
};

// One surface, reference counted within this process. References come from create,
// lookupFromFd, retainLive and retain; each is given back with release. The geometry is copied
// out of the shared header when the surface is mapped and never read from it again, so a
// process that rewrites the header cannot make this one read or write outside the mapping.
class Surface {
 public:
  // A new zero-filled surface; null when the properties are unusable or memory runs short.
  static Surface* create(const SurfaceProps& props);

  // The surface named by a descriptor from another process (or this one). The same surface
  // always yields the same object in one process. The descriptor stays the caller's. Null when
  // the descriptor does not name a well-formed, sealed surface.
  static Surface* lookupFromFd(int fd);

  // One more reference to `ref` when it is a live surface of this process, else null. Used for
  // references that arrive through untrusted byte buffers.
  static Surface* retainLive(const void* ref);

  // Gives back one reference to `ref` when it is a live surface of this process; false (and
  // nothing released) otherwise.
  static bool releaseLive(const void* ref);

  // Surfaces alive in this process.
  static size_t liveCount();

  void retain();
  void release();

  // Process-wide identifier, the same in every process that maps the surface; never 0.
  uint32_t id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerElement() const { return bytesPerElement_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  size_t allocSize() const { return allocSize_; }
  uint32_t pixelFormat() const { return pixelFormat_; }

  // First pixel; rows follow every bytesPerRow() bytes.
  uint8_t* baseAddress() const { return pixels_; }

  // CPU access brackets; they never block. Lock fails only when a fault is injected.
  int lock(uint32_t options);
  int unlock(uint32_t options);

  // The use count over every process that maps the surface. Each process raises and lowers
  // only its own part, and the part of a process that has ended no longer counts.
  void incrementUseCount();
  void decrementUseCount();
  int32_t useCount() const;
  bool isInUse() const { return useCount() != 0; }

  // A new descriptor (close-on-exec) naming this surface, owned by the caller; -1 on failure.
  int createFd() const;

  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

 private:
  struct Header;
  Surface() = default;
  ~Surface();
  // Maps `fd` (a new surface of mapSize bytes, or with mapSize 0 one from elsewhere). With
  // takeFd the surface keeps `fd` itself, else a duplicate; the caller closes `fd` on failure.
  static Surface* adopt(int fd, size_t mapSize, bool takeFd);

  int fd_ = -1;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  Header* header_ = nullptr;
  uint8_t* pixels_ = nullptr;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  uint32_t id_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bytesPerElement_ = 0;
  size_t bytesPerRow_ = 0;
  size_t allocSize_ = 0;
  uint32_t pixelFormat_ = 0;
  // Process-local counts: references, and CPU locks taken by this process.
  int refs_ = 1;  // guarded by the registry mutex
  std::atomic<int> locks_{0};
  friend struct SurfaceRegistry;
};

// Whether n more surfaces (a descriptor each) leave the process a quarter of its descriptor
// limit, at most 256, for the rest of its work. Callers that make many surfaces ask first.
bool surfaceDescriptorsAvailable(int n);

// Fault injection for tests: the next n creations (or locks) fail.
void surfaceFailCreates(int n);
void surfaceFailLocks(int n);

}  // namespace fr::platform
