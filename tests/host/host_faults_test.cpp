// Every fault of the device inputs, captures and outputs, as rows of tables: the state, detail,
// problem path, code and message it leaves, that it is reported once (in the reply, then not
// again by the retries), retried at its delay on the manual clock, and cleared when it ends.

#include <functional>

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::DocumentRig;
using test::OpenStep;
using test::problemsAt;

// Names the kind of entry a row tests. Input and capture both end up as a Host::DeviceIn, output
// and monitor both as a Host::DeviceOut, so the monitor differs from an output only in its
// document and its problem path.
enum class Thing { input, capture, output, monitor };

std::string const kInputDoc = test::sources({test::deviceSource("s", "dev:a")});
std::string const kExclusiveInputDoc = test::sources({test::deviceSource("s", "dev:a", true)});
std::string const kCaptureDoc = test::sources({test::systemSource("s")});
std::string const kAppDoc = test::sources({test::appSource("s", "com.example.player")});
// deviceOutput takes its sound from mix "m" unless told otherwise, so the document has to declare
// that mix beside the output.
std::string const kOutputDoc =
    R"("mixes":[{"id":"m"}],)" + test::deviceOutputs({test::deviceOutput("o", "dev:o")});
std::string const kExclusiveOutputDoc =
    R"("mixes":[{"id":"m"}],)" + test::deviceOutputs({test::deviceOutput("o", "dev:o", "m", true)});
// Has no deviceOutputs, so the one entry in the Host's outputs is the monitor's. It uses the same
// device key as the output rows, which lets them share their scripts and heals.
std::string const kMonitorDoc =
    R"("mixes":[{"id":"m"}],"monitor":{"mix":"m","view":"program","bus":"program","device":"dev:o"})";

// A scripted refusal with no usable format. The rows show how the code is read: 2 becomes
// no_access, 3 busy, 4 unsupported_format, and 1 or 5 no_device. An empty message makes the Host
// put in a text of its own.
OpenStep fails(std::int32_t code, std::string message) {
  return OpenStep{code, std::move(message), {}};
}
OpenStep opens() {
  return OpenStep{0, "", test::deviceFormat(2, 256)};
}

// One way for an open to fail, with what it must leave behind. The script runs before the document
// is applied, because the apply itself makes the first attempt. Where heal is null, retryMs is not
// read and the row gives 0.
struct OpenFault {
  char const* name;
  Thing thing;
  std::string doc;
  std::function<void(DocumentRig&)> script;  // makes the fault
  std::function<void(DocumentRig&)> heal;    // ends it; null: nothing retries it on a timer
  std::int32_t state;                        // SourceState or OutputState
  ProblemCode code;
  std::string message;  // also the detail
  double retryMs;
  // Counts device port opens only, not captures. A missing device costs 1 open even when exclusive
  // use is asked for, as no shared attempt follows; an exclusive open that is refused costs 2, the
  // exclusive one and then the shared one.
  int portOpens = -1;  // opens the port saw during the apply; -1: not checked
};

// The ids in these paths are the ones the documents above use, "s" for the source and "o" for the
// output. Changing an id in one place only makes problemsAt find nothing.
std::string pathOf(Thing t) {
  if (t == Thing::output) return "deviceOutputs[o]";
  if (t == Thing::monitor) return "monitor";
  return "sources[s].kind";
}

// The retry time, state and detail of the thing a row is about.
struct Seen {
  // These defaults are what a row gets when the Host holds no entry for it: a state of -1 and a
  // stream that is not open.
  double retryAtMs = 0;
  std::int32_t state = -1;
  std::string detail;
  bool open = false;
};
// Copies the values out, so a snapshot taken before a tick can be compared with one taken after
// it. It reads the first map entry, which is enough only while a document has a single source or
// output of that kind.
Seen seen(DocumentRig& rig, Thing t) {
  Seen s;
  if (t == Thing::input || t == Thing::capture) {
    auto& map = t == Thing::input ? rig.host.inputs : rig.host.captures;
    if (map.empty()) return s;
    Host::DeviceIn& in = *map.begin()->second;
    return {in.retryAtMs, static_cast<std::int32_t>(in.state), in.detail, in.stream != nullptr};
  }
  if (rig.host.outputs.empty()) return s;
  Host::DeviceOut& out = *rig.host.outputs.begin()->second;
  return {out.retryAtMs, static_cast<std::int32_t>(out.state), out.detail, out.stream != nullptr};
}

// Turns a source state into the plain integer a row holds, so that source and output states fit
// the same field; the function below does it for outputs.
std::int32_t in(SourceState s) {
  return static_cast<std::int32_t>(s);
}
std::int32_t out(OutputState s) {
  return static_cast<std::int32_t>(s);
}

// Builds the rows. A device that is not there is tried again after 1000 ms, the other timed
// failures after 3000 ms. The same code can leave different states: code 3 makes an input or
// output busy but a capture unavailable, though the problem code is busy for all of them.
std::vector<OpenFault> openFaults() {
  // The step is captured by value because the returned function runs long after this call has
  // ended, when the test loop reaches the row.
  auto input = [](OpenStep step) {
    return [step](DocumentRig& r) { r.devices.setInput("dev:a", step); };
  };
  auto inputHeals = [](DocumentRig& r) { r.devices.setInput("dev:a", opens()); };
  auto capture = [](OpenStep step) {
    return [step](DocumentRig& r) { r.captures.set("system", step); };
  };
  auto captureHeals = [](DocumentRig& r) { r.captures.set("system", opens()); };
  auto output = [](OpenStep step) {
    return [step](DocumentRig& r) { r.devices.setOutput("dev:o", step); };
  };
  auto outputHeals = [](DocumentRig& r) { r.devices.setOutput("dev:o", opens()); };
  // The expected texts are built with the same holder name that the two denied rows give to
  // setHolder. The names must change together.
  std::string const micText = microphoneDeniedText("Studio One");
  std::string const captureText = captureDeniedText("Studio One");
  return {
      {"device not there", Thing::input, kInputDoc, [](DocumentRig&) {}, inputHeals,
       in(SourceState::no_device), ProblemCode::no_device, "The device is not there.", 1000, 1},
      {"input access refused", Thing::input, kInputDoc, input(fails(2, "Access was refused.")),
       inputHeals, in(SourceState::denied), ProblemCode::no_access, "Access was refused.", 3000},
      {"input held", Thing::input, kInputDoc, input(fails(3, "Another program holds it.")),
       inputHeals, in(SourceState::busy), ProblemCode::busy, "Another program holds it.", 3000},
      {"input format", Thing::input, kInputDoc, input(fails(4, "No usable format.")), inputHeals,
       in(SourceState::unavailable), ProblemCode::unsupported_format, "No usable format.", 3000},
      {"input platform", Thing::input, kInputDoc, input(fails(5, "macOS refused (-50).")),
       inputHeals, in(SourceState::unavailable), ProblemCode::no_device, "macOS refused (-50).",
       3000},
      {"input no message", Thing::input, kInputDoc, input(fails(5, "")), inputHeals,
       in(SourceState::unavailable), ProblemCode::no_device, "The device could not be opened.",
       3000},
      {"exclusive not there", Thing::input, kExclusiveInputDoc, [](DocumentRig&) {}, inputHeals,
       in(SourceState::no_device), ProblemCode::no_device, "The device is not there.", 1000, 1},
      {"exclusive then shared fails", Thing::input, kExclusiveInputDoc,
       [](DocumentRig& r) {
         // The queued step answers the first open, the exclusive one, and the set step answers
         // those after it. The row expects the message of the second failure, so the exclusive
         // refusal is not what gets reported when the shared open fails too.
         r.devices.queueInput("dev:a", fails(3, "Exclusive use is refused."));
         r.devices.setInput("dev:a", fails(4, "No usable format."));
       },
       inputHeals, in(SourceState::unavailable), ProblemCode::unsupported_format,
       "No usable format.", 3000, 2},
      {"microphone denied", Thing::input, kInputDoc,
       [](DocumentRig& r) {
         r.devices.setHolder("Studio One");
         r.devices.setInputAccess(AccessState::denied);
       },
       [](DocumentRig& r) {
         // Granting access is not enough to heal this row: a scripted input that was never set
         // counts as not there, so the device has to be given a format as well.
         r.devices.setInputAccess(AccessState::granted);
         r.devices.setInput("dev:a", opens());
       },
       in(SourceState::denied), ProblemCode::no_access, micText, 3000},
      {"no capture here", Thing::capture, kCaptureDoc,
       [](DocumentRig& r) { r.captures.setAvailable(false); }, nullptr,
       in(SourceState::unavailable), ProblemCode::feature_unavailable,
       "This build cannot capture this computer's sound.", 0},
      {"capture reason", Thing::capture, kCaptureDoc,
       [](DocumentRig& r) { r.captures.setAvailable(false, "The sound server is not running."); },
       nullptr, in(SourceState::unavailable), ProblemCode::feature_unavailable,
       "The sound server is not running.", 0},
      {"recording denied", Thing::capture, kCaptureDoc,
       [](DocumentRig& r) {
         r.devices.setHolder("Studio One");
         r.captures.setAccess(AccessState::denied);
       },
       [](DocumentRig& r) {
         r.captures.setAccess(AccessState::granted);
         r.captures.set("system", opens());
       },
       in(SourceState::denied), ProblemCode::no_access, captureText, 3000},
      {"capture nothing there", Thing::capture, kCaptureDoc, capture(fails(1, "Nothing plays.")),
       captureHeals, in(SourceState::no_signal), ProblemCode::no_device, "Nothing plays.", 3000},
      {"capture refused", Thing::capture, kCaptureDoc, capture(fails(2, "Refused.")), captureHeals,
       in(SourceState::denied), ProblemCode::no_access, "Refused.", 3000},
      {"capture held", Thing::capture, kCaptureDoc, capture(fails(3, "Held.")), captureHeals,
       in(SourceState::unavailable), ProblemCode::busy, "Held.", 3000},
      {"capture format", Thing::capture, kCaptureDoc, capture(fails(4, "No format.")), captureHeals,
       in(SourceState::unavailable), ProblemCode::unsupported_format, "No format.", 3000},
      {"capture no message", Thing::capture, kCaptureDoc, capture(fails(5, "")), captureHeals,
       in(SourceState::unavailable), ProblemCode::no_device, "The capture could not start.", 3000},
      {"application capture", Thing::capture, kAppDoc,
       [](DocumentRig& r) { r.captures.set("com.example.player", fails(3, "Held.")); },
       [](DocumentRig& r) { r.captures.set("com.example.player", opens()); },
       in(SourceState::unavailable), ProblemCode::busy, "Held.", 3000},
      {"output not there", Thing::output, kOutputDoc, [](DocumentRig&) {}, outputHeals,
       out(OutputState::no_device), ProblemCode::no_device, "The device is not there.", 1000},
      {"output refused", Thing::output, kOutputDoc, output(fails(2, "Refused.")), outputHeals,
       out(OutputState::no_device), ProblemCode::no_access, "Refused.", 3000},
      {"output held", Thing::output, kOutputDoc, output(fails(3, "Held.")), outputHeals,
       out(OutputState::busy), ProblemCode::busy, "Held.", 3000},
      {"output format", Thing::output, kOutputDoc, output(fails(4, "No format.")), outputHeals,
       out(OutputState::no_device), ProblemCode::unsupported_format, "No format.", 3000},
      {"output no message", Thing::output, kOutputDoc, output(fails(5, "")), outputHeals,
       out(OutputState::no_device), ProblemCode::no_device, "The device could not be opened.",
       3000},
      {"exclusive output not there", Thing::output, kExclusiveOutputDoc, [](DocumentRig&) {},
       outputHeals, out(OutputState::no_device), ProblemCode::no_device, "The device is not there.",
       1000, 1},
      {"monitor held", Thing::monitor, kMonitorDoc, output(fails(3, "Held.")), outputHeals,
       out(OutputState::busy), ProblemCode::busy, "Held.", 3000},
  };
}

// Walks each row along the manual clock. With a delay of 3000 ms: the apply fails at t0, a tick at
// t0 + 2999 does nothing, the tick at t0 + 3000 fails again and sets the next attempt to t0 +
// 6000, and the heal is put in just before the tick at t0 + 6000, which opens the stream.
TEST(HostFaults, FailedOpensReportOnceRetryAtTheirDelayAndClear) {
  for (OpenFault const& row : openFaults()) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so reported keys, queued steps and the clock do not carry over from
    // the row before.
    DocumentRig rig;
    row.script(rig);
    std::string const path = pathOf(row.thing);
    // The form in which the Host remembers a reported problem: the path, a unit separator
    // character and the wire name of the code. The code is part of it, so two different problems
    // at one path are remembered separately.
    std::string const key = path + '\x1f' + std::string(wireName(row.code));
    double const t0 = rig.now();

    ApplyOutcome const reply = rig.apply(row.doc);
    std::vector<Problem> const inReply = problemsAt(reply.problems, path);
    // Stops the test here if the list is empty, since the next line reads its first element.
    ASSERT_EQ(inReply.size(), 1u);
    EXPECT_EQ(inReply[0], (Problem{path, row.code, row.message}));
    Seen const failed = seen(rig, row.thing);
    EXPECT_FALSE(failed.open);
    EXPECT_EQ(failed.state, row.state);
    EXPECT_EQ(failed.detail, row.message);
    EXPECT_TRUE(rig.host.reported.contains(key));
    if (row.portOpens >= 0) {
      EXPECT_EQ(rig.devices.opens().size(), static_cast<std::size_t>(row.portOpens));
    }

    // Such a row must leave the loop body in this branch, because calling an empty std::function
    // further down would throw.
    if (row.heal == nullptr) {
      // No timed retry: long after any delay it is still closed and was never tried again.
      EXPECT_GE(failed.retryAtMs, t0 + 1e14);
      rig.tickAt(t0 + 60000);
      EXPECT_EQ(seen(rig, row.thing).retryAtMs, failed.retryAtMs);
      EXPECT_TRUE(rig.host.takeProblems().empty());
      continue;
    }
    EXPECT_EQ(failed.retryAtMs, t0 + row.retryMs);

    rig.tickAt(t0 + row.retryMs - 1);  // not yet due
    EXPECT_EQ(seen(rig, row.thing).retryAtMs, failed.retryAtMs);
    rig.tickAt(t0 + row.retryMs);  // due: tried again, fails the same way, nothing new queued
    // The attempt is recognised by its retry time, which moves from t0 + retryMs to t0 + 2 *
    // retryMs; a tick that tried nothing would leave it where it was.
    Seen const retried = seen(rig, row.thing);
    EXPECT_EQ(retried.retryAtMs, t0 + 2 * row.retryMs);
    EXPECT_EQ(retried.detail, row.message);
    EXPECT_TRUE(rig.host.takeProblems().empty());

    row.heal(rig);
    rig.tickAt(t0 + 2 * row.retryMs);
    Seen const healed = seen(rig, row.thing);
    EXPECT_TRUE(healed.open);
    // Success forgets the key, so that the same fault is reported anew if it comes back later.
    EXPECT_FALSE(rig.host.reported.contains(key));
    // An exclusive open that now succeeds on a port without exclusive mode says so, once.
    bool const exclusive = row.doc == kExclusiveInputDoc || row.doc == kExclusiveOutputDoc;
    // The stream opened in a tick, which has no reply to carry a note, so the note is found in the
    // queue. Its code differs from the fault's, so the key remembered for the fault does not hold
    // it back.
    std::vector<Problem> const queued = rig.host.takeProblems();
    if (exclusive) {
      EXPECT_EQ(queued, (std::vector<Problem>{{path, ProblemCode::feature_unavailable,
                                               "This device has no exclusive mode here; it is "
                                               "shared."}}));
    } else {
      EXPECT_TRUE(queued.empty());
    }
  }
}

// An exclusive open that the device refuses plays shared and says why, once per apply.
TEST(HostFaults, ExclusiveFallbacksOpenSharedWithANote) {
  struct Row {
    char const* name;
    Thing thing;
    OpenStep refusal;
    ProblemCode code;
    // The refusal's own message followed by a fixed sentence, or "Exclusive mode was refused." in
    // its place when the message is empty. So "In use." gives "In use. The device is shared
    // instead."
    std::string note;
  };
  Row const rows[] = {
      {"input held", Thing::input, fails(3, ""), ProblemCode::busy,
       "Exclusive mode was refused. The device is shared instead."},
      {"input refused", Thing::input, fails(2, "Exclusive access is refused."),
       ProblemCode::no_access, "Exclusive access is refused. The device is shared instead."},
      {"input format", Thing::input, fails(4, "No exclusive format."),
       ProblemCode::unsupported_format, "No exclusive format. The device is shared instead."},
      {"input platform", Thing::input, fails(5, ""), ProblemCode::no_device,
       "Exclusive mode was refused. The device is shared instead."},
      {"output held", Thing::output, fails(3, "In use."), ProblemCode::busy,
       "In use. The device is shared instead."},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    DocumentRig rig;
    bool const isInput = row.thing == Thing::input;
    if (isInput) {
      rig.devices.queueInput("dev:a", row.refusal);
      rig.devices.setInput("dev:a", opens());
    } else {
      rig.devices.queueOutput("dev:o", row.refusal);
      rig.devices.setOutput("dev:o", opens());
    }
    ApplyOutcome const reply = rig.apply(isInput ? kExclusiveInputDoc : kExclusiveOutputDoc);
    std::string const path = pathOf(row.thing);
    ASSERT_EQ(problemsAt(reply.problems, path), (std::vector<Problem>{{path, row.code, row.note}}));
    std::vector<test::OpenCall> const calls = rig.devices.opens();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].exclusive);
    EXPECT_FALSE(calls[1].exclusive);
    Seen const s = seen(rig, row.thing);
    EXPECT_TRUE(s.open);
    // The detail describes the running stream and not the refusal, which shows only among the
    // problems. At 48 kHz, 256 frames last 256 / 48000 s, or 5.3 ms.
    EXPECT_EQ(s.detail, "256 frames (5.3 ms)");
    // The stream stays open: the next document reports the note again and opens nothing.
    ApplyOutcome const again = rig.apply(isInput ? kExclusiveInputDoc : kExclusiveOutputDoc);
    EXPECT_EQ(problemsAt(again.problems, path), (std::vector<Problem>{{path, row.code, row.note}}));
    EXPECT_EQ(rig.devices.opens().size(), 2u);
  }
}

// A microphone permission granted later reopens the input at the next permission read, without
// waiting for the 3000 ms retry.
TEST(HostFaults, GrantedMicrophoneRetriesAtOnce) {
  DocumentRig rig;
  // The rig's constructor has already read the permissions at t0, before this change. The
  // following reads come 1000 ms apart, at t0 + 1000 and t0 + 2000.
  rig.devices.setInputAccess(AccessState::denied);
  double const t0 = rig.now();
  rig.apply(kInputDoc);
  rig.tickAt(t0 + 1000);  // read: still denied
  EXPECT_EQ(rig.host.microphoneState, AccessState::denied);
  EXPECT_FALSE(seen(rig, Thing::input).open);
  rig.devices.setInputAccess(AccessState::granted);
  rig.devices.setInput("dev:a", opens());
  rig.tickAt(t0 + 1999);  // within the read period: not seen yet
  EXPECT_FALSE(seen(rig, Thing::input).open);
  rig.tickAt(t0 + 2000);
  EXPECT_EQ(rig.host.microphoneState, AccessState::granted);
  // The failed open at t0 was due again at t0 + 3000, so a stream that is open at t0 + 2000 can
  // only come from the permission change.
  EXPECT_TRUE(seen(rig, Thing::input).open);
  // An opened stream stays in starting until its first callback, and none is delivered here.
  EXPECT_EQ(rig.input("dev:a")->state, SourceState::starting);
}

TEST(HostFaults, WithoutACapturePortEveryCaptureIsUnavailable) {
  // Passing false gives the Host a null capture port. It still keeps an entry for a wanted
  // capture, which is why the state can be read below.
  DocumentRig rig(false);
  ApplyOutcome const reply = rig.apply(
      test::sources({test::systemSource("s"), test::appSource("a", "com.example.player")}));
  std::string const text = "This build cannot capture this computer's sound.";
  EXPECT_EQ(problemsAt(reply.problems, "sources[s].kind"),
            (std::vector<Problem>{{"sources[s].kind", ProblemCode::feature_unavailable, text}}));
  EXPECT_EQ(problemsAt(reply.problems, "sources[a].kind"),
            (std::vector<Problem>{{"sources[a].kind", ProblemCode::feature_unavailable, text}}));
  EXPECT_EQ(rig.capture("system")->state, SourceState::unavailable);
  // Another document while it waits: reported again in the reply with the same code.
  ApplyOutcome const again = rig.apply(test::sources({test::systemSource("s")}));
  EXPECT_EQ(problemsAt(again.problems, "sources[s].kind"),
            (std::vector<Problem>{{"sources[s].kind", ProblemCode::feature_unavailable, text}}));
}

// Streams that die after they opened: the device goes away, the capture stops.
TEST(HostFaults, DeadStreamsCloseReportOnceAndRetryAfter300Ms) {
  struct Row {
    char const* name;
    Thing thing;
    std::string doc;
    std::string detail;
    // Whether the loss queues a problem. A capture that stopped shows it in its state and detail
    // only.
    bool reported;
  };
  Row const rows[] = {
      {"input unplugged", Thing::input, kInputDoc, "The device stopped or was unplugged.", true},
      {"output unplugged", Thing::output, kOutputDoc, "The device stopped or was unplugged.", true},
      {"capture stopped", Thing::capture, kCaptureDoc,
       "The capture stopped; Tarnel starts it again.", false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    DocumentRig rig;
    rig.devices.setInput("dev:a", opens());
    rig.devices.setOutput("dev:o", opens());
    rig.captures.set("system", opens());
    rig.apply(row.doc);
    double const t0 = rig.now();
    // The flag of lastStream chooses between input (false) and output (true). The handle has to
    // outlive the Host's own stream, since destroyed() is asked after the Host has closed it.
    auto stream = row.thing == Thing::capture ? rig.captures.lastStream("system")
                  : row.thing == Thing::input ? rig.devices.lastStream("dev:a", false)
                                              : rig.devices.lastStream("dev:o", true);
    ASSERT_NE(stream, nullptr);
    std::string const path = pathOf(row.thing);
    // The second round starts at the time the first one reopened the stream: the ticks run at t0,
    // t0 + 299 and t0 + 300, then at t0 + 300, t0 + 599 and t0 + 600. It shows that a second loss
    // is handled and reported like the first.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      stream->kill();
      double const t = t0 + round * 300;
      rig.tickAt(t);
      EXPECT_TRUE(stream->destroyed());
      Seen const s = seen(rig, row.thing);
      EXPECT_FALSE(s.open);
      EXPECT_EQ(s.state, row.thing == Thing::output ? out(OutputState::no_device)
                                                    : in(SourceState::no_device));
      EXPECT_EQ(s.detail, row.detail);
      EXPECT_EQ(s.retryAtMs, t + 300);
      std::vector<Problem> const queued = rig.host.takeProblems();
      if (row.reported) {
        // Queued once per loss: the successful reopen in between cleared it.
        EXPECT_EQ(queued, (std::vector<Problem>{{path, ProblemCode::no_device, row.detail}}));
      } else {
        EXPECT_TRUE(queued.empty());
      }
      rig.tickAt(t + 299);
      EXPECT_FALSE(seen(rig, row.thing).open);
      rig.tickAt(t + 300);
      EXPECT_TRUE(seen(rig, row.thing).open);
      // The reopen made a new stream. Without fetching it, the next round would kill the one
      // already destroyed and the Host would notice nothing.
      stream = row.thing == Thing::capture ? rig.captures.lastStream("system")
               : row.thing == Thing::input ? rig.devices.lastStream("dev:a", false)
                                           : rig.devices.lastStream("dev:o", true);
    }
    if (row.thing == Thing::output) {
      // The table follows: the reopened device is in it with its new buffer.
      Host::OutTable const* table = rig.host.outTable->latest();
      ASSERT_EQ(table->entries.size(), 1u);
      // Table entries hold a plain pointer to the buffer, so a table left from before the reopen
      // would send blocks to a buffer the device no longer reads.
      EXPECT_EQ(table->entries[0].buffer, rig.output("dev:o")->buffer.get());
    }
  }
}

// A capture that hears nothing while its process plays (a note), or has no process (idle).
TEST(HostFaults, CaptureNotesAndIdleTexts) {
  DocumentRig rig;
  rig.captures.set("system", opens());
  // Both sources want the same capture and share one stream, so a fault of that stream queues two
  // problems, one for each source.
  rig.apply(test::sources({test::systemSource("s"), test::systemSource("t")}));
  auto const stream = rig.captures.lastStream("system");
  Host::DeviceIn& cap = *rig.capture("system");
  std::string const described = "256 frames (5.3 ms)";
  // 256 frames of two channels, all zero. Silence in the samples does not count as a fault: the
  // "callbacks" step delivers this block and expects live. Only the stream's note leads to denied.
  float const block[512] = {};
  double const t0 = rig.now();

  struct Step {
    char const* what;
    char const* note;
    char const* idle;
    bool deliver;
    SourceState state;
    std::string detail;
    int queued;  // problems queued by this tick (one per source)
  };
  // Used both as the stream's note and as the expected detail. It must outlive the steps, which
  // keep a pointer to its characters.
  std::string const silent = captureSilentText(true, true, "Tarnel");
  // The order matters, as each step starts from the state the one before left. A note wins over an
  // idle text, and a different note changes the detail without being queued again, since path and
  // code are the same. Once the note has gone for a tick, the next one is queued again.
  Step const steps[] = {
      {"opened, no callback", "", "", false, SourceState::starting, described, 0},
      {"idle", "", "Nothing to capture.", false, SourceState::no_signal, "Nothing to capture.", 0},
      {"idle gone, no callback", "", "", false, SourceState::starting, described, 0},
      {"callbacks", "", "", true, SourceState::live, described, 0},
      {"silent", silent.c_str(), "", true, SourceState::denied, silent, 2},
      {"idle while denied", silent.c_str(), "Nothing to capture.", true, SourceState::denied,
       silent, 0},
      {"other note", "It hears nothing.", "", true, SourceState::denied, "It hears nothing.", 0},
      {"note gone", "", "", true, SourceState::live, described, 0},
      {"silent again", "It hears nothing.", "", true, SourceState::denied, "It hears nothing.", 2},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    Step const& step = steps[i];
    SCOPED_TRACE(step.what);
    stream->setNote(step.note);
    stream->setIdle(step.idle);
    if (step.deliver) stream->deliver(block, 256, rig.now());
    // One tick for each step, 1 ms apart. The note, idle text and block are set first, so the tick
    // sees them together.
    rig.tickAt(t0 + static_cast<double>(i));
    EXPECT_EQ(cap.state, step.state);
    EXPECT_EQ(cap.detail, step.detail);
    std::vector<Problem> const queued = rig.host.takeProblems();
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(step.queued));
    for (Problem const& p : queued) {
      EXPECT_EQ(p.code, ProblemCode::no_access);
      EXPECT_EQ(p.message, step.detail);
    }
  }
  // None of these states closes the stream: the single open from the apply serves all the steps.
  EXPECT_EQ(rig.captures.openedKeys().size(), 1u);
}

TEST(HostFaults, StreamSourceThatNoSourceTakes) {
  DocumentRig rig;
  std::string error;
  EXPECT_EQ(rig.host.openStreamSource("cam", 2, 48000, error), nullptr);
  EXPECT_EQ(error, "The engine has no document yet.");
  rig.apply(
      test::sources({test::streamSource("a", "cam"), test::streamSource("b", "mic"),
                     R"({"id":"c","enabled":false,"kind":{"type":"embedded","stream":"tv"}})"}));
  // Stream names are compared exactly. "tv" is named only by a disabled source, "CAM" differs from
  // "cam" in case, and "cam " has a space at its end.
  for (char const* stream : {"tv", "CAM", "cam "}) {
    // Cleared so that a text left by the previous name cannot satisfy the check.
    error.clear();
    EXPECT_EQ(rig.host.openStreamSource(stream, 2, 48000, error), nullptr);
    EXPECT_EQ(error, "No source of the engine's document takes the stream \"" +
                         std::string(stream) + "\".");
  }
  // A refused open leaves no entry behind.
  EXPECT_TRUE(rig.host.streamSources.empty());
}

// Nobody drains a tap: the block thread fills all 64 chunks, then counts one drop per block.
TEST(HostFaults, UndrainedTapCountsDrops) {
  DocumentRig rig;
  rig.apply(
      R"("mixes":[{"id":"m"}],"streamOutputs":[{"id":"s","from":{"mix":"m","view":"program","bus":"program"}}])");
  std::shared_ptr<StreamTap> const tap = rig.host.tap("s");
  // Each block moves one chunk from free to filled, so after chunkCount blocks the free queue is
  // empty but nothing has been dropped yet.
  for (int b = 0; b < StreamTap::chunkCount; ++b) rig.renderBlock();
  EXPECT_EQ(tap->drops.load(), 0u);
  EXPECT_TRUE(tap->free.empty());
  for (int b = 0; b < 5; ++b) rig.renderBlock();
  EXPECT_EQ(tap->drops.load(), 5u);
  // Drained again, it fills again.
  while (StreamTap::Chunk* c = tap->filled.pop()) tap->free.push(c);
  rig.renderBlock();
  // The counter adds up over the life of the tap and is not reset by draining. Staying at 5 shows
  // that this block found a free chunk.
  EXPECT_EQ(tap->drops.load(), 5u);
  EXPECT_NE(tap->filled.pop(), nullptr);
}

}  // namespace
}  // namespace tarnel::audio
