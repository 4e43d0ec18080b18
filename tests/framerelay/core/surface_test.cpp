// Shared-memory surfaces: geometry rules, handing a surface to another process by descriptor,
// the use count that process raises, and descriptors that do not name a surface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "framerelay/platform/surface.h"

namespace {

namespace pf = fr::platform;

// Exercises surfaces from creation to last release, with this helper supplying valid aligned
// properties that the refusal cases then spoil one at a time. References and descriptors are
// separate: a test closes each descriptor it obtains and also releases each reference it holds.
// The fork test passes pixels and use counts between two processes, with pipes fixing the order of
// their steps. The failure hooks are armed for one call and used up within the same test, so later
// tests start with none pending.
pf::SurfaceProps bgra(int w, int h) {
  pf::SurfaceProps p;
  p.width = w;
  p.height = h;
  p.bytesPerRow = pf::alignSurfaceProperty(pf::SurfaceAlignKey::BytesPerRow, size_t(w) * 4);
  // Needs the aligned row size from the line above: for 17x3, 68 bytes per row become 128, and 3 *
  // 128 = 384 bytes become 4096.
  p.allocSize = pf::alignSurfaceProperty(pf::SurfaceAlignKey::AllocSize, p.bytesPerRow * h);
  return p;
}

TEST(Surface, AlignmentAndGeometry) {
  // Row sizes round up to a multiple of 64, and 7680 is already 120 * 64, so it stays.
  EXPECT_EQ(pf::alignSurfaceProperty(pf::SurfaceAlignKey::BytesPerRow, 4), 64u);
  EXPECT_EQ(pf::alignSurfaceProperty(pf::SurfaceAlignKey::BytesPerRow, 7680), 7680u);
  EXPECT_EQ(pf::alignSurfaceProperty(pf::SurfaceAlignKey::AllocSize, 4097), 8192u);
  pf::Surface* s = pf::Surface::create(bgra(17, 3));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width(), 17);
  EXPECT_EQ(s->height(), 3);
  EXPECT_EQ(s->bytesPerRow(), 128u);
  EXPECT_EQ(s->allocSize(), 4096u);
  EXPECT_EQ(s->pixelFormat(), pf::kPixelFormatBGRA);
  EXPECT_NE(s->id(), 0u);
  // Covers the whole allocation, including row padding and the space after the last row, so a new
  // surface must start fully zeroed.
  for (size_t i = 0; i < s->allocSize(); ++i) ASSERT_EQ(s->baseAddress()[i], 0);
  pf::Surface* t = pf::Surface::create(bgra(17, 3));
  ASSERT_NE(t, nullptr);
  EXPECT_NE(s->id(), t->id());
  s->release();
  t->release();
}

TEST(Surface, RefusesUnusableProperties) {
  struct Case {
    const char* what;
    pf::SurfaceProps props;
  } cases[] = {
      {"zero width", bgra(0, 4)},
      {"too wide", bgra(65537, 1)},
      {"rows too short",
       [] {
         // One byte less than the 16 * 4 = 64 bytes that a row of pixels needs; the allocation
         // stays large enough.
         auto p = bgra(16, 4);
         p.bytesPerRow = 63;
         return p;
       }()},
      {"allocation too small",
       [] {
         auto p = bgra(16, 4);
         // One byte less than 4 rows of 64 bytes.
         p.allocSize = 255;
         return p;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(pf::Surface::create(c.props), nullptr) << c.what;
  // The properties used next are valid, so the refusal comes from this hook. The create after it
  // must succeed, which shows that the count of one is spent.
  pf::surfaceFailCreates(1);
  EXPECT_EQ(pf::Surface::create(bgra(4, 4)), nullptr);
  pf::Surface* s = pf::Surface::create(bgra(4, 4));
  ASSERT_NE(s, nullptr);
  s->release();
}

TEST(Surface, DescriptorsInternToOneObject) {
  // Taken as a baseline, so the checks below hold even if other surfaces are alive.
  size_t live = pf::Surface::liveCount();
  pf::Surface* s = pf::Surface::create(bgra(8, 8));
  ASSERT_NE(s, nullptr);
  int fd = s->createFd();
  ASSERT_GE(fd, 0);
  pf::Surface* again = pf::Surface::lookupFromFd(fd);
  EXPECT_EQ(again, s);
  close(fd);
  // The lookup added a reference to the same object, so this release must leave the surface alive
  // for s.
  again->release();
  EXPECT_EQ(pf::Surface::liveCount(), live + 1);
  s->release();
  EXPECT_EQ(pf::Surface::liveCount(), live);
}

TEST(Surface, AnotherProcessSeesPixelsAndRaisesTheUseCount) {
  pf::Surface* s = pf::Surface::create(bgra(16, 4));
  ASSERT_NE(s, nullptr);
  // Written before the fork for the child to find. The child's answer at byte 6 shows that the
  // memory is really shared, since ordinary memory would be a private copy after fork.
  s->baseAddress()[5] = 0x42;
  int fd = s->createFd();
  ASSERT_GE(fd, 0);
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read on finish would never see end
    // of file when the parent closes the other copy.
    close(finish[1]);
    close(ready[0]);
    pf::Surface* v = pf::Surface::lookupFromFd(fd);
    char code = 0;
    if (v == nullptr)
      code = 2;
    else if (v->id() != s->id() || v->width() != 16 || v->baseAddress()[5] != 0x42)
      code = 3;
    if (code == 0) {
      // Two raises and one lowering leave this process with one use, which the parent then expects
      // to see.
      v->baseAddress()[6] = 0x43;
      v->incrementUseCount();
      v->incrementUseCount();
      v->decrementUseCount();
    }
    // Holds its use until the parent has looked, then ends without lowering it.
    if (write(ready[1], &code, 1) != 1 || read(finish[0], &code, 1) < 0) _exit(4);
    // Leaves without running the exit handlers and test reporting copied from the parent.
    _exit(0);
  }
  char code = -1;
  // Blocks until the child has finished its writes and count changes, so the checks below don't
  // race with it.
  ASSERT_EQ(read(ready[0], &code, 1), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(s->useCount(), 1);
  EXPECT_TRUE(s->isInUse());
  EXPECT_EQ(s->baseAddress()[6], 0x43);
  // A process lowers only its own uses.
  s->decrementUseCount();
  EXPECT_EQ(s->useCount(), 1);
  // The parent now has one use of its own beside the child's one, giving 2.
  s->incrementUseCount();
  EXPECT_EQ(s->useCount(), 2);

  // The uses of a process that ended no longer count.
  close(finish[1]);
  int status = 0;
  // The child must be reaped before the count is read again: its use is dropped because the
  // process has ended, leaving the parent's own.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(s->useCount(), 1);
  s->decrementUseCount();
  s->decrementUseCount();  // never below zero
  EXPECT_EQ(s->useCount(), 0);
  EXPECT_FALSE(s->isInUse());
  close(ready[0]);
  close(ready[1]);
  close(finish[0]);
  close(fd);
  s->release();
}

TEST(Surface, ForeignDescriptorsAreRefused) {
  // An unsealed memory file could shrink under the mapping.
  int unsealed = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(ftruncate(unsealed, 8192), 0);
  EXPECT_EQ(pf::Surface::lookupFromFd(unsealed), nullptr);
  close(unsealed);

  // Sealed, but not a surface header.
  int garbage = memfd_create("garbage", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(garbage, 8192), 0);
  ASSERT_EQ(write(garbage, "not a surface", 13), 13);
  // Fixing the size needs MFD_ALLOW_SEALING at creation and must come after ftruncate, which the
  // grow seal would block. With the seals in place, the contents are what gets this file refused.
  ASSERT_EQ(fcntl(garbage, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
  EXPECT_EQ(pf::Surface::lookupFromFd(garbage), nullptr);
  close(garbage);

  // A real surface's header copied into a smaller file claims more pixels than it holds.
  pf::Surface* s = pf::Surface::create(bgra(64, 64));
  ASSERT_NE(s, nullptr);
  int fd = s->createFd();
  std::vector<uint8_t> header(4096);
  ASSERT_EQ(pread(fd, header.data(), header.size(), 0), 4096);
  int shortFile = memfd_create("short", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The 64x64 surface needs 64 * 256 = 16384 bytes of pixels, more than this whole file.
  ASSERT_EQ(ftruncate(shortFile, 8192), 0);
  ASSERT_EQ(pwrite(shortFile, header.data(), header.size(), 0), 4096);
  ASSERT_EQ(fcntl(shortFile, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
  EXPECT_EQ(pf::Surface::lookupFromFd(shortFile), nullptr);
  close(shortFile);
  close(fd);
  s->release();

  EXPECT_EQ(pf::Surface::lookupFromFd(-1), nullptr);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(pf::Surface::lookupFromFd(devnull), nullptr);
  close(devnull);
}

TEST(Surface, OnlyLiveReferencesAreRetained) {
  int notASurface = 0;
  EXPECT_EQ(pf::Surface::retainLive(&notASurface), nullptr);
  EXPECT_EQ(pf::Surface::retainLive(nullptr), nullptr);
  EXPECT_FALSE(pf::Surface::releaseLive(&notASurface));
  pf::Surface* s = pf::Surface::create(bgra(4, 4));
  ASSERT_NE(s, nullptr);
  // A successful retain adds a reference, which releaseLive gives back, so the release further
  // down is the last one.
  EXPECT_EQ(pf::Surface::retainLive(s), s);
  EXPECT_TRUE(pf::Surface::releaseLive(s));
  // Keeps the address for a lookup after the surface is gone; it must then be refused like any
  // unknown pointer.
  const void* gone = s;
  s->release();
  EXPECT_EQ(pf::Surface::retainLive(gone), nullptr);
}

TEST(Surface, LocksBracketAccess) {
  pf::Surface* s = pf::Surface::create(bgra(4, 4));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->unlock(pf::kSurfaceLockReadOnly), pf::kSurfaceNotLocked);
  EXPECT_EQ(s->lock(pf::kSurfaceLockReadOnly), pf::kSurfaceOk);
  EXPECT_EQ(s->unlock(pf::kSurfaceLockReadOnly), pf::kSurfaceOk);
  // Fails just the next lock. The one after it succeeds and is the one paired with the final
  // unlock.
  pf::surfaceFailLocks(1);
  EXPECT_EQ(s->lock(0), pf::kSurfaceLockFailed);
  EXPECT_EQ(s->lock(0), pf::kSurfaceOk);
  EXPECT_EQ(s->unlock(0), pf::kSurfaceOk);
  s->release();
}

}  // namespace
