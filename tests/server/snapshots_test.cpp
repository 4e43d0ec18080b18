// The engine, devices and status members texts byte for byte: member order, the members left
// out, the rounding of loudness readings, and the answers to parked "devices" requests.
#include "audio/server/snapshots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server_fixture.h"

namespace tarnel::audio {
namespace {

using test::ServerTest;

// Pins the JSON text of the engine, devices and status members. The StatusMembers tests fill a
// HostStatus and HostCounters by hand and call statusMembers without a server. The Snapshots tests
// use the fixture's server, set the Host's device list, list serial and capture port directly, and
// read the field texts or the replies left in a connection's out buffer. Where a whole string is
// compared, a moved, added or renamed member fails the test. The texts have no outer braces, since
// they are placed inside a larger object.
TEST(StatusMembers, EveryMemberInOrderWithConditionalOnesLeftOut) {
  HostStatus s;
  s.rev = 7;
  s.dspLoad = 0.25;
  s.xruns = 3;
  s.latePackets = 4;
  s.sampleRate = 48000;
  s.blockFrames = 256;
  // Filled in the order b, a, z but expected as a, b, z, because members follow the key and not
  // the insertion. An empty detail is left out of the text.
  s.sources["b"] = {SourceState::no_device, 2, "USB gone"};
  s.sources["a"] = {SourceState::live, 2, ""};
  // A value outside the enum must still give a valid text; it falls back to "idle".
  s.sources["z"] = {static_cast<SourceState>(99), 1, ""};
  MediaPlayer::Status quiet;
  quiet.state = MediaPlayer::kPlaying;
  quiet.positionMs = 1500.5;
  quiet.offsetMs = -20;
  quiet.channels = 2;
  // Written only when true, so "p2" below has no such member.
  quiet.silent = true;
  MediaPlayer::Status broken;
  // States are plain numbers here, and 6 is written as "error".
  broken.state = 6;
  broken.channels = 1;
  s.players["p2"] = broken;
  s.players["p1"] = quiet;
  s.outputs["spk"] = {OutputState::busy, 12.5, "taken by another program"};
  s.outputs["out"] = {OutputState::live, 0, ""};
  // In the order momentary, shortTerm, integrated, truePeak.
  s.loudness["m:program"] = {-23.456f, -23.0f, -120.0f, -1.25f};
  s.holder = "Studio \"A\"";
  s.microphone = AccessState::granted;
  // Also outside the enum; access states fall back to "unknown".
  s.systemAudio = static_cast<AccessState>(9);
  HostCounters c;
  c.blocks = 1000;
  c.lateBlocks = 1;
  c.skips = 2;
  c.outputUnderruns = 5;
  c.inputUnderruns = 6;
  c.latePackets = 999;  // not written: the status snapshot's count is
  EXPECT_EQ(statusMembers(s, c),
            "\"status\":{\"rev\":7,\"dspLoad\":0.25,\"xruns\":3,\"latePackets\":4,"
            "\"sampleRate\":48000,\"blockFrames\":256,"
            "\"sources\":{\"a\":{\"state\":\"live\",\"channels\":2},"
            "\"b\":{\"state\":\"no_device\",\"channels\":2,\"detail\":\"USB gone\"},"
            "\"z\":{\"state\":\"idle\",\"channels\":1}},"
            "\"players\":{\"p1\":{\"state\":\"playing\",\"positionMs\":1500.5,\"offsetMs\":-20,"
            "\"channels\":2,\"silent\":true},"
            "\"p2\":{\"state\":\"error\",\"positionMs\":0,\"offsetMs\":0,\"channels\":1}},"
            "\"outputs\":{\"out\":{\"state\":\"live\",\"latencyMs\":0},"
            "\"spk\":{\"state\":\"busy\",\"latencyMs\":12.5,\"detail\":\"taken by another "
            "program\"}},"
            "\"loudness\":{\"m:program\":{\"momentary\":-23.46,\"shortTerm\":-23,"
            "\"integrated\":-120,\"truePeak\":-1.25}},"
            "\"permissions\":{\"holder\":\"Studio \\\"A\\\"\",\"microphone\":\"granted\","
            "\"systemAudio\":\"unknown\"},"
            "\"counters\":{\"blocks\":1000,\"lateBlocks\":1,\"skips\":2,\"outputUnderruns\":5,"
            "\"inputUnderruns\":6}}");
}

TEST(StatusMembers, NothingRunningGivesEmptyObjects) {
  HostStatus s;
  // One value is set in each struct, to show that they still come through while every map is
  // empty.
  s.xruns = 2;
  HostCounters c;
  c.blocks = 9;
  EXPECT_EQ(statusMembers(s, c),
            "\"status\":{\"rev\":0,\"dspLoad\":0,\"xruns\":2,\"latePackets\":0,\"sampleRate\":0,"
            "\"blockFrames\":0,\"sources\":{},\"players\":{},\"outputs\":{},\"loudness\":{},"
            "\"permissions\":{\"holder\":\"\",\"microphone\":\"unknown\",\"systemAudio\":"
            "\"unknown\"},\"counters\":{\"blocks\":9,\"lateBlocks\":0,\"skips\":0,"
            "\"outputUnderruns\":0,\"inputUnderruns\":0}}");
}

TEST(StatusMembers, LoudnessIsRoundedToHundredthsHalvesAwayFromZero) {
  // 0.125 is exact in binary, so it is a true half: 12.5 hundredths become 13, where rounding to
  // even would give 12. -0.004 rounds to zero and must lose its sign, and NaN becomes null because
  // JSON has no such number.
  const std::pair<float, const char*> cases[] = {
      {-23.456f, "-23.46"}, {-23.454f, "-23.45"},
      {0.125f, "0.13"},     {-0.125f, "-0.13"},
      {-120.0f, "-120"},    {-14.0f, "-14"},
      {-0.004f, "0"},       {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [reading, text] : cases) {
    HostStatus s;
    // All four members get the same reading, so one that was rounded differently would break the
    // match.
    s.loudness["k"] = {reading, reading, reading, reading};
    const std::string members = statusMembers(s, {});
    const std::string v = text;
    const std::string want = "\"k\":{\"momentary\":" + v + ",\"shortTerm\":" + v +
                             ",\"integrated\":" + v + ",\"truePeak\":" + v + "}";
    EXPECT_NE(members.find(want), std::string::npos) << reading << " in " << members;
  }
}

class Snapshots : public ServerTest {
 protected:
  // The channel count decides exclusiveCapable too: with 0 the device is not capable, and its text
  // then has no exclusiveChannels member.
  static DeviceInfo device(std::string key, std::int32_t exclusiveChannels,
                           std::vector<std::int32_t> rates) {
    DeviceInfo d;
    d.key = key;
    d.name = "Name " + key;
    d.driver = "alsa";
    d.inputs = 2;
    d.outputs = 0;
    d.sampleRates = std::move(rates);
    d.defaultSampleRate = 48000;
    d.isDefaultInput = true;
    d.exclusiveCapable = exclusiveChannels > 0;
    d.exclusiveChannels = exclusiveChannels;
    return d;
  }
  test::ScriptedCaptures captures;
};

TEST_F(Snapshots, EngineObject) {
  EXPECT_EQ(server->engineFields(),
            "\"engine\":{\"version\":\"0.1.0\",\"fingerprint\":\"0123456789abcdef\","
            "\"protocol\":1,\"platform\":\"linux\",\"sampleRate\":48000,\"blockFrames\":256,"
            "\"features\":[]}");
  // Features are worked out at each call, so a port set after the server started shows up at once.
  host.capturePort = &captures;
  EXPECT_NE(server->engineFields().find(",\"features\":[\"systemAudio\",\"applicationAudio\"]}"),
            std::string::npos);
  // A port that is present but unavailable offers no features, just like no port at all.
  captures.setAvailable(false, "no capture here");
  EXPECT_NE(server->engineFields().find(",\"features\":[]}"), std::string::npos);
  // The Host lives in the base class and is destroyed after captures, so it must not keep this
  // pointer.
  host.capturePort = nullptr;
}

TEST_F(Snapshots, DevicesAndApplications) {
  EXPECT_EQ(server->devicesFields(), "\"devices\":[],\"applications\":[]");
  // The list order is kept, "mic" before "dac", unlike the status maps, which go by key.
  host.deviceList = {device("mic", 0, {}), device("dac", 2, {44100, 48000})};
  EXPECT_EQ(server->devicesFields(),
            "\"devices\":[{\"key\":\"mic\",\"name\":\"Name mic\",\"driver\":\"alsa\",\"inputs\":2,"
            "\"outputs\":0,\"sampleRates\":[],\"defaultSampleRate\":48000,\"isDefaultInput\":true,"
            "\"isDefaultOutput\":false,\"exclusiveCapable\":false},"
            "{\"key\":\"dac\",\"name\":\"Name dac\",\"driver\":\"alsa\",\"inputs\":2,"
            "\"outputs\":0,\"sampleRates\":[44100,48000],\"defaultSampleRate\":48000,"
            "\"isDefaultInput\":true,\"isDefaultOutput\":false,\"exclusiveCapable\":true,"
            "\"exclusiveChannels\":2}],\"applications\":[]");
  host.deviceList.clear();
  // The numbers in the last field of each application do not appear in the text.
  captures.setApplications({{"com.a", "A", true, {10, 11}}, {"com.b", "B", false, {}}});
  host.capturePort = &captures;
  EXPECT_EQ(server->devicesFields(),
            "\"devices\":[],\"applications\":[{\"key\":\"com.a\",\"name\":\"A\",\"playing\":true},"
            "{\"key\":\"com.b\",\"name\":\"B\",\"playing\":false}]");
  host.capturePort = nullptr;
}

TEST_F(Snapshots, ParkedDevicesRequestsAreAnsweredWhenTheirListArrives) {
  auto client = controller();
  EngineServer::Impl::Conn* me = server->attached;
  ASSERT_NE(me, nullptr);
  // Never added to the server's connections; it stands for a requester that the server does not
  // know.
  EngineServer::Impl::Conn stranger;
  const std::uint64_t g = host.deviceListSerial;
  me->out.clear();
  // Each entry holds the connection, the request id and the list serial it waits for. With the
  // serial still at g none is due, so all four stay, the stranger's included.
  server->devicesWaiters = {{me, 5, g + 1}, {&stranger, 6, g + 1}, {me, 7, g + 2}, {me, 8, g + 1}};
  server->answerDevices();
  EXPECT_EQ(me->out, "");
  EXPECT_EQ(server->devicesWaiters.size(), 4u);

  host.deviceList = {device("mic", 0, {48000})};
  // Makes 5, 6 and 8 due but not 7, which waits for g + 2.
  host.deviceListSerial = g + 1;
  server->answerDevices();
  const std::string fields = server->devicesFields();
  // Replies are appended in the order of the requests. No pass runs in between, so they stay in
  // the buffer to be compared.
  EXPECT_EQ(me->out,
            "{\"re\":5,\"ok\":true," + fields + "}\n{\"re\":8,\"ok\":true," + fields + "}\n");
  EXPECT_EQ(stranger.out, "");
  // The stranger's entry is gone too, dropped without a reply once its list came; only request 7
  // is left.
  ASSERT_EQ(server->devicesWaiters.size(), 1u);
  EXPECT_EQ(server->devicesWaiters[0].id, 7);

  me->out.clear();
  host.deviceListSerial = g + 2;
  server->answerDevices();
  EXPECT_EQ(me->out, "{\"re\":7,\"ok\":true," + fields + "}\n");
  EXPECT_TRUE(server->devicesWaiters.empty());
}

}  // namespace
}  // namespace tarnel::audio
