// Plan memory follows what a plan renders: views x scenes gates and rows only where a scene is
// (or was) open, one shared buffer for the views nothing can reach, and a document whose mixes
// would still need more than the budget is refused while the running plan plays on. All three
// are deliberate deviations: without them a document of a few kilobytes takes hundreds of MB.

#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;

// The bytes of a plan's mix rows and buffers.
std::size_t mixBufferBytes(Plan const& plan) {
  std::size_t floats = 0;
  for (PlanMix const& mix : plan.mixes) {
    floats += mix.gateRows.size() + mix.sceneRows.size() + mix.silentView.storage.size();
    for (PlanScene const& s : mix.scenes) floats += s.buffer.storage.size();
    for (PlanView const& v : mix.views) floats += v.buffer.storage.size();
    for (PlanBus const& b : mix.buses) floats += b.buffer.storage.size();
  }
  return floats * sizeof(float);
}

// 400 scenes and 400 views that each open one scene (20 KB); one channel, in the scene the
// Program view opens.
std::string manyScenesAndViews() {
  std::string scenes;
  std::string views = R"({"id":"program","open":["s0"]})";
  for (int i = 0; i < 400; ++i) {
    scenes += (i ? "," : "") + (R"({"id":"s)" + std::to_string(i) + "\"}");
    if (i > 0)
      views +=
          R"(,{"id":"scene:v)" + std::to_string(i) + R"(","open":["s)" + std::to_string(i) + "\"]}";
  }
  return R"("mixes":[{"id":"m","scenes":[)" + scenes + R"(],"views":[)" + views +
         R"(],"channels":[{"key":"a","scene":"s0"}]}])";
}

// 2000 views of a 64-channel mix; `channel` adds a channel that every view hears.
std::string manyWideViews(bool channel) {
  std::string views = R"({"id":"program"})";
  for (int i = 1; i < 2000; ++i) views += R"(,{"id":"scene:v)" + std::to_string(i) + "\"}";
  return R"("mixes":[{"id":"m","layout":{"discrete":64},"views":[)" + views + R"(],"channels":[)" +
         (channel ? R"({"key":"a"})" : "") + "]}]";
}

TEST(PlanMemory, ViewsTimesScenesTakeAGateAndARowOnlyWhereASceneIsOpen) {
  Compiler c;
  std::string const doc = manyScenesAndViews();
  ASSERT_LT(doc.size(), 20000u);
  Plan& plan = c.compile(doc);
  ASSERT_TRUE(c.problems.empty());
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.views.size(), 400u);
  // 400 gates of 256 frames and the zero row, instead of 400 x 400 rows (164 MB).
  EXPECT_EQ(mix.gateRows.size(), 401u * 256u);
  std::size_t gates = 0;
  for (auto const& [key, ramp] : c.store().ramps) gates += key.starts_with("gate") ? 1 : 0;
  EXPECT_EQ(gates, 400u);
  // Only the Program view hears the channel; the other views share one silent buffer.
  EXPECT_FALSE(mix.views[0].silent);
  for (std::size_t v = 1; v < mix.views.size(); ++v) ASSERT_TRUE(mix.views[v].silent) << v;
  EXPECT_LT(mixBufferBytes(plan), 4u << 20);
}

TEST(PlanMemory, ViewsNothingReachesShareOneSilentBuffer) {
  Compiler c;
  std::string const doc = manyWideViews(false);
  ASSERT_LT(doc.size(), 42000u);
  Plan& plan = c.compile(doc);
  ASSERT_TRUE(c.problems.empty());
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.views.size(), 2000u);
  // The Program view's own buffer and the shared one: 2 x 64 channels x 256 frames.
  EXPECT_EQ(mixBufferBytes(plan), 2u * 64u * 256u * sizeof(float));
  EXPECT_EQ(mix.views[1999].buffer.channels, 64);
  EXPECT_EQ(mix.views[1999].buffer.ptrs, mix.silentView.ptrs);
}

TEST(PlanMemory, DocumentOverTheBudgetIsRefusedAndTheRunningPlanStays) {
  Engine engine(test::compilerConfig());
  ParseResult const small = test::parseMembers(R"("rev":1,"mixes":[{"id":"small"}])");
  ASSERT_TRUE(engine.apply(small).applied);
  engine.process(256, 0, 0.0);
  Plan const* running = engine.currentPlan();
  // Every one of the 2000 views hears the channel: 2000 x 64 KB of view buffers.
  ParseResult const wide = test::parseMembers("\"rev\":2," + manyWideViews(true));
  ApplyOutcome const out = engine.apply(wide);
  EXPECT_FALSE(out.applied);
  ASSERT_FALSE(out.problems.empty());
  Problem const& p = out.problems.back();
  EXPECT_EQ(p.path, "mixes[m]");
  EXPECT_EQ(p.code, ProblemCode::overload);
  // 2000 x 64 channels x 256 frames of floats are 125 MiB; the rest is small.
  std::string const head = "The document needs ";
  std::string const tail =
      " MiB of render memory, more than the 64 MiB a plan may take; the engine keeps playing the "
      "previous document.";
  ASSERT_TRUE(p.message.starts_with(head) && p.message.ends_with(tail)) << p.message;
  int const mib = std::stoi(p.message.substr(head.size()));
  EXPECT_GE(mib, 125);
  EXPECT_LE(mib, 130);
  EXPECT_TRUE(out.meterIds.empty());
  EXPECT_EQ(engine.document()->state.rev, 1u);
  EXPECT_EQ(engine.lastRevision(), 1u);
  EXPECT_FALSE(engine.store().mixCache.contains("m"));
  engine.process(256, 256, 256 / 48.0);
  engine.housekeeping();
  EXPECT_EQ(engine.currentPlan(), running);
  ASSERT_EQ(engine.plans().size(), 1u);
  EXPECT_EQ(engine.plans().back()->mixes[0].id, "small");
}

// Outputs count too: 1100 stream outputs of 64 channels from one stereo mix are 66 KB each.
TEST(PlanMemory, ManyWideOutputsAreRefusedAtTheFirstOfTheLargest) {
  auto outputs = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      list +=
          (i ? "," : "") +
          (R"({"id":"s)" + std::to_string(i) +
           R"(","from":{"mix":"m","view":"program","bus":"program"},"layout":{"discrete":64}})");
    }
    return R"("mixes":[{"id":"m"}],"streamOutputs":[)" + list + "]";
  };
  Compiler c;
  c.compile(outputs(900));  // about 57 MiB: within the budget
  EXPECT_TRUE(c.problems.empty());
  ParseResult const parsed = test::parseMembers(outputs(1100));
  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> meterIds;
  EXPECT_EQ(c.engine().compile(parsed.state, problems, meterIds), nullptr);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "streamOutputs[s0]");
  EXPECT_EQ(problems[0].code, ProblemCode::overload);
}

}  // namespace
}  // namespace tarnel::audio
