// The software copy engine: region copies run on the queue's worker, completion handlers on
// another thread, in commit order; the queue's limit; and every injected fault.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "framerelay/platform/copy_engine.h"

namespace {

namespace pf = fr::platform;

pf::Surface* makeSurface(int w, int h, uint32_t seed) {
  pf::SurfaceProps p;
  p.width = w;
  p.height = h;
  p.bytesPerRow = pf::alignSurfaceProperty(pf::SurfaceAlignKey::BytesPerRow, size_t(w) * 4);
  p.allocSize = pf::alignSurfaceProperty(pf::SurfaceAlignKey::AllocSize, p.bytesPerRow * h);
  pf::Surface* s = pf::Surface::create(p);
  for (size_t i = 0; s != nullptr && i < s->allocSize(); ++i)
    s->baseAddress()[i] = uint8_t(i * 7 + seed);
  return s;
}

class CopyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    device = pf::systemDefaultDevice();
    ASSERT_TRUE(device);
    queue = device->newCommandQueue(4);
    ASSERT_TRUE(queue);
    src = makeSurface(40, 10, 1);
    dst = makeSurface(20, 5, 2);
    srcTex = device->newTexture({40, 10, pf::StorageMode::Shared, 1}, src, 0);
    dstTex = device->newTexture({20, 5, pf::StorageMode::Shared, 5}, dst, 0);
    ASSERT_TRUE(srcTex && dstTex);
  }
  void TearDown() override {
    pf::copyEngineHold(false);
    srcTex.reset();
    dstTex.reset();
    src->release();
    dst->release();
  }

  // Commits one buffer with the given commands and waits for its handler.
  struct Done {
    pf::CommandBufferStatus status;
    int error;
    std::thread::id thread;
  };
  Done run(const std::function<void(pf::BlitEncoder*)>& encode) {
    pf::CommandBufferPtr cb = queue->commandBufferWithUnretainedReferences();
    EXPECT_TRUE(cb);
    if (!cb) return {pf::CommandBufferStatus::Error, -1, {}};
    encode(cb->blitCommandEncoder());
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    Done d{};
    cb->addCompletedHandler([&](pf::CommandBuffer& done) {
      std::lock_guard<std::mutex> lock(m);
      d = {done.status(), done.errorCode(), std::this_thread::get_id()};
      finished = true;
      cv.notify_all();
    });
    cb->commit();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return finished; });
    return d;
  }

  pf::DevicePtr device;
  pf::QueuePtr queue;
  pf::Surface* src = nullptr;
  pf::Surface* dst = nullptr;
  pf::TexturePtr srcTex, dstTex;
};

TEST_F(CopyEngine, CopiesRegionsAndReportsOnAnotherThread) {
  auto buffer = device->newBuffer(256);
  Done d = run([&](pf::BlitEncoder* blit) {
    blit->copyTexture(srcTex.get(), 0, 0, {5, 2, 0}, {20, 5, 1}, dstTex.get(), 0, 0, {0, 0, 0});
    blit->copyTextureToBuffer(srcTex.get(), 0, 0, {1, 9, 0}, {3, 1, 1}, buffer.get(), 100, 12, 12);
    blit->endEncoding();
  });
  EXPECT_EQ(d.status, pf::CommandBufferStatus::Completed);
  EXPECT_EQ(d.error, pf::kCommandBufferErrorNone);
  EXPECT_NE(d.thread, std::this_thread::get_id());
  for (int r = 0; r < 5; ++r)
    EXPECT_EQ(std::memcmp(dst->baseAddress() + r * dst->bytesPerRow(),
                          src->baseAddress() + (r + 2) * src->bytesPerRow() + 5 * 4, 80),
              0)
        << r;
  EXPECT_EQ(
      std::memcmp(buffer->contents() + 100, src->baseAddress() + 9 * src->bytesPerRow() + 4, 12),
      0);
  EXPECT_EQ(buffer->contents()[99], 0);
  EXPECT_EQ(buffer->contents()[112], 0);
}

TEST_F(CopyEngine, RegionsOutsideTheResourcesFailWithoutWriting) {
  std::vector<uint8_t> before(dst->baseAddress(), dst->baseAddress() + dst->allocSize());
  auto small = device->newBuffer(16);
  struct Case {
    const char* what;
    std::function<void(pf::BlitEncoder*)> encode;
  } cases[] = {
      {"source too narrow",
       [&](pf::BlitEncoder* b) {
         b->copyTexture(srcTex.get(), 0, 0, {21, 0, 0}, {20, 5, 1}, dstTex.get(), 0, 0, {0, 0, 0});
       }},
      {"destination too small",
       [&](pf::BlitEncoder* b) {
         b->copyTexture(srcTex.get(), 0, 0, {0, 0, 0}, {20, 5, 1}, dstTex.get(), 0, 0, {1, 0, 0});
       }},
      {"buffer too short",
       [&](pf::BlitEncoder* b) {
         b->copyTextureToBuffer(srcTex.get(), 0, 0, {0, 0, 0}, {5, 1, 1}, small.get(), 0, 20, 20);
       }},
  };
  for (const Case& c : cases) {
    Done d = run([&](pf::BlitEncoder* b) {
      b->copyTexture(srcTex.get(), 0, 0, {0, 0, 0}, {20, 5, 1}, dstTex.get(), 0, 0, {0, 0, 0});
      c.encode(b);
    });
    EXPECT_EQ(d.status, pf::CommandBufferStatus::Error) << c.what;
    EXPECT_EQ(d.error, pf::kCommandBufferErrorInvalidResource) << c.what;
  }
  EXPECT_EQ(std::memcmp(before.data(), dst->baseAddress(), before.size()), 0);
}

TEST_F(CopyEngine, InjectedFaults) {
  pf::copyEngineFailCommandBuffers(1);
  EXPECT_FALSE(queue->commandBufferWithUnretainedReferences());
  pf::copyEngineFailTextures(1);
  EXPECT_FALSE(device->newTexture({4, 4, pf::StorageMode::Shared, 1}, src, 0));
  EXPECT_TRUE(device->newTexture({4, 4, pf::StorageMode::Shared, 1}, src, 0));
  EXPECT_FALSE(device->newTexture({41, 4, pf::StorageMode::Shared, 1}, src, 0));
  EXPECT_FALSE(device->newTexture({4, 4, pf::StorageMode::Shared, 1}, src, 1));
  pf::copyEngineFailBuffers(1);
  EXPECT_FALSE(device->newBuffer(8));
  pf::copyEngineFailQueues(1);
  EXPECT_FALSE(device->newCommandQueue(2));

  pf::copyEngineErrorCommits(1, 7);
  EXPECT_EQ(run([](pf::BlitEncoder*) {}).error, 7);
  EXPECT_EQ(run([](pf::BlitEncoder*) {}).error, pf::kCommandBufferErrorNone);
  pf::copyEngineSetDeviceRemoved(true);
  Done d = run([](pf::BlitEncoder*) {});
  pf::copyEngineSetDeviceRemoved(false);
  EXPECT_EQ(d.status, pf::CommandBufferStatus::Error);
  EXPECT_EQ(d.error, pf::kCommandBufferErrorDeviceRemoved);
}

TEST_F(CopyEngine, HandlersRunInCommitOrder) {
  pf::copyEngineHold(true);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> finished{0};
  std::vector<pf::CommandBufferPtr> keep;
  for (int i = 0; i < 4; ++i) {
    auto cb = queue->commandBufferWithUnretainedReferences();
    ASSERT_TRUE(cb);
    cb->addCompletedHandler([&, i](pf::CommandBuffer&) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      finished.fetch_add(1);
    });
    cb->commit();
    EXPECT_EQ(cb->status(), pf::CommandBufferStatus::Committed);
    keep.push_back(cb);
  }
  EXPECT_GE(pf::copyEnginePending(), 4);
  pf::copyEngineHold(false);
  while (finished.load() < 4) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(CopyEngine, QueueLimitWaitsForACompletion) {
  auto limited = device->newCommandQueue(2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->maxCommandBufferCount(), 2);
  pf::copyEngineHold(true);
  auto a = limited->commandBufferWithUnretainedReferences();
  auto b = limited->commandBufferWithUnretainedReferences();
  a->commit();
  b.reset();  // an uncommitted buffer gives its place back
  auto c = limited->commandBufferWithUnretainedReferences();
  c->commit();
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto d = limited->commandBufferWithUnretainedReferences();
    got.store(d != nullptr);
  });
  EXPECT_FALSE(got.load());
  pf::copyEngineHold(false);
  third.join();
  EXPECT_TRUE(got.load());
}

TEST_F(CopyEngine, ManagedTexturesAreSynchronized) {
  uint64_t before = pf::copyEngineSynchronizeCount();
  auto managed = device->newTexture({20, 5, pf::StorageMode::Managed, 5}, dst, 0);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->storageMode(), pf::StorageMode::Managed);
  Done d = run([&](pf::BlitEncoder* b) { b->synchronize(managed.get()); });
  EXPECT_EQ(d.status, pf::CommandBufferStatus::Completed);
  EXPECT_EQ(pf::copyEngineSynchronizeCount(), before + 1);
}

}  // namespace
