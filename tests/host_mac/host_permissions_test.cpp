// Host::readPermissions and Host::requestAccess over scripted ports: the one-second throttle,
// the retries a newly granted permission triggers, and the request names.
#include <gtest/gtest.h>

#include <memory>

#include "audio/host/host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio {
namespace {

struct OpenStream : DeviceStream {
  StreamFormat format() const override { return {}; }
  bool alive() const override { return true; }
};

constexpr double kFar = 1e12;

class HostPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<Host>(devices, clock, nullptr, nullptr, &captures);
    addEntries(host->inputs, "mic");
    addEntries(host->captures, "system");
  }

  // A closed entry and an open one, both with a distant retry time.
  static void addEntries(std::map<std::string, std::unique_ptr<Host::DeviceIn>>& entries,
                         std::string const& key) {
    entries[key + "-closed"] = std::make_unique<Host::DeviceIn>(key + "-closed");
    entries[key + "-closed"]->retryAtMs = kFar;
    auto open = std::make_unique<Host::DeviceIn>(key + "-open");
    open->stream = std::make_unique<OpenStream>();
    open->retryAtMs = kFar;
    entries[key + "-open"] = std::move(open);
  }

  double retry(std::map<std::string, std::unique_ptr<Host::DeviceIn>>& entries,
               std::string const& key) {
    return entries.at(key)->retryAtMs;
  }

  test::ManualClock clock;
  test::ScriptedDevices devices;
  test::ScriptedCaptures captures;
  std::unique_ptr<Host> host;
};

TEST_F(HostPermissionsTest, ReadsAtMostOncePerSecond) {
  devices.setHolder("Studio");
  devices.setInputAccess(AccessState::denied);
  captures.setAccess(AccessState::not_determined);
  host->readPermissions(5000);
  EXPECT_EQ(host->permissionHolder, "Studio");
  EXPECT_EQ(host->microphoneState, AccessState::denied);
  EXPECT_EQ(host->systemAudioState, AccessState::not_determined);
  EXPECT_EQ(host->permissionsReadAt, 5000);

  devices.setInputAccess(AccessState::granted);
  host->readPermissions(5999);  // 999 ms later: not read
  EXPECT_EQ(host->microphoneState, AccessState::denied);
  host->readPermissions(6000);  // 1000 ms after the read
  EXPECT_EQ(host->microphoneState, AccessState::granted);
}

TEST_F(HostPermissionsTest, NewlyGrantedPermissionsRetryTheirClosedStreams) {
  devices.setInputAccess(AccessState::not_determined);
  captures.setAccess(AccessState::denied);
  host->readPermissions(1000);
  EXPECT_EQ(retry(host->inputs, "mic-closed"), kFar);

  devices.setInputAccess(AccessState::granted);  // the microphone turns granted
  host->readPermissions(2000);
  EXPECT_EQ(retry(host->inputs, "mic-closed"), 2000);
  EXPECT_EQ(retry(host->inputs, "mic-open"), kFar);
  EXPECT_EQ(retry(host->captures, "system-closed"), kFar);

  host->inputs.at("mic-closed")->retryAtMs = kFar;
  captures.setAccess(AccessState::granted);  // system audio turns granted; the mic stays
  host->readPermissions(3000);
  EXPECT_EQ(retry(host->inputs, "mic-closed"), kFar);
  EXPECT_EQ(retry(host->captures, "system-closed"), 3000);
  EXPECT_EQ(retry(host->captures, "system-open"), kFar);

  host->captures.at("system-closed")->retryAtMs = kFar;
  host->readPermissions(4000);  // both stay granted: nothing moves
  EXPECT_EQ(retry(host->inputs, "mic-closed"), kFar);
  EXPECT_EQ(retry(host->captures, "system-closed"), kFar);
}

TEST_F(HostPermissionsTest, FirstReadOfGrantedCountsAsNewlyGranted) {
  // The fields start unknown, so a first read that finds granted retries at once.
  host->readPermissions(1000);
  EXPECT_EQ(host->microphoneState, AccessState::granted);
  EXPECT_EQ(retry(host->inputs, "mic-closed"), 1000);
  EXPECT_EQ(retry(host->captures, "system-closed"), 1000);
}

TEST_F(HostPermissionsTest, RequestsForceTheNextRead) {
  host->readPermissions(1000);
  EXPECT_TRUE(host->requestAccess("microphone"));
  EXPECT_EQ(devices.accessRequests(), 1);
  EXPECT_EQ(host->permissionsReadAt, -1e15);

  host->readPermissions(1001);  // at once, not a second later
  EXPECT_EQ(host->permissionsReadAt, 1001);
  EXPECT_TRUE(host->requestAccess("systemAudio"));
  EXPECT_EQ(captures.accessRequests(), 1);
  EXPECT_EQ(host->permissionsReadAt, -1e15);

  host->readPermissions(1002);
  for (char const* name : {"camera", "Microphone", "system_audio", ""}) {
    EXPECT_FALSE(host->requestAccess(name)) << name;
  }
  EXPECT_EQ(host->permissionsReadAt, 1002);
  EXPECT_EQ(devices.accessRequests(), 1);
  EXPECT_EQ(captures.accessRequests(), 1);
}

TEST(HostPermissionsNoCaptureTest, SystemAudioWithoutACapturePort) {
  test::ManualClock clock;
  test::ScriptedDevices devices;
  Host host(devices, clock, nullptr, nullptr, nullptr);
  host.readPermissions(1000);
  EXPECT_EQ(host.systemAudioState, AccessState::unknown);
  EXPECT_TRUE(host.requestAccess("systemAudio"));
  EXPECT_EQ(host.permissionsReadAt, -1e15);
  EXPECT_EQ(devices.accessRequests(), 0);
}

}  // namespace
}  // namespace tarnel::audio
