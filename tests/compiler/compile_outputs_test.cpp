// Outputs, the program chain, talkbacks and mix assembly in the plan: sink order, channel
// counts and matrices, device channel conflicts, delays, source crossfades, master and fader
// ramps, program strip reuse, talkback matrices, the buffer index and the mix cache.

#include "audio/engine/dsp/layout_matrix.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

// Mix m is stereo by default, with Program as view 0 and Preview as view 1, and its mono bus and
// the 5.1 mix w give sources of 1, 2 and 6 channels.
constexpr std::string_view kMixes = R"("mixes":[
    {"id":"m","buses":[{"id":"b1","layout":"mono"}],"views":[{"id":"program"},{"id":"preview"}]},
    {"id":"w","layout":"5.1"}])";

// The text is joined after a comma, so it must hold at least one member.
std::string withOutputs(std::string_view outputs) {
  return std::string(kMixes) + "," + std::string(outputs);
}

// Sinks come in a fixed order: enabled device outputs as the document lists them, then stream
// outputs, the monitor and the cue. Each kind goes through the same steps of source lookup,
// channel count, matrix, delay and ramp.
TEST(CompileOutputs, SinkOrderChannelCountsAndMatrices) {
  Compiler c;
  Plan& plan = c.compile(withOutputs(R"(
      "deviceOutputs":[
        {"id":"off","enabled":false,"device":"d0","from":{"mix":"m","view":"program","bus":"program"}},
        {"id":"r","enabled":true,"device":"d1","from":{"mix":"m","view":"program","bus":"program"},
         "routing":[[1,0],[0,1],[0.5,0.5],[0,0]],"layout":"stereo"},
        {"id":"plain","enabled":true,"device":"d2","from":{"mix":"m","view":"program","bus":"program"}},
        {"id":"aux","enabled":true,"device":"d3","from":{"mix":"m","view":"program","bus":"b1"},"layout":"stereo"},
        {"id":"prof","enabled":true,"device":"d4","from":{"mix":"m","view":"program","bus":"profile:x"}}],
      "streamOutputs":[{"id":"s","from":{"mix":"w","view":"program","bus":"program"},"layout":"stereo",
        "videoDelayMs":8000,"delayMs":5000}],
      "monitor":{"mix":"m","view":"preview","bus":"program","device":"d5","levelDb":-6},
      "cue":{"device":"d6","levelDb":-120})"));
  std::vector<std::string> names;
  for (PlanSink const& s : plan.sinks) names.push_back(s.info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"r", "plain", "aux", "prof", "s", "monitor", "cue"}));
  EXPECT_TRUE(c.problems.empty());
  PlanMix const& m = test::mixOf(plan, "m");

  PlanSink const& r = plan.sinks[0];
  EXPECT_EQ(r.info.kind, SinkInfo::device);
  EXPECT_EQ(r.info.channels, 4);  // routing rows win over the layout
  // A sink points straight at a buffer inside its own plan, so the mixes and views must stay where
  // they are once the sinks are wired.
  EXPECT_EQ(r.source, &m.views[0].buffer);
  // The matrix is flat, one row per output channel and one column per source channel. Row 2 is
  // 0.5, 0.5, so the third output plays half left plus half right, and the zero row leaves the
  // fourth silent.
  EXPECT_EQ(r.matrix, (std::vector<float>{1, 0, 0, 1, 0.5f, 0.5f, 0, 0}));
  EXPECT_EQ(r.out.channels, 4);
  EXPECT_EQ(r.ramp, c.store().ramps.at(k2("sink", "device:r")).get());
  EXPECT_EQ(r.target, 1.0f);

  PlanSink const& plain = plan.sinks[1];
  // With neither routing nor layout the output takes the source's own channel count and an
  // identity matrix.
  EXPECT_EQ(plain.info.channels, 2);
  EXPECT_EQ(plain.matrix, (std::vector<float>{1, 0, 0, 1}));

  PlanSink const& aux = plan.sinks[2];  // a mono aux bus up-mixed to the stereo layout
  EXPECT_EQ(aux.source, &m.buses[0].buffer);
  EXPECT_EQ(aux.cols, 1);
  Matrix const up = layoutMatrix(Layout{Layout::mono, 0}, Layout{Layout::stereo, 0});
  EXPECT_EQ(aux.matrix,
            (std::vector<float>{static_cast<float>(up[0][0]), static_cast<float>(up[1][0])}));

  PlanSink const& prof = plan.sinks[3];  // profile buses are never registered: silence
  EXPECT_EQ(prof.source, nullptr);
  // Without a source the column count falls back to stereo, so the matrix still has a valid shape.
  // The unresolved bus is not reported as a problem.
  EXPECT_EQ(prof.cols, 2);

  PlanSink const& s = plan.sinks[4];
  EXPECT_EQ(s.info.kind, SinkInfo::stream);
  EXPECT_EQ(s.cols, 6);
  // Both delays add up before the limit applies: 8000 + 5000 ms is cut to 10000 ms, which is
  // 480000 samples at 48 kHz. The line holds one sample more than the delay.
  EXPECT_EQ(s.delaySamples, 480000);  // 13000 ms clamped to 10000
  EXPECT_EQ(c.store().outputDelays.at("stream:s")->capacity, 480001);
  Matrix const down = layoutMatrix(Layout{Layout::surround51, 0}, Layout{Layout::stereo, 0});
  // Index 2 is row 0, column 2 of the 2 x 6 matrix: the centre channel's share in the left output.
  EXPECT_FLOAT_EQ(s.matrix[2], static_cast<float>(down[0][2]));

  PlanSink const& mon = plan.sinks[5];
  EXPECT_EQ(mon.source, &m.views[1].buffer);
  EXPECT_FLOAT_EQ(mon.target, dbToGain(-6.0));
  PlanSink const& cue = plan.sinks[6];
  EXPECT_EQ(cue.info.kind, SinkInfo::cue);
  EXPECT_EQ(cue.source, &plan.cue);
  EXPECT_EQ(cue.info.channels, 2);
  // A level at the floor gives a zero target but keeps the sink, so the cue can be turned up later
  // without a new output appearing.
  EXPECT_EQ(cue.target, 0.0f);
  EXPECT_FALSE(c.store().ramps.contains(k2("sink", "device:off")));
  EXPECT_EQ(c.meterIds.at("cue"), plan.cueMeter);
}

// An output claims a device channel only where its routing row has a nonzero entry. Claims are
// made in sink order, so an earlier output wins and the later one is dropped whole, with one
// problem naming the first channel that clashes.
TEST(CompileOutputs, DeviceChannelConflictsFollowTheCallOrder) {
  Compiler c;
  std::string const from = R"("from":{"mix":"m","view":"program","bus":"program"})";
  Plan& plan = c.compile(withOutputs(R"("deviceOutputs":[
      {"id":"a","enabled":true,"device":"dac",)" +
                                     from + R"(,"routing":[[1,0],[0,1],[0,0]]},
      {"id":"b","enabled":true,"device":"dac",)" +
                                     from + R"(,"routing":[[0,0],[1,0],[0,1]]},
      {"id":"c","enabled":true,"device":"dac",)" +
                                     from + R"(,"routing":[[0,0],[0,0],[1,1]]},
      {"id":"z","enabled":true,"device":"dac",)" +
                                     from + R"(,"routing":[[0,0],[0,0]]}],
      "monitor":{"device":"dac","mix":"m","view":"program","bus":"program"},
      "cue":{"device":"dac","routing":[[0,0],[0,0],[1,0]]})"));
  std::vector<std::string> names;
  for (PlanSink const& s : plan.sinks) names.push_back(s.info.name);
  // Output a takes channels 1 and 2. Output b wants 2 and 3, clashes on 2 and must leave 3 free,
  // so c can take it. Output z has only zero rows, claims nothing and stays.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "z"}));
  ASSERT_EQ(c.problems.size(), 3u);
  EXPECT_EQ(c.problems[0].path, "deviceOutputs[b]");
  EXPECT_EQ(c.problems[0].code, ProblemCode::output_conflict);
  EXPECT_EQ(c.problems[0].message,
            "Channel 2 of this device already plays deviceOutputs[a]; this output is left out.");
  EXPECT_EQ(c.problems[1].path, "monitor");
  EXPECT_EQ(c.problems[1].message,
            "Channel 1 of this device already plays deviceOutputs[a]; this output is left out.");
  // The cue's clash on channel 3 names c and not b, which shows that a refused output leaves no
  // claim behind.
  EXPECT_EQ(c.problems[2].message,
            "Channel 3 of this device already plays deviceOutputs[c]; this output is left out.");
  // A left-out output marks no state.
  EXPECT_FALSE(c.store().ramps.contains(k2("sink", "device:b")));
  EXPECT_FALSE(c.store().sinkSources.contains("monitor"));
}

// Deliberate deviation: the old source goes only when the current generation's crossfade ended.
TEST(CompileOutputs, ChangedSourceStartsOneCrossfadeAndDropsTheOldSourceWhenDone) {
  Compiler c;
  auto doc = [](std::string_view view) {
    return withOutputs(R"("deviceOutputs":[{"id":"o","enabled":true,"device":"dac",
        "from":{"mix":"m","view":")" +
                       std::string(view) + R"(","bus":"program"}}])");
  };
  Plan& first = c.compile(doc("program"));
  XfadeState* x = first.sinks[0].xfade;
  ASSERT_NE(x, nullptr);
  // A new output has no earlier source on record, so it starts at generation 0 with nothing to
  // fade from.
  EXPECT_EQ(first.sinks[0].xfadeGeneration, 0);
  EXPECT_EQ(first.sinks[0].fadingSource, nullptr);
  EXPECT_EQ(c.compile(doc("program")).sinks[0].xfadeGeneration, 0);

  Plan& changed = c.compile(doc("preview"));
  PlanMix const& m = test::mixOf(changed, "m");
  // The crossfade state is reused and only its generation number moves on. Each change of source
  // gets its own number, so an end reported for one crossfade can't be taken for the end of
  // another.
  EXPECT_EQ(changed.sinks[0].xfade, x);
  EXPECT_EQ(changed.sinks[0].xfadeGeneration, 1);
  EXPECT_FALSE(x->done.load());
  EXPECT_EQ(changed.sinks[0].source, &m.views[1].buffer);
  // The old source is looked up again in the new plan, so both sides of the crossfade read buffers
  // that this plan renders. It keeps a matrix of its own, since the two sources may differ in
  // channels.
  EXPECT_EQ(changed.sinks[0].fadingSource, &m.views[0].buffer);
  EXPECT_EQ(changed.sinks[0].fadingMatrix, (std::vector<float>{1, 0, 0, 1}));

  // Not finished yet: the same source keeps the crossfade.
  Plan& again = c.compile(doc("preview"));
  EXPECT_EQ(again.sinks[0].xfadeGeneration, 1);
  EXPECT_NE(again.sinks[0].fadingSource, nullptr);
  // A late "done" from the crossfade before this one does not release the source.
  x->doneGeneration.store(0);
  // The flag alone is not enough: the generation stored with it is 0 while the current crossfade
  // is 1, so the old source must stay.
  x->done.store(true);
  EXPECT_NE(c.compile(doc("preview")).sinks[0].fadingSource, nullptr);
  // This generation's crossfade ended: the old source goes.
  x->doneGeneration.store(1);
  // The flag is still set from the step above; only the generation changed. It now matches, and
  // that is what releases the source.
  EXPECT_EQ(c.compile(doc("preview")).sinks[0].fadingSource, nullptr);

  // Disabled, the output loses its states; enabled again it starts new, without a crossfade.
  c.compile(std::string(kMixes));
  // The recorded source must go along with the other states. If it stayed, the return to Program
  // would look like a change from Preview and start a crossfade.
  EXPECT_FALSE(c.store().sinkSources.contains("device:o"));
  Plan& back = c.compile(doc("program"));
  EXPECT_EQ(back.sinks[0].xfadeGeneration, 0);
  EXPECT_EQ(back.sinks[0].fadingSource, nullptr);
}

// With both routing and layout given, the source is first mixed to the layout and the rows then
// pick from that result. The sink's matrix is the product of the two, so it has routing rows by
// source channels: 2 x 2 here, with the six channels in between gone.
TEST(CompileOutputs, RoutingPicksFromThePreferredLayoutAndDelaysKeepTheirLine) {
  Compiler c;
  auto doc = [](std::string_view extra) {
    return withOutputs(R"("deviceOutputs":[{"id":"o","enabled":true,"device":"dac",
        "from":{"mix":"m","view":"program","bus":"program"},"layout":"5.1",)" +
                       std::string(extra) + "}]");
  };
  // Rows pick the 5.1 up-mix's channels: row 0 the centre, row 1 half left plus half right.
  Plan& first = c.compile(doc(R"("routing":[[0,0,1,0,0,0],[0.5,0.5,0,0,0,0]],"delayMs":10)"));
  ASSERT_EQ(first.sinks.size(), 1u);
  PlanSink const& sink = first.sinks[0];
  Matrix const up = layoutMatrix(Layout{Layout::stereo, 0}, Layout{Layout::surround51, 0});
  EXPECT_EQ(sink.info.channels, 2);
  ASSERT_EQ(sink.matrix.size(), 4u);
  for (int c2 = 0; c2 < 2; ++c2) {
    EXPECT_FLOAT_EQ(sink.matrix[static_cast<std::size_t>(c2)], static_cast<float>(up[2][c2]));
    EXPECT_FLOAT_EQ(sink.matrix[static_cast<std::size_t>(2 + c2)],
                    static_cast<float>(0.5 * up[0][c2] + 0.5 * up[1][c2]));
  }
  EXPECT_EQ(sink.delaySamples, 480);
  SinkDelayState* line = c.store().outputDelays.at("device:o").get();
  // Short delays get a roomy line: 10 ms needs 480 samples but 24000 are held, so the delay can
  // grow without losing the audio already in the line.
  EXPECT_EQ(line->capacity, 24000);

  // Unchanged: the same ramp, delay and crossfade states, and no crossfade.
  Plan& same = c.compile(doc(R"("routing":[[0,0,1,0,0,0],[0.5,0.5,0,0,0,0]],"delayMs":10)"));
  EXPECT_EQ(same.sinks[0].ramp, sink.ramp);
  EXPECT_EQ(same.sinks[0].delay, &line->line);
  EXPECT_EQ(same.sinks[0].xfade, sink.xfade);
  EXPECT_EQ(same.sinks[0].xfadeGeneration, 0);
  // A longer delay within the capacity keeps the line; more output channels replace it.
  EXPECT_EQ(c.compile(doc(R"("routing":[[1],[0,1]],"delayMs":400)")).sinks[0].delay, &line->line);
  // The delay of 400 ms is 19200 samples and would still fit. Without routing, though, the output
  // has all six channels of its layout, and a line made for two can't hold them.
  Plan& wide = c.compile(doc(R"("delayMs":400)"));
  EXPECT_EQ(wide.sinks[0].info.channels, 6);
  EXPECT_NE(wide.sinks[0].delay, &line->line);
  EXPECT_EQ(c.store().outputDelays.at("device:o")->channels, 6);
  // Without a delay the state is pruned.
  EXPECT_EQ(c.compile(doc(R"("delayMs":0)")).sinks[0].delay, nullptr);
  EXPECT_FALSE(c.store().outputDelays.contains("device:o"));
}

// Mute and gain act on the master ramp, while the fader has a ramp of its own. Muting therefore
// leaves the fader target at -6 dB.
TEST(CompileProgram, MasterFaderAndStripReuse) {
  Compiler c;
  auto doc = [](std::string_view program) {
    return R"("mixes":[{"id":"m","program":)" + std::string(program) + "}]";
  };
  PlanMix const& muted =
      test::mixOf(c.compile(doc(R"({"muted":true,"faderDb":-6,"delayMs":100})")), "m");
  EXPECT_EQ(muted.masterTarget, 0.0f);
  EXPECT_FLOAT_EQ(muted.faderTarget, dbToGain(-6.0));
  // The master ramp doubles as the leave marker: a leaving mix fades it to zero, and its finished
  // flag tells when the fade is over.
  EXPECT_EQ(muted.master, muted.leaveMarker);
  EXPECT_EQ(muted.master, c.store().ramps.at(k2("master", "m")).get());
  EXPECT_EQ(muted.fader->ramp.value, muted.faderTarget);  // a new mix starts at its targets
  StripState* strip = c.store().stripStates.at("m").get();
  EXPECT_EQ(muted.strip, &strip->processor);
  // The strip's line has a minimum as well: 100 ms needs 4800 samples, but 48000 are held.
  EXPECT_EQ(strip->capacity, 48000);

  EXPECT_EQ(test::mixOf(c.compile(doc(R"({"gainDb":-120,"delayMs":900})")), "m").masterTarget,
            0.0f);
  // At 900 ms the delay is 43200 samples, which fits, so the strip and whatever it holds carry on.
  EXPECT_EQ(c.store().stripStates.at("m").get(), strip);
  c.compile(doc(R"({"delayMs":1000})"));  // 48000 samples: beyond the capacity
  StripState* grown = c.store().stripStates.at("m").get();
  EXPECT_NE(grown, strip);
  // A delay of 48000 samples needs 48001 places, one more than the old strip had, so 1000 ms is
  // the first delay here that forces a new one.
  EXPECT_EQ(grown->capacity, 48001);

  // Leaving: the master ramp fades from where it is; back again, its finished flag clears.
  RampState* master = c.store().ramps.at(k2("master", "m")).get();
  // No mix is put into the cache by hand: the compile before this one stored m there, and an empty
  // document then makes it a leaving mix.
  PlanMix const& leaving = test::mixOf(c.compile(""), "m");
  EXPECT_TRUE(leaving.leaving);
  EXPECT_EQ(leaving.master, master);
  EXPECT_EQ(leaving.masterTarget, 0.0f);
  EXPECT_EQ(leaving.strip, &grown->processor);
  // A leaving mix gives up its meter points, so -1 marks the view as unmetered and the id map no
  // longer lists it.
  EXPECT_EQ(leaving.views[0].meter, -1);
  EXPECT_FALSE(c.meterIds.contains("m/program/bus:program"));
  // The test plays the block thread here and reports the fade as ended under the life number this
  // plan carries. When the mix comes back, the compile must clear that, or the next removal would
  // look finished before it began.
  master->doneAtZero.store(leaving.life);
  ASSERT_TRUE(master->fadeDone());
  c.compile(doc("{}"));
  EXPECT_FALSE(master->fadeDone());
}

TEST(CompileTalkbacks, MatricesPerTargetAndStateByKey) {
  Compiler c;
  // The feed gives source "st" its two channels and has to be there before the compile, because
  // the talkback matrices are sized from it.
  c.engine().attachFeed("st", 2, 48000.0, 60.0);
  Plan& plan =
      c.compile(R"("sources":[{"id":"st","enabled":true,"kind":{"type":"device","device":"x"}},
      {"id":"tone","enabled":true,"kind":{"type":"generator"}}],
      "mixes":[{"id":"m","buses":[{"id":"st2","layout":"stereo"},{"id":"mo","layout":"mono"},
                                 {"id":"six","layout":"5.1"}],
      "talkbacks":[{"id":"a","source":"tone","targets":["st2"],"dimDb":-120},
                   {"id":"b","source":"st","targets":["mo","six"]},
                   {"id":"c","source":"ghost","targets":["mo"],"routing":[[0.5,3]]},
                   {"id":"d","source":"tone"}]}])");
  PlanMix const& m = test::mixOf(plan, "m");
  ASSERT_EQ(m.talkbacks.size(), 4u);
  PlanTalkback const& a = m.talkbacks[0];
  // The source is an index into the plan's source list: st is 0 and tone is 1. An unknown id gives
  // -1, as for c below, and the talkback still gets its targets and matrices.
  EXPECT_EQ(a.source, 1);
  EXPECT_EQ(a.dim, 0.0f);
  EXPECT_EQ(a.targets, (std::vector<std::int32_t>{0}));
  // A mono source goes at full level to both channels of a stereo bus.
  EXPECT_EQ(a.matrices[0].coefficients, (std::vector<float>{1, 1}));
  PlanTalkback const& b = m.talkbacks[1];
  EXPECT_EQ(b.targets, (std::vector<std::int32_t>{1, 2}));
  // A stereo source into a mono bus uses its first channel only; the two are not summed.
  EXPECT_EQ(b.matrices[0].coefficients, (std::vector<float>{1, 0}));
  EXPECT_EQ(b.matrices[1].rows, 6);
  // For a wider bus the channels map one to one, left to row 0 and right to row 1, and the other
  // four rows stay zero.
  EXPECT_EQ(b.matrices[1].coefficients, (std::vector<float>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  PlanTalkback const& g = m.talkbacks[2];
  EXPECT_EQ(g.source, -1);
  // The missing source counts as one channel, so the routing row 0.5, 3 is cut to its first entry.
  EXPECT_EQ(g.matrices[0].coefficients, (std::vector<float>{0.5f}));
  EXPECT_TRUE(m.talkbacks[3].targets.empty());
  TalkbackState* state = c.store().talkbackStates.at(k2("m", "a")).get();
  EXPECT_EQ(a.state, state);
  state->on.store(true);
  // The talkback loses its source and dim here, but mix and id are the same. The key depends on
  // those two alone, so a talkback that is switched on stays on through an edit.
  Plan& kept = c.compile(R"("mixes":[{"id":"m","buses":[{"id":"st2"}],
      "talkbacks":[{"id":"a","targets":["st2"]}]}])");
  EXPECT_EQ(test::mixOf(kept, "m").talkbacks[0].state, state);
  EXPECT_TRUE(state->on.load());
  // A talkback removed from a mix that stays loses its state; added again it starts off.
  c.compile(R"("mixes":[{"id":"m"}])");
  EXPECT_FALSE(c.store().talkbackStates.contains(k2("m", "a")));
  Plan& added = c.compile(R"("mixes":[{"id":"m","talkbacks":[{"id":"a"}]}])");
  EXPECT_FALSE(test::mixOf(added, "m").talkbacks[0].state->on.load());
}

// The cache keeps more than the document says: a channel just removed is added back to the stored
// mix so that later compiles can go on fading it. It follows the document's channels, so those
// keep their positions.
TEST(CompileAssembly, MixCacheHoldsTheDocumentMixWithItsLeavingChannels) {
  Compiler c;
  c.compile(R"("mixes":[{"id":"m","channels":[{"key":"a","muted":false},{"key":"b"}]}])");
  c.compile(R"("mixes":[{"id":"m","channels":[{"key":"b"}]}])");
  Mix const& cached = c.store().mixCache.at("m");
  ASSERT_EQ(cached.channels.size(), 2u);
  EXPECT_EQ(cached.channels[0].key, "b");
  EXPECT_EQ(cached.channels[1].key, "a");  // still fading out
  // The leaving channel keeps its own settings from the earlier document; the first compile set
  // muted to false explicitly so that this can be seen.
  EXPECT_FALSE(cached.channels[1].muted);
}

}  // namespace
}  // namespace tarnel::audio
