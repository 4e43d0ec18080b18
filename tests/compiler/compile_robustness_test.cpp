// The compiler never fails: a long run of random documents (random layouts, scenes, views,
// buses, sidechain cycles and names, players and player-fed channels, sends, cue keys,
// talkbacks, feeds, device and stream outputs, monitor and cue outputs, mixes that leave, fade
// and retire) is applied to one engine and rendered, and every plan keeps its structural
// invariants, its sinks included.

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "compile_support.h"

namespace tarnel::audio {
namespace {

// Builds random document text from one seeded generator. Ids come from small fixed ranges and
// references from ranges that are often wider, so one run mixes links that resolve with links that
// dangle: a document holds at most src0 to src2, while a channel may ask for src3. Because the
// same ids return in later revisions with other settings, an engine fed with these documents has
// to carry state across changes as well as compile each one.
class RandomDocuments {
 public:
  explicit RandomDocuments(unsigned seed) : rng_(seed) {}

  // Returns the members of the top-level object without its outer braces, the form
  // test::parseMembers is given throughout these tests. "rev" is written unconditionally first, so
  // each later section can start with its own comma even when the optional ones are left out.
  std::string members(std::uint64_t rev) {
    std::string s = "\"rev\":" + std::to_string(rev);
    s += R"(,"sources":[)" +
         list(pick(4),
              [&](int i) {
                std::string const id = "src" + std::to_string(i);
                std::string const enabled = coin() ? "true" : "false";
                // The kind is drawn anew for each revision, so src0 can be a generator in one
                // document and a device in the next under the same id.
                return coin() ? R"({"id":")" + id + R"(","enabled":)" + enabled +
                                    R"(,"kind":{"type":"generator"}})"
                              : R"({"id":")" + id + R"(","enabled":)" + enabled +
                                    R"(,"kind":{"type":"device","device":"d"}})";
              }) +
         "]";
    s += R"(,"players":[)" +
         list(pick(3),
              [&](int i) {
                return R"({"id":"p)" + std::to_string(i) + R"(","file":{"path":"/f)" +
                       std::to_string(pick(2)) + R"(.wav"},"mode":")" +
                       (coin() ? "engine" : "follow") + "\"}";
              }) +
         "]";
    s += R"(,"mixes":[)" + list(pick(4), [&](int i) { return mix("m" + std::to_string(i)); }) + "]";
    s += R"(,"deviceOutputs":[)" +
         list(pick(4),
              [&](int i) {
                // Up to three outputs share dev0 and dev1, which is what brings about the output
                // conflicts that checkPlan looks up. Three in four outputs are enabled, and the
                // delay is 0, 7 or 14 ms, so sinks with and without a delay line both occur.
                return R"({"id":"o)" + std::to_string(i) + R"(","enabled":)" +
                       (pick(4) ? "true" : "false") + R"(,"device":"dev)" +
                       std::to_string(pick(2)) + R"(","from":)" + from() + routing() +
                       (coin() ? R"(,"layout":)" + layout() : "") + R"(,"delayMs":)" +
                       std::to_string(pick(3) * 7) + "}";
              }) +
         "]";
    s += R"(,"streamOutputs":[)" +
         list(pick(3),
              [&](int i) {
                return R"({"id":"st)" + std::to_string(i) + R"(","from":)" + from() +
                       R"(,"layout":)" + layout() + R"(,"videoDelayMs":)" +
                       std::to_string(pick(3) * 20) + "}";
              }) +
         "]";
    if (coin()) {
      s += R"(,"monitor":{"mix":"m)" + std::to_string(pick(4)) +
           R"(","view":"program","bus":"program","device":"dev2","levelDb":-6)" + routing() + "}";
    }
    if (coin()) s += R"(,"cue":{"device":"dev3","levelDb":-3)" + routing() + "}";
    return s;
  }

  // Gives 0 to n - 1, so n must be at least 1; pick(4) as a list length means zero to three items.
  // Each call advances the shared rng_, so adding or removing a draw anywhere changes the
  // documents that follow.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }

 private:
  // Joins n items with commas, and gives an empty string for n = 0, which leaves a valid empty
  // array between the caller's brackets. The item must return a std::string, since the separator
  // is a plain character pointer.
  template <typename F>
  std::string list(int n, F&& item) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item(i);
    return s;
  }

  // A source for an output: a mix view's program, one of its buses, a profile, or nothing known.
  std::string from() {
    static char const* const buses[] = {"program", "b0", "b1", "profile:x", "nobody"};
    static char const* const views[] = {"program", "preview", "gone"};
    return R"({"mix":"m)" + std::to_string(pick(5)) + R"(","view":")" + views[pick(3)] +
           R"(","bus":")" + buses[pick(5)] + "\"}";
  }

  // Either no routing, a 2 by 2 matrix, or a 3 by 2 one with an all-zero row. The size is chosen
  // without regard to the source's layout, so the compiler also meets matrices whose width differs
  // from the source's channel count.
  std::string routing() {
    switch (pick(3)) {
      case 0:
        return "";
      case 1:
        return R"(,"routing":[[1,0],[0,1]])";
      default:
        return R"(,"routing":[[0.5,0.5],[0,0],[1,0.25]])";
    }
  }

  std::string layout() {
    static char const* const layouts[] = {R"("mono")", R"("stereo")", R"("5.1")", R"("7.1")",
                                          R"({"discrete":3})"};
    return layouts[pick(5)];
  }

  // A third of the strips have no sidechain. The rest draw from names that may exist (c0 to c3,
  // b0, b1) and two that do not. Nothing stops a channel from naming itself, or c0 and c1 from
  // naming each other, which is how cycles arise.
  std::string sidechain() {
    static char const* const names[] = {"c0",     "c1",     "c2",     "c3",
                                        "bus:b0", "bus:b1", "bus:zz", "nobody"};
    if (pick(3) == 0) return "";
    return R"(,"strip":{"compressor":{"sidechain":")" + std::string(names[pick(8)]) + "\"}" +
           (coin() ? "" : R"(,"plugins":[{"id":"x"}])") + "}";
  }

  std::string mix(std::string const& id) {
    int const scenes = pick(4);
    // Collects a random subset of the scene ids made below, already quoted: with three scenes and
    // only the second toss failing, it holds "s0","s2". Only the program view gets this list;
    // preview is written without an "open" member.
    std::string open;
    for (int s = 0; s < scenes; ++s) {
      if (coin()) open += std::string(open.empty() ? "" : ",") + "\"s" + std::to_string(s) + "\"";
    }
    return R"({"id":")" + id + R"(","layout":)" + layout() + R"(,"scenes":[)" +
           list(scenes,
                [&](int s) {
                  return R"({"id":"s)" + std::to_string(s) + R"(","fadeMs":)" +
                         std::to_string(pick(3) * 100) + "}";
                }) +
           R"(],"buses":[)" +
           list(pick(3),
                [&](int b) {
                  return R"({"id":"b)" + std::to_string(b) + R"(","layout":)" + layout() +
                         sidechain() + "}";
                }) +
           R"(],"channels":[)" +
           list(pick(5),
                [&](int c) {
                  std::string source;
                  // Half of the channels have no source at all. The other half point at a source
                  // or a player whose index may be one the document does not hold.
                  switch (pick(4)) {
                    case 0:
                      source = R"(,"source":{"ref":"src)" + std::to_string(pick(4)) + "\"}";
                      break;
                    case 1:
                      source = R"(,"source":{"player":"p)" + std::to_string(pick(4)) + "\"}";
                      break;
                    default:
                      break;
                  }
                  std::string sends;
                  if (coin()) {
                    // Buses are b0 and b1 at most, so a send to b2 has no target; checkPlan then
                    // requires that whatever sends remain point at real buses.
                    sends = R"(,"sends":[{"bus":"b)" + std::to_string(pick(3)) +
                            R"(","on":true,"pre":)" + (coin() ? "true" : "false") + "}]";
                  }
                  return R"({"key":"c)" + std::to_string(c) + R"(","muted":false)" + source +
                         sends + (coin() ? R"(,"layout":)" + layout() : "") + sidechain() + "}";
                }) +
           R"(],"cue":{"keys":["c)" + std::to_string(pick(5)) + R"("]},"talkbacks":[)" +
           list(pick(2),
                [&](int t) {
                  return R"({"id":"t)" + std::to_string(t) + R"(","source":"src)" +
                         std::to_string(pick(4)) + R"(","targets":["b)" + std::to_string(pick(3)) +
                         R"("]})";
                }) +
           R"(],"views":[{"id":"program","open":[)" + open + R"(]},{"id":"preview"}]})";
  }

  std::mt19937 rng_;
};

// Checks one freshly compiled plan against the document and the engine's store. Call it after
// apply and before housekeeping, because housekeeping can retire mixes and the store would then no
// longer match the plan. The ASSERT macros return from this function only, so it must stay void,
// and the caller carries on after a fatal failure here.
void checkPlan(Plan const& plan, Engine& engine, DesiredState const& doc,
               std::vector<Problem> const& problems) {
  // The addresses the plan keeps alive. A raw pointer in the plan must be null or among them,
  // otherwise the state could be freed while the plan is still being rendered. alive() accepts
  // null, so members that are required are tested for null separately.
  std::set<void const*> kept;
  for (auto const& ref : plan.keepAlive) kept.insert(ref.get());
  auto alive = [&](void const* p) { return p == nullptr || kept.contains(p); };
  // A buffer holds 256 samples per channel plus one pointer per channel: 3 channels need 768
  // samples and 3 pointers.
  auto sized = [&](Buffer const& b, int channels) {
    return b.channels == channels &&
           b.storage.size() == static_cast<std::size_t>(channels) * 256u &&
           b.ptrs.size() == static_cast<std::size_t>(channels);
  };

  std::set<std::string> present;
  for (Mix const& m : doc.mixes) present.insert(m.id);
  std::size_t leaving = 0;
  // Counts cached mixes that the document no longer has. With m0 and m1 in the document and m1 and
  // m2 in the cache, one mix is leaving and the plan must hold three. A leaving mix that the plan
  // has dropped must therefore be gone from the cache too.
  for (auto const& [id, mix] : engine.store().mixCache) leaving += present.contains(id) ? 0 : 1;
  ASSERT_EQ(plan.mixes.size(), doc.mixes.size() + leaving);
  // Players are compiled into the same source list as the document's sources, and disabled sources
  // keep their entry.
  ASSERT_EQ(plan.sources.size(), doc.sources.size() + doc.players.size());

  for (PlanSource const& s : plan.sources) {
    EXPECT_TRUE(sized(s.output, s.channels));
    EXPECT_TRUE(alive(s.generator));
    EXPECT_TRUE(alive(s.player));
    EXPECT_TRUE(alive(s.feed));
  }
  for (PlanMix const& mix : plan.mixes) {
    EXPECT_EQ(mix.leaving, !present.contains(mix.id));
    std::size_t const scenes = mix.scenes.size();
    std::size_t gates = 0;
    std::size_t nulls = 0;
    for (PlanView const& v : mix.views) {
      for (GainRamp const* g : v.gates) (g != nullptr ? gates : nulls) += 1;
    }
    // A row per gate and one zero row for the null gates.
    ASSERT_EQ(mix.gateRows.size(), (gates + (nulls > 0 ? 1 : 0)) * 256u);
    // Row numbers are unique across all views of the mix, not just within one, so no two gates
    // write to the same row. With 2 gates and 4 nulls there are 3 rows: 0 and 1 belong to the
    // gates, and every null points at row 2, the zeros.
    std::set<std::int32_t> rows;
    for (PlanView const& v : mix.views) {
      ASSERT_EQ(v.gateRow.size(), scenes);
      for (std::size_t s = 0; s < scenes; ++s) {
        if (v.gates[s] == nullptr) {
          EXPECT_EQ(v.gateRow[s], static_cast<std::int32_t>(gates));
          EXPECT_EQ(v.gateTargets[s], 0.0f);  // only a closed scene goes without a gate
        } else {
          EXPECT_TRUE(rows.insert(v.gateRow[s]).second);
          EXPECT_LT(v.gateRow[s], static_cast<std::int32_t>(gates));
        }
      }
    }
    EXPECT_EQ(mix.sceneRows.size(), scenes * 256u);
    for (PlanScene const& s : mix.scenes) {
      EXPECT_TRUE(s.ramp != nullptr && alive(s.ramp));
      EXPECT_TRUE(sized(s.buffer, mix.channels));
    }
    for (PlanView const& v : mix.views) {
      EXPECT_EQ(v.gates.size(), scenes);
      EXPECT_EQ(v.gateTargets.size(), scenes);
      for (GainRamp const* g : v.gates) EXPECT_TRUE(alive(g));
      if (v.silent) {
        // Shares the mix's zeros; nothing in the mix can reach it.
        EXPECT_FALSE(v.program);
        EXPECT_TRUE(v.buffer.storage.empty());
        EXPECT_TRUE(sized(mix.silentView, mix.channels));
        EXPECT_EQ(v.buffer.ptrs, mix.silentView.ptrs);
        for (PlanChannel const& ch : mix.channelList) {
          // The range test comes first because it guards the index into gates. A channel whose
          // scene was found must have a valid scene index with no gate in this view, otherwise it
          // could still be heard and the view could not be silent.
          bool const scene = ch.scene >= 0 && static_cast<std::size_t>(ch.scene) < scenes;
          EXPECT_TRUE(!ch.sceneFound ||
                      (scene && v.gates[static_cast<std::size_t>(ch.scene)] == nullptr));
        }
      } else {
        EXPECT_TRUE(sized(v.buffer, mix.channels));
      }
      EXPECT_TRUE(alive(v.loudness));
      EXPECT_EQ(v.loudness != nullptr, v.program && !mix.leaving);
      // A leaving mix may only close its gates, so a target of 1 is allowed just for mixes still
      // in the document.
      for (float t : v.gateTargets) EXPECT_TRUE(t == 0.0f || (t == 1.0f && !mix.leaving));
    }
    for (PlanBus const& b : mix.buses) {
      EXPECT_EQ(b.cols, mix.channels);
      // One row per bus channel and one column per mix channel, so a mono bus in a 5.1 mix has 1 x
      // 6 = 6 weights.
      EXPECT_EQ(b.matrix.size(), static_cast<std::size_t>(b.rows * b.cols));
      EXPECT_TRUE(sized(b.buffer, b.rows));
      EXPECT_TRUE(b.ramp != nullptr && alive(b.ramp));
      EXPECT_NE(b.limiter, nullptr);
      EXPECT_TRUE(alive(b.loudness) && alive(b.keyIn) && alive(b.keyOut));
      EXPECT_EQ(b.processor == nullptr, mix.leaving);
      // A key buffer must hold at least one full block of 256 samples, the block size this test
      // renders.
      if (b.keyIn != nullptr) {
        EXPECT_GE(b.keyIn->buffer.size(), 256u);
      }
    }
  }
  // Every buffer a sink may play, with its channel count.
  std::map<Buffer const*, int> playable{{&plan.cue, 2}};
  for (PlanMix const& mix : plan.mixes) {
    for (PlanView const& v : mix.views) playable[&v.buffer] = v.buffer.channels;
    for (PlanBus const& b : mix.buses) playable[&b.buffer] = b.buffer.channels;
  }
  std::set<std::string> names;
  for (PlanSink const& sink : plan.sinks) {
    SCOPED_TRACE(sink.info.name);
    EXPECT_TRUE(names.insert(sink.info.name).second);
    EXPECT_EQ(sink.info.channels, sink.rows);
    EXPECT_GE(sink.rows, 0);
    EXPECT_LE(sink.rows, 64);
    EXPECT_TRUE(sized(sink.out, sink.rows));
    EXPECT_EQ(sink.matrix.size(), static_cast<std::size_t>(sink.rows * sink.cols));
    // A null source is accepted, since an output's "from" can name a mix, view or bus that does
    // not exist. The lookup is asserted first because at() throws for an unknown key.
    if (sink.source != nullptr) {
      ASSERT_TRUE(playable.contains(sink.source));
      EXPECT_EQ(sink.cols, playable.at(sink.source));
    }
    // While a sink changes source, the old one keeps its own matrix with its own column count.
    // Both matrices must have the same number of rows, as they feed the same output channels.
    if (sink.fadingSource != nullptr) {
      ASSERT_TRUE(playable.contains(sink.fadingSource));
      EXPECT_EQ(sink.fadingCols, playable.at(sink.fadingSource));
      EXPECT_EQ(sink.fadingRows, sink.rows);
      EXPECT_EQ(sink.fadingMatrix.size(), static_cast<std::size_t>(sink.rows * sink.fadingCols));
      EXPECT_NE(sink.xfade, nullptr);
    }
    EXPECT_TRUE(sink.ramp != nullptr && alive(sink.ramp));
    EXPECT_TRUE(alive(sink.xfade));
    EXPECT_EQ(sink.delay == nullptr, sink.delaySamples == 0);
    EXPECT_TRUE(alive(sink.delay));
    for (float w : sink.matrix) EXPECT_TRUE(std::isfinite(w));
  }
  // Enabled device outputs come first, in document order, then stream outputs, monitor, cue;
  // an output whose device channels another one took is reported and left out.
  std::set<std::string> conflicts;
  for (Problem const& p : problems) {
    if (p.code == ProblemCode::output_conflict) conflicts.insert(p.path);
  }
  std::vector<std::string> want;
  for (DeviceOutput const& o : doc.deviceOutputs) {
    if (o.enabled && !conflicts.contains("deviceOutputs[" + o.id + "]")) want.push_back(o.id);
  }
  for (StreamOutput const& o : doc.streamOutputs) want.push_back(o.id);
  if (doc.monitor && !conflicts.contains("monitor")) want.push_back("monitor");
  if (doc.cue && !conflicts.contains("cue")) want.push_back("cue");
  std::vector<std::string> got;
  for (PlanSink const& sink : plan.sinks) got.push_back(sink.info.name);
  // Comparing whole lists catches a missing sink, an extra one and a wrong order at once. With o0
  // enabled, o1 disabled, o2 in conflict, st0 and a cue, the expected list is o0, st0, cue.
  EXPECT_EQ(got, want);
  for (PlanMix const& mix : plan.mixes) {
    for (PlanChannel const& ch : mix.channelList) {
      EXPECT_EQ(ch.inMatrix.size(), static_cast<std::size_t>(ch.inRows * ch.inCols));
      // A negative index means the channel has no source. A source with 0 channels still gives the
      // input matrix one column.
      if (ch.source >= 0) {
        ASSERT_LT(static_cast<std::size_t>(ch.source), plan.sources.size());
        EXPECT_EQ(ch.inCols,
                  std::max(plan.sources[static_cast<std::size_t>(ch.source)].channels, 1));
      }
      for (PlanSend const& send : ch.sends) {
        EXPECT_TRUE(send.ramp != nullptr && alive(send.ramp));
        // The cast turns a negative index into a huge value, so this single comparison rejects
        // both ends of the range.
        EXPECT_LT(static_cast<std::size_t>(send.bus), mix.buses.size());
      }
      EXPECT_TRUE(ch.cueRamp != nullptr && alive(ch.cueRamp));
    }
    for (PlanTalkback const& tb : mix.talkbacks) {
      EXPECT_TRUE(alive(tb.state));
      // Targets and matrices are parallel lists, one matrix for each bus the talkback feeds.
      EXPECT_EQ(tb.targets.size(), tb.matrices.size());
      for (std::int32_t t : tb.targets) EXPECT_LT(static_cast<std::size_t>(t), mix.buses.size());
    }
  }
  for (Problem const& p : plan.document->problems) EXPECT_FALSE(p.message.empty());
}

// Keeps one engine for all 300 revisions, so each plan is compiled on top of the state left by the
// earlier ones. The store is altered first, then the document is applied, the plan checked and two
// blocks rendered. The fixed seed lets a failing revision be reached again by rerunning.
TEST(CompileRobustness, RandomDocumentsCompileAndRender) {
  RandomDocuments gen(20261227);
  Engine engine(test::compilerConfig());
  std::int64_t t = 0;
  for (std::uint64_t rev = 1; rev <= 300; ++rev) {
    SCOPED_TRACE(rev);
    ParseResult const parsed = test::parseMembers(gen.members(rev));
    StateStore& store = engine.store();
    // Stand in for the steps that cache mixes and fade them: cache some document mixes, let
    // some channel fades finish and retire some leaving mixes.
    for (Mix const& m : parsed.state.mixes) {
      // The cached copy is what lets the mix live on as a leaving one when a later document drops
      // it.
      if (gen.coin()) store.mixCache[m.id] = m;
    }
    for (auto& [key, state] : store.channelStates) {
      if (gen.coin()) state->doneAtZero.store(state->life);
    }
    for (auto const& [id, mix] : store.mixCache) {
      // Marks about a quarter of the cached ids, including mixes the new document still holds;
      // checkPlan requires those to stay in the plan all the same.
      if (gen.pick(4) == 0) store.retiredMixes.insert(id);
    }
    // Happens before apply, so the next compile already sees the feed. The id may belong to a
    // generator or to no source at all.
    if (gen.pick(10) == 0)
      engine.attachFeed("src" + std::to_string(gen.pick(4)), 1 + gen.pick(3), 48000.0, 60.0);
    ApplyOutcome const out = engine.apply(parsed);
    ASSERT_TRUE(out.applied);
    ASSERT_FALSE(engine.plans().empty());
    checkPlan(*engine.plans().back(), engine, parsed.state, out.problems);
    // Two blocks are 512 samples, about 10.7 ms at 48 kHz, and t runs on across revisions. A 100
    // ms scene fade lasts 4800 samples, so it can still be under way when the next documents
    // arrive.
    for (int b = 0; b < 2; ++b) {
      engine.process(256, t, static_cast<double>(t) / 48.0);
      t += 256;
      engine.housekeeping();
    }
  }
}

}  // namespace
}  // namespace tarnel::audio
