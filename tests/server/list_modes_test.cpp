// The list modes' JSON lines, and the capture features and applications the snapshots show.
#include "audio/server/list_modes.h"

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio {
namespace {

AppInfo app(std::string key, std::string name, bool playing, std::vector<std::int32_t> pids) {
  AppInfo a;
  a.key = std::move(key);
  a.name = std::move(name);
  a.playing = playing;
  a.pids = std::move(pids);
  return a;
}

TEST(ListModes, DeviceLine) {
  test::ScriptedDevices devices;
  // With no devices set the line is still a complete JSON array, so a reader can parse it without
  // a special case.
  EXPECT_EQ(deviceListLine(devices), "[]");
  DeviceInfo a;
  a.key = "k1";
  // The newline has to come out escaped, as a backslash and an n; a raw one would split the
  // single-line listing in two.
  a.name = "One\n";
  a.driver = "not written";
  a.inputs = 2;
  a.outputs = 0;
  // Like driver above and exclusiveChannels below, sampleRates is filled in but absent from the
  // expected text. The comparison covers the whole string, so a new member or a changed order in
  // the listing fails here.
  a.sampleRates = {48000};
  a.defaultSampleRate = 44100;
  a.isDefaultInput = true;
  // Leaves inputs, defaultSampleRate and isDefaultInput untouched: the expected 0, 0 and false
  // show that unset values are written out, not left out.
  DeviceInfo b;
  b.key = "k2";
  b.name = "Two";
  b.outputs = 8;
  b.isDefaultOutput = true;
  b.exclusiveChannels = 8;
  devices.setDevices({a, b});
  EXPECT_EQ(deviceListLine(devices),
            "[{\"key\":\"k1\",\"name\":\"One\\n\",\"inputs\":2,\"outputs\":0,\"defaultSampleRate\":"
            "44100,\"isDefaultInput\":true,\"isDefaultOutput\":false},{\"key\":\"k2\",\"name\":"
            "\"Two\",\"inputs\":0,\"outputs\":8,\"defaultSampleRate\":0,\"isDefaultInput\":false,"
            "\"isDefaultOutput\":true}]");
}

TEST(ListModes, ApplicationLine) {
  test::ScriptedCaptures captures;
  captures.setApplications({app("com.a", "A", true, {10, 12}), app("com.b", "B", false, {})});
  EXPECT_EQ(applicationListLine(captures),
            "[{\"key\":\"com.a\",\"name\":\"A\",\"playing\":true,\"pids\":[10,12]},{\"key\":"
            "\"com.b\",\"name\":\"B\",\"playing\":false,\"pids\":[]}]");
  // The applications are not set again: making the port unavailable is enough to turn the line
  // into an empty array.
  captures.setAvailable(false, "No capture here.");
  EXPECT_EQ(applicationListLine(captures), "[]");
}

// A server whose Host has a capture port: features and applications appear in the snapshots.
class WithCaptures : public test::ServerTest {
 protected:
  void configure(ServerOptions&) override {
    captures.setApplications({app("com.a", "A", true, {10})});
    host.capturePort = &captures;
  }
  // The port goes before the Host does, so the Host must forget it first.
  void TearDown() override {
    // The base teardown runs with the port still in place. The pointer is cleared after it,
    // because captures, a member of this derived class, is destroyed before the members of the
    // base.
    ServerTest::TearDown();
    host.capturePort = nullptr;
  }
  test::ScriptedCaptures captures;
};

TEST_F(WithCaptures, SnapshotsShowFeaturesAndApplications) {
  std::string engine = server->engineFields();
  // Compares from the features member to the end, so the fields before it may vary, but features
  // has to stay the last member of the object.
  EXPECT_EQ(engine.substr(engine.find("\"features\"")),
            "\"features\":[\"systemAudio\",\"applicationAudio\"]}");
  // The snapshot leaves out pids, although the application was set with pid 10; the list mode
  // above does write them.
  EXPECT_EQ(
      server->devicesFields(),
      "\"devices\":[],\"applications\":[{\"key\":\"com.a\",\"name\":\"A\",\"playing\":true}]");
  // The same server is asked again without a restart, so the features have to follow the port's
  // present state.
  captures.setAvailable(false);
  engine = server->engineFields();
  EXPECT_EQ(engine.substr(engine.find("\"features\"")), "\"features\":[]}");
}

}  // namespace
}  // namespace tarnel::audio
