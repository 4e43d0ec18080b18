// Documents applied while everything else runs: the block thread on a clock another thread
// steps, device and capture streams delivering and pulling on their own threads, a stream
// source written and a tap drained by the server thread. Sources move between devices, outputs
// move and change their exclusive flag, captures come and go, and the engine is rebuilt; the
// run is for ThreadSanitizer, and it checks that every stream is gone at the end and never
// called back after it was destroyed.

#include <atomic>
#include <set>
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

TEST(HostApplyConcurrency, DevicesRunWhileDocumentsApply) {
  test::DocumentRig rig;
  OpenStep const stereo{0, "", test::deviceFormat(2, 256)};
  for (char const* key : {"dev:a", "dev:b"}) rig.devices.setInput(key, stereo);
  for (char const* key : {"dev:o", "dev:p", "dev:q"}) rig.devices.setOutput(key, stereo);
  rig.captures.set("system", stereo);
  rig.host.threadEnabled = true;

  std::atomic<bool> done{false};
  std::thread stepper([&] {
    while (!done.load(std::memory_order_acquire)) {
      if (!rig.clock.advanceToNextDeadline()) std::this_thread::yield();
    }
  });

  std::set<test::StreamControl const*> running;
  std::vector<std::shared_ptr<test::StreamControl>> seen;
  auto startNewStreams = [&] {
    std::vector<std::shared_ptr<test::StreamControl>> all = rig.devices.streams();
    for (auto const& s : rig.captures.streams()) all.push_back(s);
    for (auto const& s : all) {
      if (s->destroyed() || running.contains(s.get())) continue;
      running.insert(s.get());
      seen.push_back(s);
      s->startOwnThread(std::vector<float>(512, 0.1f), 256, rig.now(), 256 / 48.0);
    }
  };

  std::vector<float> packet(256, 0.2f);
  std::uint32_t packetSequence = 0;
  for (int i = 0; i < 40; ++i) {
    ApplyOutcome const out = rig.apply(documentOf(i));
    ASSERT_TRUE(out.applied) << i;
    startNewStreams();
    std::string error;
    std::shared_ptr<SyncBuffer> const cam = rig.host.openStreamSource("cam", 1, 48000, error);
    ASSERT_NE(cam, nullptr) << error;
    std::shared_ptr<StreamTap> const tap = rig.host.tap("feed");
    for (int k = 0; k < 20; ++k) {
      cam->write(packet.data(), 256, rig.now(), packetSequence++, false, false);
      rig.host.tick();
      while (StreamTap::Chunk* c = tap->filled.pop()) tap->free.push(c);
      startNewStreams();
      std::this_thread::yield();
    }
    HostStatus const st = rig.host.status();
    EXPECT_EQ(st.sources.size(), i % 4 != 3 ? 5u : 4u);
    (void)rig.host.counters();
    (void)rig.host.takeProblems();
  }

  rig.host.stop();
  done.store(true, std::memory_order_release);
  stepper.join();

  EXPECT_GT(rig.host.counters().blocks, 0u);
  EXPECT_EQ(rig.devices.liveStreams(), 0);
  EXPECT_EQ(rig.captures.liveStreams(), 0);
  for (auto const& s : seen) {
    EXPECT_TRUE(s->destroyed());
    EXPECT_EQ(s->refusedAfterDestroy(), 0u);
  }
}

}  // namespace
}  // namespace tarnel::audio
