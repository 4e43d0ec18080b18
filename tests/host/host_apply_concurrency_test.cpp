// Documents applied while everything else runs: the block thread on a clock another thread
// steps, device and capture streams delivering and pulling on their own threads, a stream
// source written and a tap drained by the server thread. Sources move between devices, outputs
// move and change their exclusive flag, captures come and go, and the engine is rebuilt. The
// device threads are paced on the same clock as the block thread, as real devices are. The run
// is for ThreadSanitizer; it also checks that every stream is closed at the end.

#include <atomic>
#include <thread>

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

std::string documentOf(int i) {
  bool const odd = i % 2 == 1;
  std::string const inputDevice = odd ? "dev:b" : "dev:a";
  std::string const outputDevice = (i / 2) % 2 == 1 ? "dev:p" : "dev:o";
  std::string const profile = (i / 8) % 2 == 1 ? "safe" : "balanced";
  std::vector<std::string> list = {
      test::deviceSource("mic", inputDevice, i % 3 == 0),
      test::deviceSource("room", "dev:a"),
      test::streamSource("cam", "cam"),
      test::toneSource("tone"),
  };
  if (i % 4 != 3) list.push_back(test::systemSource("sys"));
  return R"("engine":{"profile":")" + profile + R"("},)" + test::sources(list) +
         R"(,"mixes":[{"id":"m","channels":[{"key":"a","source":{"ref":"mic"},"muted":false},)"
         R"({"key":"b","source":{"ref":"tone"},"muted":false},{"key":"c","source":{"ref":"cam"},"muted":false}]}],)" +
         test::deviceOutputs({test::deviceOutput("main", outputDevice, "m", odd),
                              test::deviceOutput("side", "dev:q")}) +
         R"(,"streamOutputs":[{"id":"feed","from":{"mix":"m","view":"program","bus":"program"}}])";
}

// One device's I/O thread: a callback per block period on the manual clock, into whatever
// stream the Host has open on the device now. deliver and pull refuse a destroyed stream.
class DeviceThread {
 public:
  DeviceThread(test::DocumentRig& rig, std::string key, bool output, bool capture)
      : thread_([this, &rig, key = std::move(key), output, capture] {
          std::vector<float> block(512, 0.1f);
          double next = rig.now();
          while (!stop_.load(std::memory_order_acquire)) {
            rig.clock.sleepUntilMs(next);
            std::shared_ptr<test::StreamControl> const s =
                capture ? rig.captures.lastStream(key) : rig.devices.lastStream(key, output);
            if (s != nullptr && !s->destroyed()) {
              if (output) {
                s->pull(block.data(), 256, next);
              } else {
                s->deliver(block.data(), 256, next);
              }
            }
            next += 256 / 48.0;
          }
        }) {}
  void stop() { stop_.store(true, std::memory_order_release); }
  void join() { thread_.join(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HostApplyConcurrency, DevicesRunWhileDocumentsApply) {
  test::DocumentRig rig;
  OpenStep const stereo{0, "", test::deviceFormat(2, 256)};
  for (char const* key : {"dev:a", "dev:b"}) rig.devices.setInput(key, stereo);
  for (char const* key : {"dev:o", "dev:p", "dev:q"}) rig.devices.setOutput(key, stereo);
  rig.captures.set("system", stereo);
  rig.host.threadEnabled = true;

  // Steps the clock to the earliest sleeper's deadline, for the block thread, the device
  // threads and the Host's fade-out wait alike.
  std::atomic<bool> done{false};
  std::thread stepper([&] {
    while (!done.load(std::memory_order_acquire)) {
      if (!rig.clock.advanceToNextDeadline()) std::this_thread::yield();
    }
  });
  std::vector<std::unique_ptr<DeviceThread>> deviceThreads;
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "dev:a", false, false));
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "dev:b", false, false));
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "dev:o", true, false));
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "dev:p", true, false));
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "dev:q", true, false));
  deviceThreads.push_back(std::make_unique<DeviceThread>(rig, "system", false, true));

  std::vector<float> packet(256, 0.2f);
  std::uint32_t packetSequence = 0;
  double nextPacket = rig.now();
  for (int i = 0; i < 40; ++i) {
    ApplyOutcome const out = rig.apply(documentOf(i));
    ASSERT_TRUE(out.applied) << i;
    std::string error;
    std::shared_ptr<SyncBuffer> const cam = rig.host.openStreamSource("cam", 1, 48000, error);
    ASSERT_NE(cam, nullptr) << error;
    std::shared_ptr<StreamTap> const tap = rig.host.tap("feed");
    for (int k = 0; k < 20; ++k) {
      // The stream source is written at the pace of the clock, as a client would send it.
      for (; nextPacket <= rig.now(); nextPacket += 256 / 48.0) {
        cam->write(packet.data(), 256, nextPacket, packetSequence++, false, false);
      }
      rig.host.tick();
      while (StreamTap::Chunk* c = tap->filled.pop()) tap->free.push(c);
      std::this_thread::yield();
    }
    HostStatus const st = rig.host.status();
    EXPECT_EQ(st.sources.size(), i % 4 != 3 ? 5u : 4u);
    (void)rig.host.counters();
    (void)rig.host.takeProblems();
  }

  for (auto& t : deviceThreads) t->stop();
  for (auto& t : deviceThreads) t->join();
  rig.host.stop();
  done.store(true, std::memory_order_release);
  stepper.join();

  EXPECT_GT(rig.host.counters().blocks, 0u);
  EXPECT_EQ(rig.devices.liveStreams(), 0);
  EXPECT_EQ(rig.captures.liveStreams(), 0);
  std::vector<std::shared_ptr<test::StreamControl>> all = rig.devices.streams();
  for (auto const& s : rig.captures.streams()) all.push_back(s);
  EXPECT_GT(all.size(), 6u);
  for (auto const& s : all) EXPECT_TRUE(s->destroyed());
}

}  // namespace
}  // namespace tarnel::audio
