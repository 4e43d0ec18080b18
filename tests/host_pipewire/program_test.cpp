// The real tarnel-audio against a private PipeWire: the device list mode shows the null sinks,
// and a document with a device output on one of them plays its tone there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "audio/document/json.h"
#include "tests/host_pipewire/support/pipewire_server.h"
#include "tests/server/program_support.h"

namespace tarnel::audio::test {
namespace {

constexpr int kRate = 48000;

class PipeWireProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_program_a", "Program A"));
    ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_program_b", "Program B"));
  }
  PipeWireServer server;
};

TEST_F(PipeWireProgram, ListDevicesShowsTheNullSinks) {
  // The sinks are listed once their nodes have answered; a list made before that is retried.
  std::string devices;
  bool const listed = waitFor([&] {
    Program p({"--list-devices"});
    if (p.finish() != 0) return false;
    devices = p.output();
    return devices.find("tarnel_program_a") != std::string::npos &&
           devices.find("tarnel_program_b") != std::string::npos;
  });
  ASSERT_TRUE(listed) << devices;
  ASSERT_FALSE(devices.empty());
  json::Document doc(devices.substr(0, devices.size() - 1));
  ASSERT_TRUE(doc.ok()) << devices;
  struct Case {
    char const* key;
    char const* name;
  } const cases[] = {{"coreaudio:tarnel_program_a", "Program A"},
                     {"coreaudio:tarnel_program_b", "Program B"}};
  for (Case const& c : cases) {
    bool found = false;
    for (json::Value d : doc.root().elements()) {
      if (d["key"].string("") != c.key) continue;
      found = true;
      EXPECT_EQ(d["name"].string(""), c.name);
      EXPECT_EQ(d["inputs"].number(-1), 0);
      EXPECT_EQ(d["outputs"].number(-1), 2);
      EXPECT_EQ(d["defaultSampleRate"].number(-1), 48000);
    }
    EXPECT_TRUE(found) << c.key << " in " << devices;
  }
}

TEST_F(PipeWireProgram, ListApplicationsShowsAPlayingApplication) {
  writeToneWav(server.dir() + "/tone.wav", 440.0, 0.25, 120.0);
  PipeWireServer::Cat player = server.playOrphan("tarnel_program_a", server.dir() + "/tone.wav",
                                                 "{ application.id=org.tarnel.player }");
  std::string apps;
  bool const listed = waitFor([&] {
    Program p({"--list-applications"});
    if (p.finish() != 0) return false;
    apps = p.output();
    return apps.find("\"playing\":true") != std::string::npos;
  });
  ASSERT_TRUE(listed) << apps;
  json::Document doc(apps.substr(0, apps.size() - 1));
  ASSERT_TRUE(doc.ok()) << apps;
  bool found = false;
  for (json::Value app : doc.root().elements()) {
    if (app["key"].string("") != "org.tarnel.player") continue;
    found = true;
    EXPECT_TRUE(app["playing"].isTrue());
    ASSERT_EQ(app["pids"].size(), 1u);
    EXPECT_EQ(app["pids"].element(0).number(0), double(player.pid()));
  }
  EXPECT_TRUE(found) << apps;
}

TEST_F(PipeWireProgram, ADocumentWithADeviceOutputPlaysItsToneThere) {
  std::string const rendezvous = server.dir() + "/engine.json";
  Program p({"--rendezvous", rendezvous, "--linger-ms", "60000"});
  ASSERT_TRUE(p.started());
  std::optional<std::string> const first = p.errorLine();
  ASSERT_TRUE(first && first->find(" listening (control ") != std::string::npos)
      << first.value_or("(nothing)");

  std::ifstream in(rendezvous);
  std::stringstream text;
  text << in.rdbuf();
  json::Document info(text.str());
  ASSERT_TRUE(info.ok()) << text.str();
  LineClient c(int(info.root()["controlPort"].number(0)));
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("{\"op\":\"attach\",\"id\":1,\"ticket\":\"" +
                     std::string(info.root()["ticket"].string("")) + "\",\"protocol\":1}\n"));
  ASSERT_TRUE(c.line());
  ASSERT_TRUE(
      c.send("{\"op\":\"apply\",\"id\":2,\"state\":{\"protocol\":1,\"rev\":1,"
             "\"sources\":[{\"id\":\"tone\",\"enabled\":true,\"kind\":{\"type\":\"generator\","
             "\"frequency\":997,\"levelDb\":-6}}],"
             "\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"tone\"},"
             "\"muted\":false}]}],"
             "\"deviceOutputs\":[{\"id\":\"o\",\"enabled\":true,\"device\":"
             "\"coreaudio:tarnel_program_b\",\"from\":{\"mix\":\"m\",\"view\":\"program\","
             "\"bus\":\"program\"}}]}}\n"));

  // The tone plays on sink B (the output reopens until the scan has found the device).
  std::string const file = server.dir() + "/program-b.wav";
  PipeWireServer::Cat recorder = server.recordMonitor("tarnel_program_b", file);
  std::vector<float> clean;
  bool const heard = waitFor([&] {
    // The server's events are read as they come, so its socket never fills.
    while (c.line(0)) {
    }
    int channels = 0;
    std::vector<float> const samples = readFloatWav(file, &channels);
    if (channels != 2) return false;
    // At -6 dBFS a 997 Hz sine moves at most 0.066 between samples.
    clean = longestCleanStretch(samples, channels, 0.1);
    return clean.size() >= std::size_t(2 * kRate);
  });
  recorder.stop();
  ASSERT_TRUE(heard) << "no clean second of the tone on the sink's monitor";
  ToneFeatures const t = measureTone(clean, 2, 0, kRate);
  EXPECT_NEAR(t.frequency, 997.0, 5.0);
  EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.05);
}

}  // namespace
}  // namespace tarnel::audio::test
