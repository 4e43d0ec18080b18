// The real tarnel-audio against a private PipeWire: the device list mode shows the null sinks,
// and a document with a device output on one of them plays its tone there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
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

// The program in server mode with a controller attached that has applied a document with a
// 997 Hz tone on a device output "o" on sink B.
struct ServingProgram {
  explicit ServingProgram(PipeWireServer& server)
      : rendezvous(server.dir() + "/engine.json"),
        program({"--rendezvous", rendezvous, "--linger-ms", "60000"}) {}

  void attachAndApply() {
    ASSERT_TRUE(program.started());
    std::optional<std::string> const first = program.errorLine();
    ASSERT_TRUE(first && first->find(" listening (control ") != std::string::npos)
        << first.value_or("(nothing)");
    std::ifstream in(rendezvous);
    std::stringstream text;
    text << in.rdbuf();
    json::Document info(text.str());
    ASSERT_TRUE(info.ok()) << text.str();
    client = std::make_unique<LineClient>(int(info.root()["controlPort"].number(0)));
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->send("{\"op\":\"attach\",\"id\":1,\"ticket\":\"" +
                             std::string(info.root()["ticket"].string("")) +
                             "\",\"protocol\":1}\n"));
    ASSERT_TRUE(client->line());
    ASSERT_TRUE(client->send(
        "{\"op\":\"apply\",\"id\":2,\"state\":{\"protocol\":1,\"rev\":1,"
        "\"sources\":[{\"id\":\"tone\",\"enabled\":true,\"kind\":{\"type\":\"generator\","
        "\"frequency\":997,\"levelDb\":-6}}],"
        "\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"tone\"},"
        "\"muted\":false}]}],"
        "\"deviceOutputs\":[{\"id\":\"o\",\"enabled\":true,\"device\":"
        "\"coreaudio:tarnel_program_b\",\"from\":{\"mix\":\"m\",\"view\":\"program\","
        "\"bus\":\"program\"}}]}}\n"));
  }

  // Reads the events that have come; the output's state from the last status, and the problem
  // events about it.
  void poll() {
    while (std::optional<std::string> l = client->line(0)) {
      if (l->rfind("{\"ev\":\"problem\"", 0) == 0 &&
          l->find("deviceOutputs[o]") != std::string::npos) {
        ++outputProblems;
      }
      std::size_t const at = l->find("\"outputs\":{\"o\":{\"state\":\"");
      if (l->rfind("{\"ev\":\"status\"", 0) == 0 && at != std::string::npos) {
        std::size_t const begin = at + std::strlen("\"outputs\":{\"o\":{\"state\":\"");
        outputState = l->substr(begin, l->find('"', begin) - begin);
      }
    }
  }

  std::string const rendezvous;
  Program program;
  std::unique_ptr<LineClient> client;
  std::string outputState;
  int outputProblems = 0;
};

TEST_F(PipeWireProgram, ADocumentWithADeviceOutputPlaysItsToneThere) {
  ServingProgram p(server);
  ASSERT_NO_FATAL_FAILURE(p.attachAndApply());

  // The tone plays on sink B (the output reopens until the scan has found the device).
  std::string const file = server.dir() + "/program-b.wav";
  PipeWireServer::Cat recorder = server.recordMonitor("tarnel_program_b", file);
  std::vector<float> clean;
  bool const heard = waitFor([&] {
    // The server's events are read as they come, so its socket never fills.
    p.poll();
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

TEST_F(PipeWireProgram, AnOutputWhoseSinkGoesIsReportedAndComesBackWithIt) {
  ServingProgram p(server);
  ASSERT_NO_FATAL_FAILURE(p.attachAndApply());
  ASSERT_TRUE(waitFor([&] {
    p.poll();
    return p.outputState == "live";
  })) << p.outputState;
  EXPECT_EQ(p.outputProblems, 0);

  // The sink goes: the stream dies, the output is no longer live and its problem is reported
  // once.
  ASSERT_NO_FATAL_FAILURE(server.destroyNode("tarnel_program_b"));
  ASSERT_TRUE(waitFor([&] {
    p.poll();
    return p.outputState != "live" && p.outputProblems == 1;
  })) << p.outputState
      << " " << p.outputProblems;

  // It returns: the output reopens on it, and the problem is cleared, so that the sink's next
  // loss is reported again.
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_program_b", "Program B"));
  ASSERT_TRUE(waitFor([&] {
    p.poll();
    return p.outputState == "live";
  })) << p.outputState;
  EXPECT_EQ(p.outputProblems, 1);
  ASSERT_NO_FATAL_FAILURE(server.destroyNode("tarnel_program_b"));
  EXPECT_TRUE(waitFor([&] {
    p.poll();
    return p.outputProblems == 2;
  })) << p.outputProblems;
}

}  // namespace
}  // namespace tarnel::audio::test
