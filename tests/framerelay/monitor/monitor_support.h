// Helpers for the monitor sharing tests: barriers on the two sides' queues, an owner ring holding
// known pixels, and raw viewers and owners built on the message layer, which can send what the
// library would never send. Called from the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framerelay/frame_relay.h"
#include "framerelay/monitor.h"
#include "framerelay/platform/message_port.h"
#include "framerelay/platform/surface.h"
#include "tests/framerelay/monitor/test_support.h"

namespace fr::test {

using platform::PortName;

// Waits until both sides' queues have taken what was sent to them so far: each barrier runs after
// the queue has looked at every descriptor that was readable when it was posted.
inline void settle() {
  for (int round = 0; round < 3; ++round) {
    if (auto* q = monitorEngineQueueForTesting()) {
      q->sync([] {});
      q->sync([] {});
    }
    if (auto* q = monitorClientQueueForTesting()) {
      q->sync([] {});
      q->sync([] {});
    }
  }
}

// A manual clock for fr::nowNs and the queues' timers.
inline std::atomic<uint64_t>& manualTime() {
  static std::atomic<uint64_t> t{1000000000000ull};
  return t;
}
inline uint64_t manualClock() {
  return manualTime().load();
}
// Moves the manual clock and lets the owner's timers see it.
inline void advanceClock(uint64_t ns) {
  manualTime() += ns;
  if (auto* q = monitorEngineQueueForTesting()) q->poke();
  settle();
}

inline std::array<uint8_t, kTokenBytes> tokenFor(int seed) {
  std::array<uint8_t, kTokenBytes> t{};
  for (int i = 0; i < kTokenBytes; ++i) t[size_t(i)] = uint8_t(seed * 31 + i * 7 + 1);
  return t;
}

// The pixel the owner copies into a ring at (x, y), from a seed.
inline std::array<uint8_t, 4> pixelAt(int x, int y, uint32_t seed) {
  const uint32_t v = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (seed * 83492791u);
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
}

// Makes a ring on the copy engine and copies known pixels into every slot.
struct OwnerRing {
  int id = -1;
  uint32_t generation = 0;
  int width = 0;
  int height = 0;
  int slots = 0;

  static OwnerRing make(int width, int height, int slots, uint32_t seed) {
    OwnerRing r;
    char err[128] = {};
    EXPECT_EQ(fr_init(err, sizeof(err)), 0) << err;
    r.width = width;
    r.height = height;
    r.slots = slots;
    r.id = fr_ring_create(width, height, slots);
    EXPECT_GE(r.id, 1);
    for (long i = 0; i < 100000000 && fr_ring_generation(r.id) == 0; ++i) sched_yield();
    r.generation = fr_ring_generation(r.id);
    EXPECT_NE(r.generation, 0u);
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        auto p = pixelAt(x, y, seed);
        std::memcpy(&bgra[(size_t(y) * width + x) * 4], p.data(), 4);
      }
    uint8_t handle[8] = {};
    EXPECT_EQ(fr_test_source_create(width, height, bgra.data(), handle), 0);
    std::vector<int64_t> jobs;
    for (int s = 0; s < slots; ++s) {
      int64_t job = -2;
      for (long i = 0; i < 100000000 && job == -2; ++i) {
        job = fr_copy_enqueue(r.id, s, handle, 8, 0, 0, 0, width, height, -1, 0);
        if (job == -2) sched_yield();
      }
      EXPECT_GE(job, 1);
      // Wait for this copy before the next: a ring admits only a few copies at a time.
      bool done = false;
      for (long i = 0; i < 100000000 && !done; ++i) {
        fr_completion c[8];
        const int n = fr_drain(c, 8);
        for (int k = 0; k < n; ++k) {
          if (int64_t(c[k].jobId) == job) {
            EXPECT_EQ(c[k].status, 0);
            done = true;
          }
        }
        if (!done) sched_yield();
      }
      EXPECT_TRUE(done);
    }
    fr_test_source_free(handle);
    return r;
  }
};

// XDG_RUNTIME_DIR set to a new folder of the test's own (which helper processes inherit) for
// the object's lifetime, then removed.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    char tmpl[] = "/tmp/fr-runtime-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (old_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    }
    const std::string rm = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  // Where this process's service of that name has its socket.
  std::string socketOf(const std::string& service) const { return path_ + "/tarnel-fr/" + service; }

 private:
  std::string path_;
  std::string old_;
};

// A viewer that speaks the message layer directly and reads its reply port by hand.
struct RawViewer {
  PortName reply = platform::kNoPort;

  RawViewer() {
    EXPECT_EQ(platform::allocateReceiveRight(&reply), platform::kMsgOk);
    platform::setQueueLimit(reply, kReplyQueueLimit);
  }
  ~RawViewer() { close(); }
  void close() {
    if (reply != platform::kNoPort) platform::destroyReceiveRight(reply);
    reply = platform::kNoPort;
  }

  // An FRat; the fields a test changes to make it wrong.
  static std::vector<uint8_t> attachMessage(PortName service, PortName port, uint8_t disposition,
                                            const std::array<uint8_t, kTokenBytes>& token) {
    std::vector<uint8_t> m(kAttachSize, 0);
    putU32(m, 0, kMonitorMessageBits);
    putU32(m, 4, kAttachSize);
    putU32(m, 8, service);
    putU32(m, 24, 1);
    putU32(m, 28, port);
    m[38] = disposition;
    putU32(m, kAttachCodeOffset, kAttachCode);
    std::memcpy(m.data() + kAttachTokenOffset, token.data(), kTokenBytes);
    return m;
  }

  int attach(const std::string& service, const std::array<uint8_t, kTokenBytes>& token) {
    PortName send = platform::kNoPort;
    if (platform::bootstrapLookUp(service.c_str(), &send) != platform::kBootstrapSuccess) return -1;
    auto m = attachMessage(send, reply, platform::kMsgTypeMakeSend, token);
    const int kr = platform::sendMessage(m.data());
    platform::releaseSendRight(send);
    return kr;
  }

  // Receives one message; `buf` then holds it and its trailer.
  int receive(std::vector<uint8_t>& buf) {
    buf.assign(kSurfacesReceiveBuffer, 0);
    return platform::receiveMessage(reply, buf.data(), buf.size());
  }
};

// An owner that speaks the message layer directly: takes one attach and sends what it likes.
struct RawOwner {
  std::string name = uniqueServiceName("rawowner");
  PortName service = platform::kNoPort;
  PortName viewer = platform::kNoPort;  // send right from the attach

  RawOwner() {
    EXPECT_EQ(platform::bootstrapCheckIn(name.c_str(), &service), platform::kBootstrapSuccess);
  }
  ~RawOwner() {
    platform::releaseSendRight(viewer);
    platform::destroyReceiveRight(service);
  }

  // Takes the attach the viewing side sent; its token must be `token`.
  void takeAttach(const std::array<uint8_t, kTokenBytes>& token) {
    std::vector<uint8_t> buf(kAttachReceiveBuffer);
    ASSERT_EQ(platform::receiveMessage(service, buf.data(), buf.size()), platform::kMsgOk);
    ASSERT_EQ(getU32(buf.data() + 4), kAttachSize);
    ASSERT_EQ(getU32(buf.data() + kAttachCodeOffset), kAttachCode);
    ASSERT_EQ(buf[38], platform::kMsgTypePortSend);
    ASSERT_EQ(std::memcmp(buf.data() + kAttachTokenOffset, token.data(), kTokenBytes), 0);
    viewer = getU32(buf.data() + 28);
  }

  // An FRsf for `ports` (given up when sent) listing `ids`; tests edit the bytes to break it.
  std::vector<uint8_t> surfacesMessage(const std::vector<PortName>& ports,
                                       const std::vector<uint32_t>& ids, int ring,
                                       uint32_t generation) const {
    const uint32_t n = uint32_t(ports.size());
    std::vector<uint8_t> m(surfacesMessageSize(n), 0);
    putU32(m, 0, kMonitorMessageBits);
    putU32(m, 4, surfacesMessageSize(n));
    putU32(m, 8, viewer);
    putU32(m, 24, n);
    for (uint32_t i = 0; i < n; ++i) {
      putU32(m, 28 + 12 * i, ports[i]);
      m[28 + 12 * i + 10] = platform::kMsgTypeMoveSend;
    }
    const size_t b = surfacesBlockOffset(n);
    putU32(m, b, kSurfacesCode);
    putU32(m, b + 4, uint32_t(ring));
    putU32(m, b + 8, generation);
    putU32(m, b + 12, n);
    for (size_t i = 0; i < ids.size() && i < 32; ++i) putU32(m, b + 16 + 4 * i, ids[i]);
    return m;
  }

  // Sends the surfaces as a well-formed FRsf.
  int send(const std::vector<platform::Surface*>& surfaces, int ring, uint32_t generation) {
    std::vector<PortName> ports;
    std::vector<uint32_t> ids;
    for (auto* s : surfaces) {
      ports.push_back(platform::adoptDescriptor(s->createFd()));
      ids.push_back(s->id());
    }
    auto m = surfacesMessage(ports, ids, ring, generation);
    return platform::sendMessage(m.data());
  }
};

// A small surface whose pixels are all `value`.
inline platform::Surface* solidSurface(int w, int h, uint8_t value) {
  platform::SurfaceProps p;
  p.width = w;
  p.height = h;
  p.bytesPerRow =
      platform::alignSurfaceProperty(platform::SurfaceAlignKey::BytesPerRow, size_t(w) * 4);
  p.allocSize =
      platform::alignSurfaceProperty(platform::SurfaceAlignKey::AllocSize, p.bytesPerRow * h);
  platform::Surface* s = platform::Surface::create(p);
  if (s != nullptr) std::memset(s->baseAddress(), value, s->bytesPerRow() * size_t(h));
  return s;
}

}  // namespace fr::test
