/*
 * Copies rectangles of source surfaces into ring slots with GPU blits and reads a marker row and
 * two sample strips back for checking. A slot pairs a surface with a texture over it; the pushing
 * thread can build slots ahead in batches, which createRing and growRing take in queue order. copy
 * finds or makes the source texture, commits the blit and returns, and the command buffer's
 * handler later reports through fr::complete. Surfaces are counted by hand with retain and
 * release, while textures and buffers are held by smart pointers. Rings, reservations, cached
 * sources, device and pool each have their own mutex.
 */
#include "framerelay/copy_backend.h"

#include <algorithm>
#include <cstring>

#include "framerelay/completion.h"
#include "framerelay/state.h"

namespace fr {

using platform::Surface;

namespace {

constexpr uint32_t kSlotUsage =
    platform::kTextureUsageShaderRead | platform::kTextureUsageRenderTarget;
constexpr uint32_t kSourceUsage = platform::kTextureUsageShaderRead;
constexpr const char* kActivityReason = "Tarnel outputs on air";

// The handle's first bytes are the pointer itself, copied out because they need not be aligned.
// The result may be stale, so it goes to retainLive or releaseLive before anything reads through
// it.
Surface* surfaceFromHandle(const uint8_t* handle) {
  void* ref = nullptr;
  std::memcpy(&ref, handle, sizeof ref);
  return static_cast<Surface*>(ref);
}

}  // namespace

Backend* makeBackend() {
  return new CopyBackend;
}

// Batches that no job took still own their surfaces, so they are released along with the rings and
// the cache.
CopyBackend::~CopyBackend() {
  for (auto& [id, batches] : reserved_)
    for (SlotBatch& b : batches) b.release();
  for (auto& [id, r] : rings_)
    for (Surface* s : r.surfaces) s->release();
  for (auto& [id, c] : sources_) c.surface->release();
  if (activityToken_) platform::endProcessActivity(activityToken_);
}

// The caller owns the reference returned. Null covers a size out of range as well as a failed
// allocation.
Surface* CopyBackend::makeSurface(int width, int height) {
  if (width < 1 || height < 1 || width > platform::kSurfaceMaxDimension ||
      height > platform::kSurfaceMaxDimension)
    return nullptr;
  platform::SurfaceProps p;
  p.width = width;
  p.height = height;
  p.bytesPerElement = 4;
  p.bytesPerRow =
      platform::alignSurfaceProperty(platform::SurfaceAlignKey::BytesPerRow, size_t(width) * 4);
  // Built from the aligned row, not width * 4, so that the padding of the rows is included.
  p.allocSize =
      platform::alignSurfaceProperty(platform::SurfaceAlignKey::AllocSize, p.bytesPerRow * height);
  p.pixelFormat = platform::kPixelFormatBGRA;
  return Surface::create(p);
}

platform::TexturePtr CopyBackend::textureFor(Surface* surface, uint32_t usage) {
  platform::DevicePtr device;
  bool unified;
  {
    // This lock may be taken while ringsMutex_ or sourcesMutex_ is held, so code holding
    // deviceMutex_ must not take either of those.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device = device_;
    unified = unified_;
  }
  if (!device || surface == nullptr) return nullptr;
  platform::TextureDesc d;
  d.width = surface->width();
  d.height = surface->height();
  // With managed storage the CPU sees a GPU write after a synchronize, which copy encodes for the
  // slot.
  d.storage = unified ? platform::StorageMode::Shared : platform::StorageMode::Managed;
  d.usage = usage;
  return device->newTexture(d, surface, 0);
}

// Stops at the first failure, which can leave fewer than n slots; a copy to a missing slot then
// completes as kCopyGone. Both vectors grow together, so one index serves surface and texture.
void CopyBackend::addSlots(RingSurfaces& ring, int n) {
  while (int(ring.surfaces.size()) < n) {
    Surface* s = makeSurface(ring.width, ring.height);
    if (s == nullptr) return;
    platform::TexturePtr t = textureFor(s, kSlotUsage);
    if (!t) {
      s->release();
      return;
    }
    ring.surfaces.push_back(s);
    ring.textures.push_back(std::move(t));
  }
}

bool CopyBackend::init(std::string& err) {
  platform::DevicePtr chosen;
  // There is no break, so the last low-power, non-removable device wins; the system default is
  // used when none matches.
  for (const platform::DevicePtr& d : platform::copyAllDevices())
    if (d->isLowPower() && !d->isRemovable()) chosen = d;
  if (!chosen) chosen = platform::systemDefaultDevice();
  if (!chosen) {
    err = "no Metal device";
    return false;
  }
  {
    // Published before the queue exists: if the queue cannot be made, device queries still answer
    // and copy completes its jobs with kCopyGpuError.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device_ = chosen;
    unified_ = chosen->hasUnifiedMemory();
  }
  platform::QueuePtr queue = chosen->newCommandQueue(kQueueDepth);
  if (!queue) {
    err = "no Metal command queue";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    queue_ = queue;
  }
  std::lock_guard<std::mutex> lock(poolMutex_);
  // A buffer that cannot be made is skipped without failing init, because copy allocates one when
  // the pool is empty.
  for (size_t i = 0; i < kPoolSize; ++i)
    if (platform::BufferPtr b = chosen->newBuffer(kReadbackBytes)) pool_.push_back(std::move(b));
  return true;
}

std::string CopyBackend::deviceName() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return device_ ? device_->name() : std::string();
}

// Leaves the batch empty, so releasing it again, or after install has emptied it, does nothing.
void CopyBackend::SlotBatch::release() {
  for (Surface* s : surfaces) s->release();
  surfaces.clear();
  textures.clear();
}

// Growing from 3 to 8 slots makes five pairs. They are built in a local batch without holding
// reservedMutex_, and a failure midway releases those already made.
bool CopyBackend::reserveSlots(int ring, int width, int height, int from, int to) {
  const int n = to - from;
  if (n <= 0) return true;
  // Every surface holds a descriptor; the process keeps a share of its limit for other work.
  if (!platform::surfaceDescriptorsAvailable(n)) return false;
  SlotBatch batch;
  for (int i = 0; i < n; ++i) {
    Surface* s = makeSurface(width, height);
    platform::TexturePtr t = s != nullptr ? textureFor(s, kSlotUsage) : nullptr;
    if (!t) {
      if (s != nullptr) s->release();
      batch.release();
      return false;
    }
    batch.surfaces.push_back(s);
    batch.textures.push_back(std::move(t));
  }
  std::lock_guard<std::mutex> lock(reservedMutex_);
  // Added at the back while takeReservation takes from the front, which matches batches to jobs in
  // the order they were queued.
  reserved_[ring].push_back(std::move(batch));
  return true;
}

void CopyBackend::cancelReservation(int ring) {
  SlotBatch batch;
  {
    std::lock_guard<std::mutex> lock(reservedMutex_);
    auto it = reserved_.find(ring);
    if (it == reserved_.end() || it->second.empty()) return;
    // The newest batch belongs to the job that was not queued; earlier ones are still awaited by
    // jobs in the queue.
    batch = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) reserved_.erase(it);
  }
  batch.release();
}

bool CopyBackend::takeReservation(int ring, SlotBatch& out) {
  std::lock_guard<std::mutex> lock(reservedMutex_);
  auto it = reserved_.find(ring);
  if (it == reserved_.end() || it->second.empty()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) reserved_.erase(it);
  return true;
}

// Moves the batch's references into the ring without a retain. Clearing the batch afterwards keeps
// a later release from freeing surfaces the ring now owns.
void CopyBackend::install(RingSurfaces& ring, SlotBatch& batch) {
  for (size_t i = 0; i < batch.surfaces.size(); ++i) {
    ring.surfaces.push_back(batch.surfaces[i]);
    ring.textures.push_back(std::move(batch.textures[i]));
  }
  batch.surfaces.clear();
  batch.textures.clear();
}

void CopyBackend::createRing(int ring, int width, int height, int slots) {
  SlotBatch batch;
  // Taken before ringsMutex_, so the two locks are not nested.
  const bool reserved = takeReservation(ring, batch);
  std::lock_guard<std::mutex> lock(ringsMutex_);
  RingSurfaces& r = rings_[ring];
  // Drops the ring's own references; a surface handed out by ringSurfaces lives on through the
  // retain made there.
  for (Surface* s : r.surfaces) s->release();
  r.surfaces.clear();
  r.textures.clear();
  r.generation = nextGeneration();
  r.width = width;
  r.height = height;
  // A copy outside the lock, from which ringGeneration answers while ringsMutex_ is busy.
  generations_[ring & 0xFF].store(r.generation);
  if (reserved) {
    install(r, batch);
  } else {
    addSlots(r, slots);
  }
}

void CopyBackend::growRing(int ring, int slots) {
  SlotBatch batch;
  // Taken even if the ring turns out to be gone: left in the queue, the batch would go to a later
  // job for the same ring id.
  const bool reserved = takeReservation(ring, batch);
  {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    auto it = rings_.find(ring);
    if (it != rings_.end()) {
      if (reserved) {
        install(it->second, batch);
      } else {
        addSlots(it->second, slots);
      }
    }
  }
  batch.release();  // a reservation for a ring no longer held
}

// A copy already committed keeps its slot texture through its handler, so the ring can be erased
// under it.
void CopyBackend::destroyRing(int ring) {
  std::lock_guard<std::mutex> lock(ringsMutex_);
  auto it = rings_.find(ring);
  if (it == rings_.end()) return;
  for (Surface* s : it->second.surfaces) s->release();
  rings_.erase(it);
}

// Each path must end in one fr::complete, which also releases job.source: the early returns call
// it directly, a committed buffer through completed.
void CopyBackend::copy(const CopyJob& job) {
  uint64_t now = nowNs();
  auto* source = static_cast<Surface*>(job.source);

  // 1. The source texture, from the cache when the surface is known with this size.
  platform::TexturePtr srcTexture;
  if (source != nullptr) {
    uint64_t id = source->id();
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    auto it = sources_.find(id);
    if (it != sources_.end()) {
      // The same id with another size means the cached texture no longer fits, so the entry is
      // dropped and made again below.
      if (it->second.surface->width() == source->width() &&
          it->second.surface->height() == source->height()) {
        it->second.lastUsedNs = now;
        srcTexture = it->second.texture;
      } else {
        it->second.surface->release();
        sources_.erase(it);
      }
    }
    // Another pixel format leaves srcTexture null, and the job ends as kCopySourceUnusable.
    if (!srcTexture && source->pixelFormat() == platform::kPixelFormatBGRA) {
      srcTexture = textureFor(source, kSourceUsage);
      if (srcTexture) {
        // The cache's own reference, apart from the job's: complete drops the latter, sweep or a
        // size change the former.
        source->retain();
        sources_[id] = CachedSource{source, srcTexture, now};
      }
    }
  }

  // 2. The slot's texture.
  platform::TexturePtr dstTexture;
  {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    auto it = rings_.find(job.ring);
    if (it != rings_.end() && job.slot >= 0 && size_t(job.slot) < it->second.textures.size())
      dstTexture = it->second.textures[size_t(job.slot)];
  }
  if (!dstTexture) {
    // Tested before the source, so a job with neither slot nor source reports kCopyGone.
    complete(job, kCopyGone, nullptr, 0, false);
    return;
  }

  // 3. The rectangle must lie inside the source.
  if (!srcTexture || int64_t(srcTexture->width()) < int64_t(job.x) + job.w ||
      int64_t(srcTexture->height()) < int64_t(job.y) + job.h) {
    // The sums are made in 64 bits so that large values cannot wrap. With x 1900 and w 100 the
    // source must be 2000 wide, so one of 1920 is refused.
    complete(job, kCopySourceUnusable, nullptr, 0, false);
    return;
  }

  // 4. A command buffer.
  platform::QueuePtr queue;
  bool unified;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    queue = queue_;
    unified = unified_;
  }
  // This command buffer does not retain what it uses, hence the captures in the handler below.
  platform::CommandBufferPtr cb = queue ? queue->commandBufferWithUnretainedReferences() : nullptr;
  if (!cb) {
    complete(job, kCopyGpuError, nullptr, 0, false);
    return;
  }

  // 5. A readback buffer from the pool, cleared.
  platform::BufferPtr buffer;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!pool_.empty()) {
      buffer = std::move(pool_.back());
      pool_.pop_back();
      // Without this, a marker or strip that is not copied this time would show an earlier job's
      // bytes to complete.
      std::memset(buffer->contents(), 0, buffer->length());
    }
  }
  if (!buffer) {
    platform::DevicePtr device;
    {
      std::lock_guard<std::mutex> lock(deviceMutex_);
      device = device_;
    }
    // If this fails too, the frame is still copied; complete gets null and leaves marker and
    // strips unexamined.
    if (device) buffer = device->newBuffer(kReadbackBytes);
  }

  // 6. The frame itself.
  platform::BlitEncoder* blit = cb->blitCommandEncoder();
  blit->copyTexture(srcTexture.get(), 0, 0, {job.x, job.y, 0}, {job.w, job.h, 1}, dstTexture.get(),
                    0, 0, {0, 0, 0});

  // 7. The marker row and the two sample strips, into the readback buffer.
  if (buffer) {
    int srcW = srcTexture->width(), srcH = srcTexture->height();
    if (job.markerRow >= 0 && job.markerRow < srcH) {
      // markerRow counts from the top of the source, not from job.y. If only 100 pixels remain to
      // the right of job.x, cells 0 to 24 are filled; cell 25 samples pixel 102, which a cleared
      // buffer holds as zero alpha, so the marker reads as invalid.
      int w = std::min(srcW - job.x, kMarkerPixels);
      blit->copyTextureToBuffer(srcTexture.get(), 0, 0, {job.x, job.markerRow, 0}, {w, 1, 1},
                                buffer.get(), kMarkerOffset, 512, 512);
    }
    const Rect* strips[2] = {&job.strip0, &job.strip1};
    const size_t offsets[2] = {kStrip0Offset, kStrip1Offset};
    for (int i = 0; i < 2; ++i) {
      const Rect& r = *strips[i];
      // A strip that is empty or runs past the right or bottom edge is skipped and nothing is
      // written for it; the frame copy goes ahead regardless.
      if (r.w > 0 && int64_t(r.x) + r.w <= srcW && r.y < srcH)
        blit->copyTextureToBuffer(srcTexture.get(), 0, 0, {r.x, r.y, 0}, {r.w, 1, 1}, buffer.get(),
                                  offsets[i], 128, 128);
    }
  }

  // 8. Managed storage needs the GPU's result made visible to the CPU.
  if (!unified && dstTexture->storageMode() == platform::StorageMode::Managed)
    blit->synchronize(dstTexture.get());

  // 9. The handler keeps every resource alive until the copy is done.
  blit->endEncoding();
  // Must be added before commit. The job is captured by value because copy returns before the
  // handler runs.
  cb->addCompletedHandler([this, srcTexture, dstTexture, buffer,
                           job](platform::CommandBuffer& done) { completed(done, job, buffer); });
  cb->commit();
}

void CopyBackend::completed(platform::CommandBuffer& cb, const CopyJob& job,
                            platform::BufferPtr buffer) {
  int status = kCopyOk;
  bool removed = false;
  if (cb.status() == platform::CommandBufferStatus::Error) {
    status = kCopyGpuError;
    removed = cb.errorCode() == platform::kCommandBufferErrorDeviceRemoved;
  }
  // Comes before the buffer goes back to the pool, since complete reads its contents and another
  // copy could take and clear it. The value is 0 because readback here ignores it.
  complete(job, status, buffer ? buffer->contents() : nullptr, 0, removed);
  if (buffer) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    // Buffers allocated beyond the pool's size during a burst are freed here instead of kept.
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(buffer));
  }
}

void CopyBackend::sweep(uint64_t nowNs) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  for (auto it = sources_.begin(); it != sources_.end();) {
    // The first test guards the unsigned subtraction: a source used at 1000 against a nowNs of 900
    // would wrap to a huge age and be dropped.
    if (nowNs > it->second.lastUsedNs && nowNs - it->second.lastUsedNs > kSourceIdleNs) {
      // Releases just the cache's reference; a copy in flight holds the texture itself.
      it->second.surface->release();
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t CopyBackend::cachedSources() {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  return sources_.size();
}

uint64_t CopyBackend::ringBytes() {
  std::lock_guard<std::mutex> lock(ringsMutex_);
  uint64_t total = 0;
  // Counts allocated sizes with their padding; batches still waiting in reserved_ are not
  // included.
  for (auto& [id, r] : rings_)
    for (Surface* s : r.surfaces) total += s->allocSize();
  return total;
}

// Repeats the arithmetic of makeSurface, so the two must change together to keep the reported size
// true.
uint64_t CopyBackend::surfaceBytes(int width, int height) {
  size_t row =
      platform::alignSurfaceProperty(platform::SurfaceAlignKey::BytesPerRow, size_t(width) * 4);
  return platform::alignSurfaceProperty(platform::SurfaceAlignKey::AllocSize, row * size_t(height));
}

int CopyBackend::readback(int ring, int slot, uint64_t value, uint8_t* dst, int dstStride,
                          int rows) {
  (void)value;
  Surface* surface = nullptr;
  int width = 0;
  {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    auto it = rings_.find(ring);
    if (it == rings_.end() || slot < 0 || size_t(slot) >= it->second.surfaces.size()) return 2;
    width = it->second.width;
    surface = it->second.surfaces[size_t(slot)];
    // Retained under the lock so that the copy below can run without it, even if the ring is made
    // again or destroyed meanwhile.
    surface->retain();
  }
  if (surface->lock(platform::kSurfaceLockReadOnly) != platform::kSurfaceOk) {
    surface->release();
    return 2;
  }
  // The ring may have been made again with another size since the caller checked its
  // arguments: never write more than the caller's stride a row nor read past the surface.
  size_t len = std::min(size_t(width) * 4, size_t(std::max(dstStride, 0)));
  int n = std::min(rows, surface->height());
  const uint8_t* src = surface->baseAddress();
  // One memcpy works when both strides equal the row length. At width 1920 that is 7680 bytes; a
  // surface stride of 8192 takes the row loop, which leaves the padding out.
  if (len == size_t(dstStride) && len == surface->bytesPerRow()) {
    std::memcpy(dst, src, len * size_t(n));
  } else {
    for (int i = 0; i < n; ++i)
      std::memcpy(dst + size_t(i) * size_t(dstStride), src + size_t(i) * surface->bytesPerRow(),
                  len);
  }
  surface->unlock(platform::kSurfaceLockReadOnly);
  surface->release();
  return 0;
}

void* CopyBackend::retainSource(const uint8_t* handle, int handleLen) {
  // Eight bytes are needed to hold the pointer.
  if (handle == nullptr || handleLen < 8) return nullptr;
  // Only a live surface of this process is accepted: the handle's bytes come from the caller.
  return Surface::retainLive(surfaceFromHandle(handle));
}

void CopyBackend::dropSource(void* source) {
  if (source != nullptr) static_cast<Surface*>(source)->release();
}

int CopyBackend::debugReadSource(void* source, Rect rect, uint8_t* dst, int dstStride) {
  auto* s = static_cast<Surface*>(source);
  // An empty rectangle passes and copies nothing. The caller must provide dstStride bytes a row,
  // as dst is not checked here.
  if (s == nullptr || rect.x < 0 || rect.y < 0 || rect.w < 0 || rect.h < 0 ||
      int64_t(s->width()) < int64_t(rect.x) + rect.w ||
      int64_t(s->height()) < int64_t(rect.y) + rect.h)
    return 2;
  if (s->lock(platform::kSurfaceLockReadOnly) != platform::kSurfaceOk) return 2;
  size_t len = size_t(rect.w) * 4;
  for (int i = 0; i < rect.h; ++i)
    std::memcpy(dst + size_t(i) * size_t(dstStride),
                s->baseAddress() + size_t(rect.y + i) * s->bytesPerRow() + size_t(rect.x) * 4, len);
  s->unlock(platform::kSurfaceLockReadOnly);
  return 0;
}

void CopyBackend::activity(bool on) {
  std::lock_guard<std::mutex> lock(activityMutex_);
  // The token doubles as the on state: repeated calls with true begin one activity, and a single
  // false ends it.
  if (on && !activityToken_) {
    activityToken_ = platform::beginProcessActivity(kActivityOptions, kActivityReason);
  } else if (!on && activityToken_) {
    platform::endProcessActivity(activityToken_);
    activityToken_.reset();
  }
}

Surface* CopyBackend::makeFilledSurface(int width, int height, const uint8_t* bgra) {
  Surface* s = makeSurface(width, height);
  if (s == nullptr) return nullptr;
  if (s->lock(0) != platform::kSurfaceOk) {
    s->release();
    return nullptr;
  }
  // The input rows are tightly packed while the surface's may be padded, so they are copied one by
  // one.
  size_t row = size_t(width) * 4;
  for (int i = 0; i < height; ++i)
    std::memcpy(s->baseAddress() + size_t(i) * s->bytesPerRow(), bgra + size_t(i) * row, row);
  s->unlock(0);
  return s;
}

int CopyBackend::testSourceCreate(int width, int height, const uint8_t* bgra, uint8_t* handleOut) {
  if (bgra == nullptr || handleOut == nullptr) return -1;
  Surface* s = makeFilledSurface(width, height, bgra);
  if (s == nullptr) return -1;
  // The surface's reference leaves with the handle and is given back by testSourceFree.
  void* ref = s;
  std::memcpy(handleOut, &ref, sizeof ref);
  return 0;
}

void CopyBackend::testSourceFree(const uint8_t* handle) {
  if (handle == nullptr) return;
  Surface::releaseLive(surfaceFromHandle(handle));
}

uint32_t CopyBackend::ringGeneration(int ring) {
  std::unique_lock<std::mutex> lock(ringsMutex_, std::try_to_lock);
  // createRing may hold the lock while it allocates surfaces, so the last published generation
  // answers instead of waiting.
  if (!lock.owns_lock()) return generations_[ring & 0xFF].load();
  auto it = rings_.find(ring);
  return it == rings_.end() ? 0 : it->second.generation;
}

int CopyBackend::slotInUse(int ring, int slot) {
  std::unique_lock<std::mutex> lock(ringsMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return -1;
  auto it = rings_.find(ring);
  // A slot or ring that does not exist counts as not in use.
  if (it == rings_.end() || slot < 0 || size_t(slot) >= it->second.surfaces.size()) return 0;
  return it->second.surfaces[size_t(slot)]->isInUse() ? 1 : 0;
}

int CopyBackend::ringSurfaces(int ring, void** surfacesOut, uint32_t* idsOut, int max) {
  std::unique_lock<std::mutex> lock(ringsMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return -2;
  auto it = rings_.find(ring);
  if (it == rings_.end()) return -1;
  int n = std::min<int>(std::max(max, 0), int(it->second.surfaces.size()));
  for (int i = 0; i < n; ++i) {
    Surface* s = it->second.surfaces[size_t(i)];
    // Each surface handed out carries a reference that the receiver must release.
    s->retain();
    surfacesOut[i] = s;
    idsOut[i] = s->id();
  }
  return n;
}

bool CopyBackend::deviceInfo(uint64_t& registryId, uint32_t& a, uint32_t& b) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  // On false the outputs are left untouched.
  if (!device_) return false;
  registryId = device_->registryId();
  a = 0;
  b = 0;
  return true;
}

bool CopyBackend::holdsRingForTesting(int ring) {
  std::lock_guard<std::mutex> lock(ringsMutex_);
  return rings_.count(ring) != 0;
}

size_t CopyBackend::poolSizeForTesting() {
  std::lock_guard<std::mutex> lock(poolMutex_);
  return pool_.size();
}

}  // namespace fr
