// Host::status and Host::counters: one table of source, player, output and loudness entries as
// the document and the open devices give them, the counters summed over the live buffers and
// the closed ones, and an xrun total that neither falls nor hides new dropouts.

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

OpenStep opens(int channels = 2) {
  return OpenStep{0, "", test::deviceFormat(channels, 256)};
}

// Plays a buffer in step: `blocks` writes of 256 frames (when `write`) and reads of 256 frames,
// one per block period from `atMs`. The test thread plays both sides; no other thread uses
// the buffer. Returns the time after the last block.
double play(SyncBuffer& b, double atMs, int blocks, bool write, std::uint32_t& sequence) {
  int const channels = b.config().channels;
  std::vector<float> block(static_cast<std::size_t>(channels) * 256, 0.25f);
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels),
                                         std::vector<float>(256));
  std::vector<float*> ptrs;
  for (auto& p : planes) ptrs.push_back(p.data());
  double const period = 256 * 1000.0 / b.config().sourceRate;
  double t = atMs;
  for (int i = 0; i < blocks; ++i, t += period) {
    if (write) b.write(block.data(), 256, t, sequence++, false, false);
    b.read(ptrs.data(), 256, t);
  }
  return t;
}

// Makes the buffer run short at least `count` more times: each round plays steady audio until
// the buffer plays, then the writer stops while the reader goes on until it runs dry.
void causeUnderruns(SyncBuffer& b, std::uint64_t count, double atMs) {
  std::uint64_t const target = b.underruns() + count;
  std::uint32_t sequence = 0;
  double t = atMs;
  for (int round = 0; round < 100 && b.underruns() < target; ++round) {
    t = play(b, t, 60, true, sequence);
    std::uint64_t const dry = b.underruns() + 1;
    for (int i = 0; i < 200 && b.underruns() < dry; ++i) t = play(b, t, 1, false, sequence);
  }
  ASSERT_GE(b.underruns(), target);
}

class HostStatusTest : public test::DocumentFixture {};

TEST_F(HostStatusTest, OneEntryPerDocumentSource) {
  devices.setInput("dev:a", opens(2));
  captures.set("com.example.player", opens(2));
  captures.set("system", opens(2));
  apply(test::sources({
      test::deviceSource("off", "dev:a", false, false),
      test::toneSource("gen"),
      test::streamSource("emb", "cam"),
      test::deviceSource("nodev", ""),
      test::deviceSource("dev", "dev:a"),
      test::deviceSource("gone", "dev:x"),
      test::appSource("noapp", ""),
      test::appSource("app", "com.example.player"),
      test::systemSource("sys"),
      R"({"id":"off2","kind":{"type":"generator"}})",
  }));
  using S = HostStatus::Source;
  auto const entry = [](SourceState state, int channels, std::string detail) {
    return S{state, channels, std::move(detail)};
  };
  std::string const open = "256 frames (5.3 ms)";
  struct Row {
    char const* id;
    S expected;
  };
  Row const rows[] = {
      {"off", entry(SourceState::off, 0, "")},
      {"off2", entry(SourceState::off, 0, "")},
      {"gen", entry(SourceState::live, 1, "")},
      {"emb", entry(SourceState::no_signal, 0, "Waiting for the stream.")},
      {"nodev", entry(SourceState::no_device, 0, "Choose a device.")},
      {"dev", entry(SourceState::starting, 2, open)},
      {"gone", entry(SourceState::no_device, 0, "The device is not there.")},
      {"noapp", entry(SourceState::no_device, 0, "Choose an application.")},
      {"app", entry(SourceState::starting, 2, open)},
      {"sys", entry(SourceState::starting, 2, open)},
  };
  HostStatus st = host.status();
  ASSERT_EQ(st.sources.size(), std::size(rows));
  for (Row const& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(st.sources.contains(row.id));
    S const& got = st.sources.at(row.id);
    EXPECT_EQ(got.state, row.expected.state);
    EXPECT_EQ(got.channels, row.expected.channels);
    EXPECT_EQ(got.detail, row.expected.detail);
  }
  EXPECT_EQ(st.rev, rev);

  // Once the stream source exists its channels show, still waiting; live once it plays.
  std::string error;
  std::shared_ptr<SyncBuffer> const cam = host.openStreamSource("cam", 1, 48000, error);
  ASSERT_NE(cam, nullptr) << error;
  st = host.status();
  EXPECT_EQ(st.sources.at("emb").state, SourceState::no_signal);
  EXPECT_EQ(st.sources.at("emb").channels, 1);
  EXPECT_EQ(st.sources.at("emb").detail, "Waiting for the stream.");
  std::uint32_t sequence = 0;
  play(*cam, now(), 60, true, sequence);
  ASSERT_TRUE(cam->live());
  st = host.status();
  EXPECT_EQ(st.sources.at("emb").state, SourceState::live);
  EXPECT_EQ(st.sources.at("emb").detail, "");
}

TEST_F(HostStatusTest, OneEntryPerOutputWithSharedDevicesAndTaps) {
  devices.setOutput("dev:o", opens(2));
  std::string const from = R"("from":{"mix":"m","view":"program","bus":"program"})";
  apply(
      R"("mixes":[{"id":"m"}],)" +
      test::deviceOutputs({test::deviceOutput("a", "dev:o"),
                           test::deviceOutput("off", "dev:o", "m", false, false),
                           test::deviceOutput("empty", ""), test::deviceOutput("gone", "dev:x"),
                           test::deviceOutput("monitor", "dev:x")}) +
      R"(,"monitor":{"mix":"m","view":"program","bus":"program","device":"dev:o","routing":[[0,0],[0,0],[1,0],[0,1]]},)"
      R"("cue":{"device":"dev:o","routing":[[0,0],[0,0],[0,0],[0,0],[1,0],[0,1]]},)"
      R"("streamOutputs":[{"id":"tapped",)" +
      from + R"(},{"id":"untapped",)" + from + "}]");
  host.tap("tapped");
  double const latency = 2 * 256 * 1000.0 / 48000 + 4;
  using O = HostStatus::Output;
  struct Row {
    char const* id;
    O expected;
  };
  std::string const open = "256 frames (5.3 ms)";
  Row const rows[] = {
      {"a", O{OutputState::idle, latency, open}},
      {"off", O{OutputState::off, 0, ""}},
      {"empty", O{OutputState::no_device, 0, "Choose a device."}},
      {"gone", O{OutputState::no_device, 0, "The device is not there."}},
      // The monitor's entry replaces the device output of that id; monitor and cue show the
      // device they share with "a".
      {"monitor", O{OutputState::idle, latency, open}},
      {"cue", O{OutputState::idle, latency, open}},
      {"tapped", O{OutputState::live, 0, ""}},
      {"untapped", O{OutputState::idle, 0, ""}},
  };
  HostStatus const st = host.status();
  ASSERT_EQ(st.outputs.size(), std::size(rows));
  for (Row const& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(st.outputs.contains(row.id));
    O const& got = st.outputs.at(row.id);
    EXPECT_EQ(got.state, row.expected.state);
    EXPECT_DOUBLE_EQ(got.latencyMs, row.expected.latencyMs);
    EXPECT_EQ(got.detail, row.expected.detail);
  }
}

TEST_F(HostStatusTest, EngineEntriesSettingsAndPermissions) {
  HostStatus st = host.status();  // nothing yet
  EXPECT_EQ(st.rev, 0u);
  EXPECT_TRUE(st.sources.empty());
  EXPECT_TRUE(st.outputs.empty());
  EXPECT_EQ(st.holder, "Tarnel");
  EXPECT_EQ(st.microphone, AccessState::granted);
  EXPECT_EQ(st.systemAudio, AccessState::granted);

  apply(R"("engine":{"sampleRate":96000,"blockFrames":128},"mixes":[{"id":"m"}],)"
        R"("players":[{"id":"clip","file":{"path":"/nowhere/clip.wav"}}])");
  st = host.status();
  EXPECT_EQ(st.sampleRate, 96000);
  EXPECT_EQ(st.blockFrames, 128);
  ASSERT_TRUE(st.players.contains("clip"));
  ASSERT_TRUE(st.loudness.contains("m/program/bus:program"));
  LoudnessReading const l = st.loudness.at("m/program/bus:program");
  EXPECT_EQ(l.momentary, -120.0f);
  EXPECT_EQ(l.shortTerm, -120.0f);
  EXPECT_EQ(l.integrated, -120.0f);
  EXPECT_EQ(l.truePeak, -120.0f);

  // The document without an engine: sources and outputs follow it, nothing of the engine.
  test::DocumentRig bare;
  bare.host.document = test::document(
      5, test::sources({test::toneSource("g")}) + R"(,"streamOutputs":[{"id":"s"}])");
  HostStatus const b = bare.host.status();
  EXPECT_EQ(b.rev, 5u);
  EXPECT_EQ(b.sources.size(), 1u);
  EXPECT_EQ(b.outputs.size(), 1u);
  EXPECT_TRUE(b.players.empty());
  EXPECT_TRUE(b.loudness.empty());
}

TEST_F(HostStatusTest, CountersSumLiveAndClosedBuffers) {
  devices.setInput("dev:a", opens(2));
  devices.setOutput("dev:o", opens(2));
  std::string const doc = test::sources({test::deviceSource("d", "dev:a")}) +
                          R"(,"mixes":[{"id":"m"}],)" +
                          test::deviceOutputs({test::deviceOutput("o", "dev:o")});
  apply(doc);
  host.blocks.store(10);
  host.lateBlocks.store(3);
  host.skips.store(5);
  SyncBuffer& feed = *input("dev:a")->fanout->latest()->buffers[0];
  causeUnderruns(feed, 2, now());
  std::uint64_t const inU = feed.underruns();
  SyncBuffer& outBuf = *output("dev:o")->buffer;
  causeUnderruns(outBuf, 4, now());
  std::uint64_t const outU = outBuf.underruns();
  // A late write into the output buffer counts only once the output closes.
  outBuf.write(nullptr, 256, now(), 99, false, true);
  std::uint64_t const outLate = outBuf.latePackets();

  HostCounters c = host.counters();
  EXPECT_EQ(c.blocks, 10u);
  EXPECT_EQ(c.lateBlocks, 3u);
  EXPECT_EQ(c.skips, 5u);
  EXPECT_EQ(c.inputUnderruns, inU);
  EXPECT_EQ(c.outputUnderruns, outU);
  EXPECT_EQ(c.latePackets, feed.latePackets());
  HostStatus st = host.status();
  EXPECT_EQ(st.xruns, outU + 3 + inU);  // never the skips or late packets

  apply(test::sources({test::deviceSource("d", "dev:a")}));  // the output closes
  c = host.counters();
  EXPECT_EQ(c.outputUnderruns, outU);
  EXPECT_EQ(c.latePackets, feed.latePackets() + outLate);
  EXPECT_EQ(host.status().xruns, outU + 3 + inU);
}

// A freed input buffer takes its underruns out of the live sum; they are carried, so the new
// buffers' dropouts still raise the total instead of hiding below the old highest value.
TEST_F(HostStatusTest, XrunsKeepFreedInputUnderrunsAndStillGrow) {
  devices.setInput("dev:a", opens(2));
  apply(test::sources({test::deviceSource("d", "dev:a")}));
  causeUnderruns(*input("dev:a")->fanout->latest()->buffers[0], 5, now());
  std::uint64_t const before = host.status().xruns;
  ASSERT_GE(before, 5u);

  // A new engine frees every old buffer.
  apply(R"("engine":{"profile":"safe"},)" + test::sources({test::deviceSource("d", "dev:a")}));
  EXPECT_EQ(host.counters().inputUnderruns, 0u);
  EXPECT_EQ(host.status().xruns, before);

  causeUnderruns(*input("dev:a")->fanout->latest()->buffers[0], 2, now());
  std::uint64_t const fresh = input("dev:a")->fanout->latest()->buffers[0]->underruns();
  EXPECT_EQ(host.counters().inputUnderruns, fresh);
  EXPECT_EQ(host.status().xruns, before + fresh);
}

}  // namespace
}  // namespace tarnel::audio
