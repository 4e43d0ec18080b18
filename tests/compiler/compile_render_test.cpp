// Plans of whole documents are complete enough for the block thread: applied documents render
// block after block (sources read their compiled state), through a recompile and a leaving mix.

#include <cmath>

#include "compile_support.h"

namespace tarnel::audio {
namespace {

constexpr std::string_view kShow = R"(
  "sources":[{"id":"tone","enabled":true,"kind":{"type":"generator","frequency":1000,"levelDb":-6}},
             {"id":"mic","enabled":true,"kind":{"type":"device","device":"usb"}}],
  "players":[{"id":"clip","file":{"path":"/nothing.wav"}}],
  "mixes":[{"id":"main","layout":"5.1",
    "scenes":[{"id":"intro","fadeMs":100},{"id":"talk","gainDb":-3}],
    "buses":[{"id":"mon","layout":"stereo","strip":{"compressor":{"sidechain":"host"}}},
             {"id":"fx","layout":"mono","mode":"mixMinus","minus":["host"]}],
    "channels":[{"key":"host","source":{"ref":"mic"},"muted":false,"scene":"talk"},
                {"key":"bed","source":{"ref":"tone"},"muted":false,
                 "strip":{"compressor":{"sidechain":"host"}}}],
    "views":[{"id":"program","open":["talk"]},{"id":"preview","open":["intro","talk"]}],
    "talkbacks":[{"id":"tb","source":"mic","targets":["mon"]}]}],
  "deviceOutputs":[{"id":"out","enabled":true,"device":"dac","from":{"mix":"main","view":"program","bus":"program"}}])";

ParseResult document(std::uint64_t rev, std::string_view members) {
  return test::parseMembers("\"rev\":" + std::to_string(rev) + "," + std::string(members));
}

TEST(CompileRender, AppliedPlansRenderAcrossRecompilesAndALeavingMix) {
  Engine e(test::compilerConfig());
  ParseResult const first = document(1, kShow);
  ASSERT_TRUE(e.apply(first).applied);
  e.attachFeed("mic", 2, 48000.0, 60.0);  // recompiles with the feed
  std::int64_t t = 0;
  auto run = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      e.process(256, t, static_cast<double>(t) / 48.0);
      t += 256;
      e.housekeeping();
    }
  };
  run(8);
  ASSERT_NE(e.currentPlan(), nullptr);
  Plan const& plan = *e.currentPlan();
  ASSERT_EQ(plan.sources.size(), 3u);
  EXPECT_EQ(plan.sources[1].kind, PlanSource::kindFeed);
  // 8 blocks of a 1 kHz sine at 48 kHz: the phase moved on from 0 and the output sounds.
  GeneratorState const& g = *e.store().generators.at("tone");
  EXPECT_NE(g.phase, 0.0);
  float peak = 0.0f;
  for (float s : plan.sources[0].output.storage) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, dbToGain(-6.0), 0.01);

  // The mix leaves the document; its cached copy fades out.
  e.store().mixCache["main"] = first.state.mixes[0];
  ParseResult const second = document(2, R"("sources":[{"id":"tone","enabled":true,
      "kind":{"type":"generator"}}])");
  ASSERT_TRUE(e.apply(second).applied);
  run(1);
  ASSERT_NE(e.currentPlan(), nullptr);
  ASSERT_EQ(e.currentPlan()->mixes.size(), 1u);
  EXPECT_TRUE(e.currentPlan()->mixes[0].leaving);
  EXPECT_EQ(e.currentPlan()->revision, 2u);
  // After the 10 ms fade (under 2 blocks) housekeeping retires the mix.
  run(8);
  ASSERT_NE(e.currentPlan(), nullptr);
  EXPECT_TRUE(e.currentPlan()->mixes.empty());
  EXPECT_EQ(e.currentPlan()->revision, 2u);
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

// A feed wider than the work areas (64 channels) still renders through a source-layout channel.
TEST(CompileRender, FeedWiderThanTheWorkAreasRenders) {
  Engine e(test::compilerConfig());
  ParseResult const doc = test::parseMembers(R"("rev":1,
      "sources":[{"id":"wide","enabled":true,"kind":{"type":"device","device":"d"}}],
      "mixes":[{"id":"m","channels":[{"key":"k","source":{"ref":"wide"},"layout":"source",
                                      "muted":false}]}])");
  ASSERT_TRUE(e.apply(doc).applied);
  e.attachFeed("wide", 100, 48000.0, 20.0);
  for (int b = 0; b < 4; ++b) {
    e.process(256, b * 256, b * 256 / 48.0);
    e.housekeeping();
  }
  ASSERT_NE(e.currentPlan(), nullptr);
  EXPECT_EQ(e.currentPlan()->sources[0].channels, 100);
  EXPECT_EQ(e.currentPlan()->work.front().chanIn.channels, 64);
}

}  // namespace
}  // namespace tarnel::audio
