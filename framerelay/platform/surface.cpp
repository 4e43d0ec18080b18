#include "framerelay/platform/surface.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

namespace fr::platform {

namespace {

constexpr uint32_t kMagic = 0x46525346;  // 'FRSF'
constexpr uint32_t kLayoutVersion = 2;
constexpr size_t kHeaderSize = 4096;
constexpr int kUseEntries = 64;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::atomic<int> failCreates{0};
std::atomic<int> failLocks{0};

// Lowers a count by one unless it is already 0; true when it was lowered.
bool takeOne(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

// The shared header at the start of every surface's memory. Only `seed`, `overflow` and `uses`
// are read after mapping; the rest describes the surface to a process that maps it.
struct Surface::Header {
  uint32_t magic;
  uint32_t version;
  uint32_t id;
  uint32_t pixelFormat;
  int32_t width;
  int32_t height;
  int32_t bytesPerElement;
  uint32_t pad;
  uint64_t bytesPerRow;
  uint64_t allocSize;
  std::atomic<uint32_t> seed;
  // Use counts per process, so that the count of a process that ended (a viewer that crashed
  // holding leases) no longer counts, and no process can lower another's. `overflow` takes the
  // uses of processes that found every entry taken.
  struct Use {
    std::atomic<int32_t> pid;
    std::atomic<int32_t> count;
  };
  std::atomic<int32_t> overflow;
  Use uses[kUseEntries];
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "use count must be address-free");

// Every live surface of the process: by identity of its memory, for interning, and by address,
// for checking references that come from untrusted buffers.
struct SurfaceRegistry {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, Surface*> byFile;
  std::unordered_set<const void*> live;

  static SurfaceRegistry& get() {
    static SurfaceRegistry* registry = new SurfaceRegistry;
    return *registry;
  }
};

size_t alignSurfaceProperty(SurfaceAlignKey key, size_t value) {
  size_t unit = key == SurfaceAlignKey::BytesPerRow ? 64 : 4096;
  return (value + unit - 1) / unit * unit;
}

bool surfaceDescriptorsAvailable(int n) {
  rlimit limit{};
  if (n < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return errno != EMFILE && errno != ENFILE;  // no /proc: cannot tell
  uint64_t open = 0;
  while (dirent* e = readdir(fds))
    if (e->d_name[0] != '.') ++open;
  closedir(fds);
  // The directory stream's own descriptor is among those counted.
  const uint64_t soft = limit.rlim_cur;
  const uint64_t reserve = std::min<uint64_t>(soft / 4, 256);
  return open - 1 + uint64_t(n) + reserve <= soft;
}

void surfaceFailCreates(int n) {
  failCreates.store(n);
}
void surfaceFailLocks(int n) {
  failLocks.store(n);
}

Surface::~Surface() {
  if (map_ != nullptr) munmap(map_, mapSize_);
  if (fd_ >= 0) close(fd_);
}

Surface* Surface::create(const SurfaceProps& props) {
  if (props.width < 1 || props.height < 1 || props.width > kSurfaceMaxDimension ||
      props.height > kSurfaceMaxDimension || props.bytesPerElement < 1 ||
      props.bytesPerElement > 16)
    return nullptr;
  uint64_t minRow = uint64_t(props.width) * uint64_t(props.bytesPerElement);
  if (props.bytesPerRow < minRow) return nullptr;
  if (props.allocSize / props.bytesPerRow < uint64_t(props.height)) return nullptr;
  if (props.allocSize > (uint64_t(1) << 40)) return nullptr;
  if (takeOne(failCreates)) return nullptr;
  static_assert(sizeof(Header) <= kHeaderSize);

  int fd = memfd_create("fr-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  size_t mapSize = kHeaderSize + props.allocSize;
  if (ftruncate(fd, off_t(mapSize)) != 0) {
    close(fd);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* header = new (map) Header{};
  header->magic = kMagic;
  header->version = kLayoutVersion;
  // The memory's inode number is unique among the live surfaces of the system.
  header->id = uint32_t(st.st_ino) != 0 ? uint32_t(st.st_ino) : 0x80000000u;
  header->pixelFormat = props.pixelFormat;
  header->width = props.width;
  header->height = props.height;
  header->bytesPerElement = props.bytesPerElement;
  header->bytesPerRow = props.bytesPerRow;
  header->allocSize = props.allocSize;
  munmap(map, mapSize);
  // Sealed, the memory can no longer shrink under a process that maps it.
  if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    close(fd);
    return nullptr;
  }
  // The new surface keeps this descriptor; on failure nothing else holds it.
  Surface* s = adopt(fd, mapSize, true);
  if (s == nullptr) close(fd);
  return s;
}

Surface* Surface::adopt(int fd, size_t mapSize, bool takeFd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  SurfaceRegistry& reg = SurfaceRegistry::get();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
  if (auto it = reg.byFile.find(key); it != reg.byFile.end()) {
    if (takeFd) close(fd);
    ++it->second->refs_;
    return it->second;
  }
  if (mapSize == 0) {
    // Mapping a descriptor from elsewhere: it must be one of ours, sealed against resizing.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (unsigned(seals) & kSeals) != kSeals) return nullptr;
    if (st.st_size < off_t(kHeaderSize)) return nullptr;
    mapSize = size_t(st.st_size);
  } else if (size_t(st.st_size) != mapSize) {
    return nullptr;
  }
  void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  auto* header = static_cast<Header*>(map);
  // Copy the geometry once and check it against the mapping.
  uint32_t magic = header->magic, version = header->version, id = header->id;
  int32_t width = header->width, height = header->height, bpe = header->bytesPerElement;
  uint64_t bpr = header->bytesPerRow, alloc = header->allocSize;
  uint32_t format = header->pixelFormat;
  bool ok = magic == kMagic && version == kLayoutVersion && id != 0 && width >= 1 && height >= 1 &&
            width <= kSurfaceMaxDimension && height <= kSurfaceMaxDimension && bpe >= 1 &&
            bpe <= 16 && bpr >= uint64_t(width) * uint64_t(bpe) && alloc <= mapSize - kHeaderSize &&
            alloc / bpr >= uint64_t(height);
  if (!ok) {
    munmap(map, mapSize);
    return nullptr;
  }
  int own = takeFd ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    munmap(map, mapSize);
    return nullptr;
  }
  auto* s = new (std::nothrow) Surface;
  if (s == nullptr) {
    if (!takeFd) close(own);
    munmap(map, mapSize);
    return nullptr;
  }
  s->fd_ = own;
  s->map_ = map;
  s->mapSize_ = mapSize;
  s->header_ = header;
  s->pixels_ = static_cast<uint8_t*>(map) + kHeaderSize;
  s->dev_ = key.first;
  s->ino_ = key.second;
  s->id_ = id;
  s->width_ = width;
  s->height_ = height;
  s->bytesPerElement_ = bpe;
  s->bytesPerRow_ = size_t(bpr);
  s->allocSize_ = size_t(alloc);
  s->pixelFormat_ = format;
  reg.byFile.emplace(key, s);
  reg.live.insert(s);
  return s;
}

Surface* Surface::lookupFromFd(int fd) {
  if (fd < 0) return nullptr;
  return adopt(fd, 0, false);
}

Surface* Surface::retainLive(const void* ref) {
  if (ref == nullptr) return nullptr;
  SurfaceRegistry& reg = SurfaceRegistry::get();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.live.count(ref) == 0) return nullptr;
  auto* s = static_cast<Surface*>(const_cast<void*>(ref));
  ++s->refs_;
  return s;
}

bool Surface::releaseLive(const void* ref) {
  if (ref == nullptr) return false;
  Surface* s = nullptr;
  SurfaceRegistry& reg = SurfaceRegistry::get();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.live.count(ref) == 0) return false;
    s = static_cast<Surface*>(const_cast<void*>(ref));
    if (--s->refs_ > 0) return true;
    reg.byFile.erase({s->dev_, s->ino_});
    reg.live.erase(s);
  }
  delete s;
  return true;
}

size_t Surface::liveCount() {
  SurfaceRegistry& reg = SurfaceRegistry::get();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.live.size();
}

void Surface::retain() {
  SurfaceRegistry& reg = SurfaceRegistry::get();
  std::lock_guard<std::mutex> lock(reg.mutex);
  ++refs_;
}

void Surface::release() {
  SurfaceRegistry& reg = SurfaceRegistry::get();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (--refs_ > 0) return;
    reg.byFile.erase({dev_, ino_});
    reg.live.erase(this);
  }
  delete this;
}

int Surface::lock(uint32_t options) {
  (void)options;
  if (takeOne(failLocks)) return kSurfaceLockFailed;
  locks_.fetch_add(1);
  return kSurfaceOk;
}

int Surface::unlock(uint32_t options) {
  int n = locks_.load();
  do {
    if (n <= 0) return kSurfaceNotLocked;
  } while (!locks_.compare_exchange_weak(n, n - 1));
  // A write unlock tells other mappers that the pixels changed.
  if ((options & kSurfaceLockReadOnly) == 0) header_->seed.fetch_add(1);
  return kSurfaceOk;
}

namespace {

// Whether `pid` names a process that still runs (one of another user counts as running).
bool processAlive(int32_t pid) {
  if (pid <= 0) return false;
  if (pid == int32_t(::getpid())) return true;
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void Surface::incrementUseCount() {
  const int32_t me = int32_t(::getpid());
  Header::Use* uses = header_->uses;
  for (int i = 0; i < kUseEntries; ++i) {
    if (uses[i].pid.load() == me) {
      uses[i].count.fetch_add(1);
      return;
    }
  }
  // Claim a free entry, or one whose process has ended.
  for (int i = 0; i < kUseEntries; ++i) {
    int32_t holder = uses[i].pid.load();
    if (holder != 0 && (holder == me || processAlive(holder))) continue;
    if (holder != 0) {
      if (!uses[i].pid.compare_exchange_strong(holder, me)) continue;
      uses[i].count.store(0);
    } else if (!uses[i].pid.compare_exchange_strong(holder, me)) {
      continue;
    }
    uses[i].count.fetch_add(1);
    return;
  }
  header_->overflow.fetch_add(1);
}

void Surface::decrementUseCount() {
  const int32_t me = int32_t(::getpid());
  for (int i = 0; i < kUseEntries; ++i) {
    Header::Use& u = header_->uses[i];
    if (u.pid.load() == me && takeOne(u.count)) return;
  }
  takeOne(header_->overflow);
}

int32_t Surface::useCount() const {
  int64_t total = std::max<int32_t>(header_->overflow.load(), 0);
  for (int i = 0; i < kUseEntries; ++i) {
    const Header::Use& u = header_->uses[i];
    const int32_t n = u.count.load();
    if (n > 0 && processAlive(u.pid.load())) total += n;
  }
  return int32_t(std::min<int64_t>(total, INT32_MAX));
}

int Surface::createFd() const {
  return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

}  // namespace fr::platform
