// The PipeWire layer's threads against each other: streams opened and closed, listeners added
// and removed and lists read on control threads while nodes come and go on the server, so
// that the loop, notification and data threads all run at once (CI runs this under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "tests/host_pipewire/support/pipewire_port.h"
#include "tests/host_pipewire/support/pipewire_server.h"

namespace tarnel::audio::test {
namespace {

using namespace platform;

TEST(PipeWireLayerConcurrency, StreamsAndListenersWhileNodesComeAndGo) {
  PipeWireServer server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_out", "Out"));
  PipeWirePort p;
  ASSERT_TRUE(waitFor([&] { return p.find("coreaudio:tarnel_out").has_value(); }));
  std::atomic<int> changes{0};
  p.port.setChangeListener([&] { changes.fetch_add(1); });

  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 10 && !done.load(); ++i) {
      server.run(
          "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
          "node.name=tarnel_churn media.class=Audio/Sink audio.position=[FL FR] "
          "object.linger=true }' >/dev/null");
      server.run("pw-cli destroy tarnel_churn >/dev/null 2>&1");
    }
    done.store(true);
  });
  std::thread reader([&] {
    PropertyListener const onList = [](ObjectId, std::uint32_t, PropertyAddress const*,
                                       void*) -> Status { return 0; };
    while (!done.load()) {
      p.hw.addListener(kSystemObject, {kDeviceList}, onList, nullptr);
      p.port.list();
      p.hw.removeListener(kSystemObject, {kDeviceList}, onList, nullptr);
    }
  });
  int opened = 0;
  while (!done.load()) {
    ToneSource tone;
    OpenResult r = p.port.openOutput("coreaudio:tarnel_out", false, 256, tone);
    ASSERT_EQ(r.code, 0) << r.message;
    waitFor([&] { return tone.calls.load() > 2; }, std::chrono::seconds(10));
    r.stream.reset();  // stops the procedure while its data thread may be in a cycle
    ++opened;
  }
  churn.join();
  reader.join();
  EXPECT_GT(opened, 0);
  EXPECT_TRUE(waitFor([&] { return changes.load() > 0; }));
  p.port.setChangeListener({});
}

}  // namespace
}  // namespace tarnel::audio::test
