// Host::apply end to end over the scripted ports: when the engine is rebuilt, the same-revision
// no-op, which inputs, captures and outputs a document wants and how they are shared, closed,
// reopened and re-attached, notes reported again, and which plan sink each output plays.

#include <cmath>

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::appSource;
using test::deviceOutput;
using test::deviceOutputs;
using test::deviceSource;
using test::OpenStep;
using test::problemsAt;
using test::sources;
using test::systemSource;
using test::toneSource;

// Builds the scripted answer for a device that opens, with 256-frame blocks. Stereo is the
// default; the test that puts four sinks on one device asks for eight channels.
OpenStep opened(int channels = 2) {
  return OpenStep{0, "", test::deviceFormat(channels, 256)};
}

class HostApply : public test::DocumentFixture {};

TEST_F(HostApply, RebuildsTheEngineOnlyWhenRateBlockOrProfileChange) {
  struct Row {
    char const* engine;
    bool rebuilds;
  };
  // Each row is judged against the one before it, so the order matters. The first repeats the
  // baseline document, the next three change rate, block and profile one at a time, the fifth only
  // adds a clock and the sixth repeats the fifth.
  Row const rows[] = {
      {R"("engine":{"sampleRate":48000,"blockFrames":256})", false},
      {R"("engine":{"sampleRate":96000,"blockFrames":256})", true},
      {R"("engine":{"sampleRate":96000,"blockFrames":128})", true},
      {R"("engine":{"sampleRate":96000,"blockFrames":128,"profile":"safe"})", true},
      {R"("engine":{"sampleRate":96000,"blockFrames":128,"profile":"safe","clock":{"device":"dac"}})",
       false},
      {R"("engine":{"sampleRate":96000,"blockFrames":128,"profile":"safe","clock":{"device":"dac"}})",
       false},
  };
  // Baseline for the rows: the first document always has to build an engine, which makes
  // generation 1.
  ASSERT_TRUE(apply(R"("engine":{"sampleRate":48000,"blockFrames":256})").applied);
  EXPECT_EQ(host.engineGeneration, 1u);
  for (Row const& row : rows) {
    // Read afresh for each row, so one wrong rebuild fails its own row and does not shift the
    // expectations of the rows after it.
    std::uint64_t const before = host.engineGeneration;
    ApplyOutcome const out = apply(row.engine);
    EXPECT_TRUE(out.applied) << row.engine;
    EXPECT_EQ(host.engineGeneration, before + (row.rebuilds ? 1 : 0)) << row.engine;
    bool const namesClock = std::string(row.engine).find("clock") != std::string::npos;
    std::vector<Problem> const clockProblems = problemsAt(out.problems, "engine.clock");
    // The clock note is expected from both rows that name a clock, including the exact repeat, so
    // it belongs to every reply and not just to the change. The size is asserted because the
    // element is indexed below.
    ASSERT_EQ(clockProblems.size(), namesClock ? 1u : 0u) << row.engine;
    if (namesClock) {
      EXPECT_EQ(clockProblems[0].code, ProblemCode::feature_unavailable);
      EXPECT_EQ(clockProblems[0].message,
                "The engine runs on this computer's clock; locking to a device's clock arrives "
                "later.");
    }
  }
  EXPECT_EQ(host.settings.sampleRate, 96000);
  EXPECT_EQ(host.settings.blockFrames, 128);
  EXPECT_EQ(host.settings.profile, EngineSettings::safe);
}

// The second document reuses revision 7 with different content: the source moves to dev:b and a
// system source is added. Either would open something, so the single open and the empty capture
// list show that the revision alone decides.
TEST_F(HostApply, SameRevisionTouchesNoDevice) {
  devices.setInput("dev:a", opened());
  ASSERT_TRUE(host.apply(test::document(7, sources({deviceSource("a", "dev:a")}))).applied);
  auto const first = host.document;
  ApplyOutcome const again =
      host.apply(test::document(7, sources({deviceSource("a", "dev:b"), systemSource("s")})));
  EXPECT_FALSE(again.applied);
  EXPECT_EQ(again.rev, 7u);
  // Compares the pointers: the Host still holds the very document object of the first apply, not
  // an equal copy or the newer one.
  EXPECT_EQ(host.document, first);
  EXPECT_EQ(devices.opens().size(), 1u);
  EXPECT_TRUE(captures.openedKeys().empty());
  ASSERT_NE(input("dev:a"), nullptr);
  EXPECT_EQ(input("dev:b"), nullptr);
}

// The parse result is filled by hand with ok false. The reply still carries its revision, 12, and
// its problems, while engine and document stay null because nothing was applied earlier on this
// Host.
TEST_F(HostApply, UnusableDocumentChangesNothing) {
  auto refused = std::make_shared<ParseResult>();
  refused->ok = false;
  refused->state.rev = 12;
  refused->problems.push_back(
      Problem{"", ProblemCode::invalid, "The desired state is not an object."});
  ApplyOutcome const out = host.apply(refused);
  EXPECT_FALSE(out.applied);
  EXPECT_EQ(out.rev, 12u);
  EXPECT_EQ(out.problems, refused->problems);
  EXPECT_TRUE(out.meterIds.empty());
  EXPECT_EQ(host.engine, nullptr);
  EXPECT_EQ(host.document, nullptr);
}

// Only y asks for exclusive use, yet the one shared stream is opened exclusive: a single source
// that wants it is enough. The tone source needs no device and adds no open.
TEST_F(HostApply, SourcesOnOneDeviceShareOneExclusiveInput) {
  devices.setInput("dev:a", opened());
  ApplyOutcome const out = apply(
      sources({deviceSource("x", "dev:a"), deviceSource("y", "dev:a", true), toneSource("t")}));
  ASSERT_EQ(devices.opens().size(), 1u);
  EXPECT_TRUE(devices.opens()[0].exclusive);
  EXPECT_EQ(devices.opens()[0].frames, 256);
  Host::DeviceIn* in = input("dev:a");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->sources, (std::set<std::string>{"x", "y"}));
  // latest() is the control side's view of the newest table, so the test can inspect it without
  // any device callback having run.
  Host::DeviceIn::Fanout const* table = in->fanout->latest();
  ASSERT_EQ(table->buffers.size(), 2u);
  EXPECT_NE(table->buffers[0], table->buffers[1]);
  // The table's entries are plain pointers to the same buffers the engine's store holds as feeds,
  // so what the device writes is what the engine reads. Each source has its own buffer even on a
  // shared device.
  EXPECT_EQ(table->buffers[0], host.engine->store().feeds.at("x").get());
  EXPECT_EQ(table->buffers[1], host.engine->store().feeds.at("y").get());
  // The port has no exclusive mode: both sources are told so in the reply.
  EXPECT_EQ(problemsAt(out.problems, "sources[x].kind").size(), 1u);
  EXPECT_EQ(problemsAt(out.problems, "sources[y].kind").size(), 1u);
}

TEST_F(HostApply, DroppingOneSourceReattachesWithoutReopening) {
  devices.setInput("dev:a", opened());
  apply(sources({deviceSource("x", "dev:a"), deviceSource("y", "dev:a")}));
  // Kept from before the second apply, so the later check concerns the original stream and not
  // whichever one is newest.
  auto const stream = devices.lastStream("dev:a", false);
  SyncBuffer* const xBuffer = input("dev:a")->fanout->latest()->buffers[0];
  // The last argument takes y out of use though it stays listed in the document. Only the fan-out
  // table changes, from two buffers to one; the stream keeps running for x.
  apply(sources({deviceSource("x", "dev:a"), deviceSource("y", "dev:a", false, false)}));
  EXPECT_EQ(devices.opens().size(), 1u);
  EXPECT_FALSE(stream->destroyed());
  Host::DeviceIn::Fanout const* table = input("dev:a")->fanout->latest();
  ASSERT_EQ(table->buffers.size(), 1u);
  EXPECT_EQ(table->buffers[0], xBuffer);  // the input already wrote it: kept
}

TEST_F(HostApply, ExclusiveChangeReopensAndUnwantedDevicesClose) {
  devices.setInput("dev:a", opened());
  devices.setOutput("dev:o", opened());
  apply(sources({deviceSource("x", "dev:a")}) + "," + deviceOutputs({deviceOutput("o", "dev:o")}));
  auto const in1 = devices.lastStream("dev:a", false);
  // Nothing but the exclusive flag differs from the first document, for the input and the output
  // alike. A running stream is not switched over: the old one is destroyed and a second is opened.
  apply(sources({deviceSource("x", "dev:a", true)}) + "," +
        deviceOutputs({deviceOutput("o", "dev:o", "m", true)}));
  EXPECT_TRUE(in1->destroyed());
  EXPECT_EQ(opensOf("dev:a"), 2);
  EXPECT_EQ(opensOf("dev:o", true), 2);
  // Both reopened streams ask for exclusive use, so this holds whichever of the two was opened
  // last.
  EXPECT_TRUE(devices.opens().back().exclusive);
  // A document that names neither device removes both entries from the Host and ends their
  // streams.
  apply(sources({toneSource("t")}));
  EXPECT_TRUE(host.inputs.empty());
  EXPECT_TRUE(host.outputs.empty());
  EXPECT_EQ(devices.liveStreams(), 0);
}

// Outputs b and a are listed against alphabetical order, so a sorted list would fail here. The
// output called off has its last argument false and must add no sink. Monitor and cue follow the
// device outputs, and all four share one open.
TEST_F(HostApply, OutputsOnOneDeviceKeepDocumentOrderThenMonitorThenCue) {
  devices.setOutput("dev:o", opened(8));
  apply(
      R"("mixes":[{"id":"m"}],)" +
      deviceOutputs({deviceOutput("b", "dev:o"), deviceOutput("a", "dev:o"),
                     deviceOutput("off", "dev:o", "m", false, false)}) +
      R"(,"monitor":{"mix":"m","view":"program","bus":"program","device":"dev:o","routing":[[0,0],[0,0],[1,0],[0,1]]},)"
      R"("cue":{"device":"dev:o","routing":[[0,0],[0,0],[0,0],[0,0],[1,0],[0,1]]})");
  EXPECT_EQ(opensOf("dev:o", true), 1);
  Host::DeviceOut* out = output("dev:o");
  ASSERT_NE(out, nullptr);
  using K = Host::SinkKey;
  EXPECT_EQ(out->names, (std::vector<K>{{SinkInfo::device, "b"},
                                        {SinkInfo::device, "a"},
                                        {SinkInfo::monitor, "monitor"},
                                        {SinkInfo::cue, "cue"}}));
  // The block side gets its own table, with one entry per device and not per output. Its sinks
  // must match the device's list in content and order.
  Host::OutTable const* table = host.outTable->latest();
  ASSERT_EQ(table->entries.size(), 1u);
  EXPECT_EQ(table->entries[0].sinks, out->names);
  EXPECT_EQ(table->entries[0].channels, 8);
}

// An empty device or app key leaves the entry in the document but must create no Host record at
// all, not even one that waits for a device.
TEST_F(HostApply, EmptyKeysOpenNothing) {
  apply(sources({deviceSource("d", ""), appSource("a", ""), toneSource("t")}) + "," +
        deviceOutputs({deviceOutput("o", "")}));
  EXPECT_TRUE(devices.opens().empty());
  EXPECT_TRUE(captures.openedKeys().empty());
  EXPECT_TRUE(host.inputs.empty());
  EXPECT_TRUE(host.captures.empty());
  EXPECT_TRUE(host.outputs.empty());
}

TEST_F(HostApply, CapturesShareKeysAndReopenWhenOwnProcessesChange) {
  captures.set("system", opened());
  captures.set("com.example.app", opened());
  std::string const list =
      sources({systemSource("s1"), systemSource("s2"), appSource("a", "com.example.app")});
  apply(list + R"(,"ownProcesses":{"pids":[42],"bundles":["com.example.host"]})");
  // The comparison is sensitive to order: the app capture comes first although the document lists
  // the system sources before it. Two system sources lead to a single open.
  EXPECT_EQ(captures.openedKeys(), (std::vector<std::string>{"com.example.app", "system"}));
  ASSERT_NE(capture("system"), nullptr);
  EXPECT_EQ(capture("system")->sources, (std::set<std::string>{"s1", "s2"}));
  // The Host files an app capture under its key with an app: prefix, while the port is asked for
  // the bare key. The system capture has the same key in both places.
  ASSERT_NE(capture("app:com.example.app"), nullptr);
  EXPECT_EQ(captures.lastStream("system")->own.pids, (std::vector<std::int32_t>{42}));

  apply(list + R"(,"ownProcesses":{"pids":[42],"bundles":["com.example.host"]})");
  EXPECT_EQ(captures.openedKeys().size(), 2u);  // unchanged: nothing reopens

  apply(list);  // no own processes any more: every open capture reopens
  EXPECT_EQ(captureOpensOf("system"), 2);
  EXPECT_EQ(captureOpensOf("com.example.app"), 2);
  EXPECT_TRUE(captures.lastStream("system")->own.pids.empty());
  EXPECT_TRUE(host.ownProcesses.bundles.empty());
}

// Two applies but one open: the note cannot come from opening the device the second time, so it
// has to be kept with the open input and repeated.
TEST_F(HostApply, OpenInputNoteIsReportedAgainOnEveryApply) {
  devices.setInput("dev:a", opened());
  std::string const doc = sources({deviceSource("x", "dev:a", true)});
  for (int i = 0; i < 2; ++i) {
    ApplyOutcome const out = apply(doc);
    std::vector<Problem> const p = problemsAt(out.problems, "sources[x].kind");
    ASSERT_EQ(p.size(), 1u) << i;
    EXPECT_EQ(p[0].code, ProblemCode::feature_unavailable);
    EXPECT_EQ(p[0].message, "This device has no exclusive mode here; it is shared.");
  }
  EXPECT_EQ(devices.opens().size(), 1u);
}

TEST_F(HostApply, DeniedCaptureWaitingForItsRetryKeepsItsCode) {
  captures.setAccess(AccessState::denied);
  ApplyOutcome const first = apply(sources({systemSource("s")}));
  ASSERT_EQ(problemsAt(first.problems, "sources[s].kind").size(), 1u);
  // With access denied the port is not asked to open anything; the problem in the reply comes from
  // the access state.
  EXPECT_EQ(captures.openedKeys().size(), 0u);
  std::string const text = captureDeniedText("Tarnel");

  // Within the 3000 ms retry: no open, the reply repeats the denial as no_access.
  clock.advance(2999);
  // The added tone source makes this a different document, yet applying it does not cut the retry
  // wait short.
  ApplyOutcome const again = apply(sources({systemSource("s"), toneSource("t")}));
  std::vector<Problem> const p = problemsAt(again.problems, "sources[s].kind");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, ProblemCode::no_access);
  EXPECT_EQ(p[0].message, text);
  EXPECT_EQ(capture("system")->state, SourceState::denied);

  // Granted and due: the next document opens it.
  captures.setAccess(AccessState::granted);
  captures.set("system", opened());
  // 2999 + 1 = 3000 ms, so the retry is due exactly at the limit. Access and stream are set up
  // beforehand, since the apply that follows makes the attempt itself without a tick.
  clock.advance(1);
  ApplyOutcome const later = apply(sources({systemSource("s")}));
  EXPECT_TRUE(problemsAt(later.problems, "sources[s].kind").empty());
  EXPECT_EQ(captures.openedKeys(), (std::vector<std::string>{"system"}));
}

TEST_F(HostApply, SourceMovedToAnotherDeviceGetsAFreshBuffer) {
  devices.setInput("dev:a", opened());
  devices.setInput("dev:b", opened());
  // k stays on dev:a throughout, which keeps that input open after s leaves, so its table can
  // still be examined.
  apply(sources({deviceSource("s", "dev:a"), deviceSource("k", "dev:a")}));
  // Holding a shared pointer keeps the old buffer alive. Its address cannot be reused for the new
  // one, which makes the inequality below meaningful.
  std::shared_ptr<SyncBuffer> const old = host.engine->store().feeds.at("s");
  apply(sources({deviceSource("s", "dev:b"), deviceSource("k", "dev:a")}));
  SyncBuffer* const moved = input("dev:b")->fanout->latest()->buffers[0];
  EXPECT_NE(moved, old.get());
  EXPECT_EQ(moved, host.engine->store().feeds.at("s").get());
  // dev:a still writes only k's buffer; the old buffer of s is no longer in its table.
  Host::DeviceIn::Fanout const* a = input("dev:a")->fanout->latest();
  ASSERT_EQ(a->buffers.size(), 1u);
  EXPECT_EQ(a->buffers[0], host.engine->store().feeds.at("k").get());
}

// Which plan sink each output takes: kind and id, never the id alone.
TEST_F(HostApply, OutputsAndTapsTakeTheirOwnKindOfSink) {
  devices.setOutput("dev:x", opened());
  devices.setOutput("dev:mon", opened());
  devices.setOutput("dev:real", opened());
  // The ids clash on purpose. A device output and a stream output are both x, one on loud and one
  // on quiet; a device output called monitor plays quiet while the real monitor plays loud.
  // Matching by id alone would put the tone in the wrong place or lose it.
  std::string const mixes =
      R"("mixes":[{"id":"loud","channels":[{"key":"c","source":{"ref":"tone"},"muted":false}]},{"id":"quiet"}])";
  apply(sources({toneSource("tone")}) + "," + mixes + "," +
        deviceOutputs(
            {deviceOutput("x", "dev:x", "loud"), deviceOutput("monitor", "dev:mon", "quiet")}) +
        R"(,"streamOutputs":[{"id":"x","from":{"mix":"quiet","view":"program","bus":"program"}}],)"
        R"("monitor":{"mix":"loud","view":"program","bus":"program","device":"dev:real"})");
  std::shared_ptr<StreamTap> const tap = host.tap("x");
  ASSERT_EQ(tap->channels, 2);

  // Takes absolute values, so a block caught in the negative half of the wave still counts as
  // sound.
  auto peak = [](std::vector<float> const& v) {
    float p = 0.0f;
    for (float s : v) p = std::max(p, std::fabs(s));
    return p;
  };
  float tapPeak = 0.0f;
  for (int b = 0; b < 8; ++b) {
    renderBlock();
    while (StreamTap::Chunk* c = tap->filled.pop()) {
      // A chunk flagged silent would also leave the peak at zero. This check separates a sink that
      // really plays the empty mix from one that was not found.
      EXPECT_EQ(c->flags & StreamTap::silent, 0);  // the stream sink exists and fits
      for (int i = 0; i < c->frames * c->channels; ++i) {
        tapPeak = std::max(tapPeak, std::fabs(c->data[i]));
      }
      // Chunks go back to the free queue after reading, so the tap has room for the following
      // blocks.
      tap->free.push(c);
    }
  }
  EXPECT_GT(peak(output("dev:x")->outState->block), 0.1f);
  EXPECT_GT(peak(output("dev:real")->outState->block), 0.1f);
  // Exactly zero is right here, not merely small: quiet has no channels, so any signal at all must
  // have come from the other mix.
  EXPECT_EQ(peak(output("dev:mon")->outState->block), 0.0f);
  EXPECT_EQ(tapPeak, 0.0f);
}

}  // namespace
}  // namespace tarnel::audio
