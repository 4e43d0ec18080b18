// The device list of the PipeWire layer: null sinks and virtual sources as devices, hot-plug
// and default changes as notifications, and a program without PipeWire.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "tests/host_pipewire/support/pipewire_port.h"
#include "tests/host_pipewire/support/pipewire_server.h"

namespace tarnel::audio::test {
namespace {

// Runs the device port against a PipeWire server that belongs to the test, changes the server's
// nodes and default sink, and checks what the port lists and announces. Changes reach the port
// asynchronously, so the tests poll with waitFor until the expected state appears and then assert
// the details. The port is a local of the test body and the server a fixture member, so the port
// is gone before the server is destroyed. The last test uses no fixture and points the environment
// at an empty folder instead.
class PipeWireDeviceList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(server.start()); }
  PipeWireServer server;
};

TEST_F(PipeWireDeviceList, SinksAndVirtualSourcesAreListedWithTheirNodeProperties) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_sink_a", "Sink A"));
  ASSERT_NO_FATAL_FAILURE(server.createVirtualSource("tarnel_source_v", "Source V"));
  PipeWirePort p;
  ASSERT_TRUE(p.hw.connected());
  ASSERT_TRUE(waitFor([&] {
    auto sink = p.find("coreaudio:tarnel_sink_a");
    auto source = p.find("coreaudio:tarnel_source_v");
    // The channel counts are awaited along with the keys, because the table below asserts them
    // exactly and a listed device alone does not prove them.
    return sink && source && sink->outputs == 2 && source->inputs == 2;
  }));
  struct Case {
    char const* key;
    char const* name;
    int inputs;
    int outputs;
  } const cases[] = {
      {"coreaudio:tarnel_sink_a", "Sink A", 0, 2},
      {"coreaudio:tarnel_source_v", "Source V", 2, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.key);
    std::optional<DeviceInfo> const d = p.find(c.key);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->driver, "coreaudio");
    EXPECT_EQ(d->inputs, c.inputs);
    EXPECT_EQ(d->outputs, c.outputs);
    EXPECT_EQ(d->defaultSampleRate, 48000);
    EXPECT_NE(std::find(d->sampleRates.begin(), d->sampleRates.end(), 48000), d->sampleRates.end());
    EXPECT_FALSE(d->exclusiveCapable);
  }
  // Application streams are never devices.
  for (DeviceInfo const& d : p.port.list()) EXPECT_EQ(d.key.rfind("coreaudio:tarnel", 0), 0u);
}

TEST_F(PipeWireDeviceList, HotPlugAndDefaultChangesArriveAsNotifications) {
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_sink_a", "Sink A"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_sink_a").has_value(); }));
  // The listener is expected to run on another thread, so what it shares with the test is atomic.
  std::atomic<int> changes{0};
  std::atomic<bool> onCallerThread{false};
  auto const caller = std::this_thread::get_id();
  p.port.setChangeListener([&] {
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    changes.fetch_add(1);
  });

  // The count is taken before the server is changed, so a higher value means a notification came
  // after this point and not from the device's first appearance.
  int before = changes.load();
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_sink_b", "Sink B"));
  ASSERT_TRUE(waitFor([&] {
    auto d = p.find("coreaudio:tarnel_sink_b");
    return changes.load() > before && d && d->outputs == 2;
  }));

  before = changes.load();
  ASSERT_NO_FATAL_FAILURE(server.setDefault("default.configured.audio.sink", "tarnel_sink_b"));
  ASSERT_TRUE(waitFor([&] {
    auto b = p.find("coreaudio:tarnel_sink_b");
    auto a = p.find("coreaudio:tarnel_sink_a");
    // Both sinks are checked, since the default has to leave one as it reaches the other.
    return changes.load() > before && b && b->isDefaultOutput && a && !a->isDefaultOutput;
  }));
  // Moving the default back means that the sink destroyed next is not the default one, which keeps
  // removal apart from a default change.
  ASSERT_NO_FATAL_FAILURE(server.setDefault("default.configured.audio.sink", "tarnel_sink_a"));
  ASSERT_TRUE(waitFor([&] {
    auto a = p.find("coreaudio:tarnel_sink_a");
    return a && a->isDefaultOutput;
  }));

  before = changes.load();
  ASSERT_NO_FATAL_FAILURE(server.destroyNode("tarnel_sink_b"));
  ASSERT_TRUE(waitFor(
      [&] { return changes.load() > before && !p.find("coreaudio:tarnel_sink_b").has_value(); }));
  EXPECT_TRUE(p.find("coreaudio:tarnel_sink_a").has_value());
  EXPECT_FALSE(onCallerThread.load());
  // The listener refers to locals declared after p, which are destroyed before it, so it is
  // cleared while they still exist.
  p.port.setChangeListener({});
}

TEST(PipeWireAbsent, NoDevicesAndOneLogLine) {
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char templ[] = "/tmp/tarnel-no-pipewire-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  ::setenv("XDG_RUNTIME_DIR", templ, 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  {
    PipeWirePort p;
    EXPECT_FALSE(p.hw.connected());
    EXPECT_TRUE(p.port.list().empty());
    ToneSource source;
    // With no devices the default key has nothing to resolve to, so it fails with the same code
    // and text as a named device.
    struct Case {
      char const* key;
    } const cases[] = {{"default-output"}, {"coreaudio:tarnel_sink_a"}};
    for (Case const& c : cases) {
      OpenResult const r = p.port.openOutput(c.key, false, 256, source);
      EXPECT_EQ(r.code, OpenCode::notThere) << c.key;
      EXPECT_EQ(r.message, "The device is not connected.") << c.key;
    }
    EXPECT_TRUE(p.port.list().empty());
    // The whole log is compared after two listings and two failed opens, so a message repeated per
    // call would fail the test.
    EXPECT_EQ(p.logLines(), std::vector<std::string>{"PipeWire is not running: no audio devices."});
  }
  ::rmdir(templ);
}

}  // namespace
}  // namespace tarnel::audio::test
