// Mixes rendered on render workers beside the block thread: the task pool itself, identical
// samples for every worker count (cue feeds summed in mix order, scratch per lane), and a
// block pass that allocates nothing on any thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "audio/engine/render_workers.h"
#include "compile_support.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

struct Tally {
  std::vector<std::atomic<int>> hits;
  std::vector<std::atomic<int>> lanes;
  explicit Tally(int tasks) : hits(static_cast<std::size_t>(tasks)), lanes(64) {}
};

void countTask(void* context, int index, int lane) noexcept {
  auto& t = *static_cast<Tally*>(context);
  t.hits[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  t.lanes[static_cast<std::size_t>(lane)].fetch_add(1, std::memory_order_relaxed);
}

TEST(RenderWorkers, EveryTaskRunsOnceOnAnAllowedLane) {
  RenderWorkers workers(3);
  struct Case {
    int tasks;
    int lanes;
  };
  // More lanes than workers, fewer tasks than lanes, one lane, no task.
  for (Case c : {Case{16, 4}, Case{16, 9}, Case{2, 4}, Case{5, 1}, Case{0, 4}, Case{1, 4}}) {
    SCOPED_TRACE(testing::Message() << c.tasks << " tasks on " << c.lanes << " lanes");
    Tally t(c.tasks);
    for (int round = 0; round < 200; ++round) workers.run(c.tasks, c.lanes, &countTask, &t);
    for (auto const& h : t.hits) EXPECT_EQ(h.load(), 200);
    int const allowed = std::min({c.lanes, 4, std::max(c.tasks, 1)});
    for (int lane = allowed; lane < 64; ++lane) EXPECT_EQ(t.lanes[lane].load(), 0) << lane;
  }
}

// Four mixes that all feed the cue, with strips (one keyed by another channel, so it waits for
// the mix pass), sidechains, talkbacks, sends, mix-minus buses, outputs of every kind; the
// second revision moves faders and drops a mix.
std::string show(int rev) {
  std::string s = R"("rev":)" + std::to_string(rev) + R"(,"sources":[)";
  for (int i = 0; i < 4; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":"g)") + std::to_string(i) +
         R"(","enabled":true,"kind":{"type":"generator","frequency":)" +
         std::to_string(220 + 170 * i) + R"(,"levelDb":-12}})";
  }
  s +=
      R"(,{"id":"hiss","enabled":true,"kind":{"type":"generator","wave":"pink","levelDb":-20}}],"mixes":[)";
  int const mixes = rev == 1 ? 4 : 3;
  for (int m = 0; m < mixes; ++m) {
    std::string const id = "m" + std::to_string(m);
    s +=
        (m ? "," : "") + std::string(R"({"id":")") + id +
        R"(","scenes":[{"id":"a"}],"views":[{"id":"program","open":["a"]},{"id":"preview"}],)"
        R"("buses":[{"id":"fx","strip":{"compressor":{"sidechain":"c0"}}},{"id":"mm","mode":"mixMinus","minus":["c1"]}],)"
        R"("talkbacks":[{"id":"tb","source":"hiss","targets":["fx"]}],"cue":{"keys":["c0","c2"]},)"
        R"("program":{"faderDb":)" +
        std::to_string(rev == 1 ? -3 : -9) + R"(,"strip":{"compressor":{"ratio":2}}},"channels":[)";
    for (int c = 0; c < 3; ++c) {
      s +=
          (c ? "," : "") + std::string(R"({"key":"c)") + std::to_string(c) +
          R"(","source":{"ref":"g)" + std::to_string((m + c) % 4) +
          R"("},"muted":false,"scene":"a","gainDb":)" + std::to_string(-(c + m) - rev) +
          R"(,"pan":)" + std::to_string((c - 1) * 0.5) +
          R"(,"strip":{"gate":{"thresholdDb":-50},"eq":[{"type":"peak","frequency":1800,"gainDb":4}],)"
          R"("compressor":{"ratio":4)" +
          (c == 2 ? R"(,"sidechain":"c0")" : "") +
          R"(}},"sends":[{"bus":"fx","on":true,"gainDb":-6}]})";
    }
    s += "]}";
  }
  s += R"(],"deviceOutputs":[)";
  for (int m = 0; m < mixes; ++m) {
    s += (m ? "," : "") + std::string(R"({"id":"o)") + std::to_string(m) +
         R"(","enabled":true,"device":"dev)" + std::to_string(m) + R"(","from":{"mix":"m)" +
         std::to_string(m) + R"(","view":"program","bus":"program"}})";
  }
  s += R"(],"streamOutputs":[{"id":"s","from":{"mix":"m1","view":"program","bus":"fx"}}],)"
       R"("monitor":{"device":"mon","mix":"m2","view":"preview","bus":"program"},)"
       R"("cue":{"device":"phones"})";
  return s;
}

// Every sample of every sink over a run that switches documents mid-way and then lets the
// dropped mix fade out.
std::vector<float> render(int renderWorkers) {
  EngineConfig config = test::compilerConfig();
  config.renderWorkers = renderWorkers;
  Engine engine(config);
  EXPECT_EQ(engine.config().renderWorkers, renderWorkers);
  std::deque<ParseResult> documents;
  std::vector<float> samples;
  std::int64_t t = 0;
  for (int rev = 1; rev <= 2; ++rev) {
    documents.push_back(test::parseMembers(show(rev)));
    EXPECT_TRUE(engine.apply(documents.back()).applied);
    for (int block = 0; block < 30; ++block, t += 256) {
      engine.process(256, t, static_cast<double>(t) / 48.0);
      for (PlanSink const& sink : engine.currentPlan()->sinks) {
        samples.insert(samples.end(), sink.out.storage.begin(), sink.out.storage.end());
      }
      engine.housekeeping();
    }
  }
  return samples;
}

TEST(RenderWorkers, SameSamplesForEveryWorkerCount) {
  std::vector<float> const alone = render(0);
  ASSERT_FALSE(alone.empty());
  float peak = 0.0f;
  for (float x : alone) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.01f);
  for (int workers : {1, 3}) {
    std::vector<float> const shared = render(workers);
    ASSERT_EQ(shared.size(), alone.size()) << workers;
    EXPECT_EQ(std::memcmp(shared.data(), alone.data(), alone.size() * sizeof(float)), 0)
        << workers << " workers";
  }
}

TEST(RenderWorkers, BlockPassAllocatesNothingOnAnyThread) {
  EngineConfig config = test::compilerConfig();
  config.renderWorkers = 3;
  Engine engine(config);
  ParseResult const doc = test::parseMembers(show(1));
  ASSERT_TRUE(engine.apply(doc).applied);
  std::int64_t t = 0;
  for (int i = 0; i < 5; ++i, t += 256) engine.process(256, t, 0.0);
  engine.housekeeping();
  ASSERT_GT(engine.currentPlan()->work.size(), 1u);
  ASSERT_FALSE(engine.currentPlan()->stripJobs.empty());
  PlanChannel const& keyed = engine.currentPlan()->mixes[0].channelList[2];
  ASSERT_NE(keyed.keyIn, nullptr);
  EXPECT_LT(keyed.stagedRow, 0);  // waits for c0's key in the mix pass
  test::AllocationScope scope;
  for (int i = 0; i < 100; ++i, t += 256) engine.process(256, t, static_cast<double>(t) / 48.0);
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
