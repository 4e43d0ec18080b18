// The real tarnel-audio from outside, in real time: a controller attaches and applies a
// document with a tone generator, an embedded source and two stream outputs; a sink receives
// the tone, a source sends another tone that comes back on the second output, a meters
// connection sees the same levels, the status event shows the loudness of the tone, and stop
// ends the program. Time is only used to pace the source and as a guard against a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/document/audio_packet.h"
#include "audio/document/json.h"
#include "audio/document/meter_frame.h"
#include "stream_fixture.h"

namespace tarnel::audio {
namespace {

namespace fs = std::filesystem;
using test::LineClient;
using test::Packet;
using test::Program;

constexpr double kPi = 3.14159265358979323846;

// Interleaved samples of one channel gathered from sink packets.
struct Signal {
  std::vector<float> samples;
  std::uint32_t rate = 0;

  // Sequence numbers are checked by the sink tests; here a program starved by a busy machine may
  // drop tap chunks, and the measurements below tolerate the gap.
  void add(const Packet& p) {
    rate = p.header.sampleRate;
    if (p.samples.empty()) {
      samples.insert(samples.end(), p.header.frames, 0.0f);
      return;
    }
    for (std::size_t i = 0; i < p.header.frames; ++i)
      samples.push_back(p.samples[i * p.header.channels]);
  }
  // Frequency from the median distance of rising zero crossings over the last `n` samples,
  // which a gap (a late block under load) does not move.
  double frequency(std::size_t n) const {
    std::vector<double> periods;
    double last = -1;
    for (std::size_t i = samples.size() - n + 1; i < samples.size(); ++i) {
      const float a = samples[i - 1];
      const float b = samples[i];
      if (a <= 0.0f && b > 0.0f) {
        // Where the line between the two samples crosses zero.
        const double at = static_cast<double>(i - 1) + a / (a - b);
        if (last >= 0) periods.push_back(at - last);
        last = at;
      }
    }
    if (periods.empty()) return 0;
    std::sort(periods.begin(), periods.end());
    return static_cast<double>(rate) / periods[periods.size() / 2];
  }
  double peakDb(std::size_t n) const {
    float peak = 0;
    for (std::size_t i = samples.size() - n; i < samples.size(); ++i) {
      peak = std::max(peak, std::fabs(samples[i]));
    }
    return 20 * std::log10(std::max(peak, 1e-9f));
  }
};

// A stream connection with its binary bytes.
struct StreamClient {
  explicit StreamClient(int port) : client(port) {}
  std::vector<Packet> packets() {
    client.peerClosed();  // takes in what is waiting
    bytes += client.pending().substr(taken);
    taken = client.pending().size();
    return test::cutPackets(bytes);
  }
  LineClient client;
  std::string bytes;
  std::size_t taken = 0;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EngineEndToEnd, ToneOutSourceRoundTripMetersLoudnessAndStop) {
  char name[] = "/tmp/tarnel-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path dir = name;
  const fs::path rendezvous = dir / "engine.json";
  Program program({"--rendezvous", rendezvous.string(), "--linger-ms", "30000"});
  ASSERT_TRUE(program.errorLine());  // the listening line: the rendezvous file is written
  json::Document info(readAll(rendezvous));
  ASSERT_TRUE(info.ok());
  const std::string ticket = info.root()["ticket"].string("");
  const int controlPort = static_cast<int>(info.root()["controlPort"].number(0));
  const int streamPort = static_cast<int>(info.root()["streamPort"].number(0));

  LineClient control(controlPort);
  ASSERT_TRUE(control.send("{\"op\":\"attach\",\"id\":1,\"ticket\":\"" + ticket +
                           "\",\"protocol\":1}\n{\"op\":\"apply\",\"id\":2,\"state\":" +
                           test::streamDocument(1) + "}\n"));
  bool applied = false;
  while (auto line = control.line()) {
    if (line->rfind("{\"re\":2,", 0) == 0) {
      applied = line->rfind("{\"re\":2,\"ok\":true", 0) == 0;
      break;
    }
  }
  ASSERT_TRUE(applied);

  auto helloLine = [&](const std::string& members) {
    return "{\"ticket\":\"" + ticket + "\"," + members + "}\n";
  };
  StreamClient out(streamPort);
  StreamClient back(streamPort);
  LineClient meters(streamPort);
  LineClient source(streamPort);
  ASSERT_TRUE(out.client.send(helloLine("\"role\":\"sink\",\"stream\":\"out\"")));
  ASSERT_TRUE(back.client.send(helloLine("\"role\":\"sink\",\"stream\":\"back\"")));
  ASSERT_TRUE(meters.send(helloLine("\"role\":\"meters\",\"hz\":30")));
  ASSERT_TRUE(source.send(
      helloLine("\"role\":\"source\",\"stream\":\"cam\",\"channels\":2,\"sampleRate\":48000")));
  for (LineClient* c : {&out.client, &back.client, &meters}) {
    auto reply = c->line();
    ASSERT_TRUE(reply && reply->rfind("{\"ok\":true,\"streamId\":", 0) == 0);
  }
  out.taken = out.client.pending().size();
  back.taken = back.client.pending().size();
  const auto sourceReply = source.line();
  ASSERT_TRUE(sourceReply);
  json::Document sourceHello(*sourceReply);
  ASSERT_TRUE(sourceHello.root()["ok"].isBool());
  const double engineStartMs = sourceHello.root()["now"].number(0);

  // The source sends a 440 Hz tone of peak 0.25 in real time for 2.5 s.
  constexpr int kFrames = 256;
  constexpr double kSourcePeak = 0.25;
  const auto start = std::chrono::steady_clock::now();
  std::int64_t sent = 0;
  Signal outSignal;
  Signal backSignal;
  std::string meterBytes;
  std::vector<MeterFrame> meterFrames;
  std::vector<std::string> statusEvents;
  const std::int64_t total = 48000 * 5 / 2;
  while (sent < total) {
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_LT(elapsedMs, test::kGuardMs);
    // Keep 40 ms ahead of real time.
    while (sent < total && sent * 1000.0 / 48000 < elapsedMs + 40) {
      AudioPacketHeader h;
      h.sequence = static_cast<std::uint32_t>(sent / kFrames);
      h.sampleRate = 48000;
      h.channels = 2;
      h.frames = kFrames;
      h.timeMs = engineStartMs + sent * 1000.0 / 48000;
      std::string p(kAudioPacketHeaderBytes + 2 * kFrames * 4, '\0');
      encodeAudioPacketHeader(h, reinterpret_cast<std::uint8_t*>(p.data()));
      std::vector<float> samples(2 * kFrames);
      for (int i = 0; i < kFrames; ++i) {
        const float v =
            static_cast<float>(kSourcePeak * std::sin(2 * kPi * 440 * (sent + i) / 48000.0));
        samples[2 * i] = samples[2 * i + 1] = v;
      }
      encodeSamples(samples.data(), samples.size(),
                    reinterpret_cast<std::uint8_t*>(p.data() + kAudioPacketHeaderBytes));
      ASSERT_TRUE(source.send(p));
      sent += kFrames;
    }
    for (const Packet& p : out.packets()) outSignal.add(p);
    for (const Packet& p : back.packets()) backSignal.add(p);
    meters.peerClosed();
    while (auto line = control.line(0)) {
      if (line->rfind("{\"ev\":\"status\",", 0) == 0) statusEvents.push_back(*line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The hello reply was taken as a line; frames follow one another without gaps.
  meterBytes = meters.pending();
  meterFrames = test::cutMeterFrames(meterBytes);

  // The generator's 1000 Hz tone at -20 dBFS in each channel of the stereo mix.
  ASSERT_GT(outSignal.samples.size(), 48000u);
  EXPECT_EQ(outSignal.rate, 48000u);
  EXPECT_NEAR(outSignal.frequency(24000), 1000.0, 5.0);
  const double outPeak = outSignal.peakDb(24000);
  EXPECT_NEAR(outPeak, -20.0, 0.5);

  // The source's tone comes back through the embedded source and the second output.
  ASSERT_GT(backSignal.samples.size(), 48000u);
  EXPECT_NEAR(backSignal.frequency(24000), 440.0, 3.0);
  EXPECT_NEAR(backSignal.peakDb(24000), 20 * std::log10(kSourcePeak), 1.0);

  // Some meter point of the last frames shows the output's peak.
  ASSERT_GT(meterFrames.size(), 10u);
  bool matched = false;
  for (std::size_t i = meterFrames.size() - 5; i < meterFrames.size(); ++i) {
    for (const MeterEntry& e : meterFrames[i].entries) {
      for (float p : e.peakDb) matched = matched || std::fabs(p - outPeak) < 1.0;
    }
  }
  EXPECT_TRUE(matched);

  // The last status event: the program loudness of mix "m" is that of its stereo sine.
  ASSERT_FALSE(statusEvents.empty());
  json::Document status(statusEvents.back());
  json::Value loudness = status.root()["status"]["loudness"]["m/program/bus:program"];
  ASSERT_TRUE(loudness.isObject()) << statusEvents.back();
  const double expectedLufs = -0.691 + 20 * std::log10(std::pow(10.0, outPeak / 20));
  EXPECT_NEAR(loudness["momentary"].number(0), expectedLufs, 1.0) << statusEvents.back();

  ASSERT_TRUE(control.send("{\"op\":\"stop\",\"id\":9}\n"));
  bool stopped = false;
  while (auto line = control.line()) stopped = stopped || *line == "{\"re\":9,\"ok\":true}";
  EXPECT_TRUE(stopped);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(fs::exists(rendezvous));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::audio
