// The channel list of a mix: document channels, removed channels that still fade out, the
// order that puts each sidechain source before its listeners, and the bus sidechain keys.

#include "audio/compiler/compile_phases.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

using test::Compiler;
using Order = std::vector<std::pair<std::string, bool>>;

// Runs the compile phases up to the channel order for the first mix of the document.
Order channelOrder(Compiler& c, ParseResult const& parsed) {
  Plan plan;
  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> meterIds;
  Engine& e = c.engine();
  CompileContext ctx(e.config(), e.store(), e.mediaWorker(), parsed.state, plan, problems,
                     meterIds);
  compileHeader(ctx, nullptr);
  compileSources(ctx);
  compilePlayers(ctx);
  compileMixList(ctx);
  Order out;
  if (ctx.mixes.empty()) return out;
  MixBuild build;
  build.entry = ctx.mixes.front();
  startMix(ctx, build);
  compileScenes(ctx, build);
  compileBuses(ctx, build);
  compileViews(ctx, build);
  compileChannelOrder(ctx, build);
  for (ChannelEntry const& e : build.channels) out.emplace_back(e.channel->key, e.leaving);
  return out;
}

// A mix "m" with channels given as key=sidechain ("a=c" listens to c; "b" has none).
std::string mixWith(std::vector<std::string> const& channels, std::string const& buses = "") {
  std::string list;
  for (std::string const& spec : channels) {
    auto const eq = spec.find('=');
    std::string const key = spec.substr(0, eq);
    if (!list.empty()) list += ",";
    list += R"({"key":")" + key + "\"";
    if (eq != std::string::npos) {
      list += R"(,"strip":{"compressor":{"sidechain":")" + spec.substr(eq + 1) + "\"}}";
    }
    list += "}";
  }
  return R"("mixes":[{"id":"m","channels":[)" + list + R"(],"buses":[)" + buses + "]}]";
}

Order present(std::vector<std::string> const& keys) {
  Order out;
  for (std::string const& k : keys) out.emplace_back(k, false);
  return out;
}

TEST(ChannelOrder, SidechainSourcesComeFirst) {
  struct Case {
    char const* name;
    std::vector<std::string> channels;
    std::vector<std::string> order;
  };
  Case const cases[] = {
      {"no sidechains", {"c", "a", "b"}, {"c", "a", "b"}},
      {"a listens to c", {"a=c", "b", "c"}, {"b", "c", "a"}},
      {"cycle", {"a=b", "b=a"}, {"a", "b"}},
      {"cycle behind a free channel", {"x=y", "y=x", "z"}, {"z", "x", "y"}},
      {"self", {"a=a", "b"}, {"a", "b"}},
      {"bus name", {"a=bus:fx", "b"}, {"a", "b"}},
      {"unknown name", {"a=nobody", "b"}, {"a", "b"}},
      {"chain", {"a=b", "b=c", "c", "d"}, {"c", "b", "a", "d"}},
      {"two listeners", {"a=c", "b=c", "c"}, {"c", "a", "b"}},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(cs.name);
    Compiler c;
    ParseResult const parsed = test::parseMembers(mixWith(cs.channels, R"({"id":"fx"})"));
    EXPECT_EQ(channelOrder(c, parsed), present(cs.order));
  }
}

// The order rule read literally: scan from the start for the first unplaced channel whose
// source is placed or no channel of the list; else take the first unplaced one.
std::vector<std::string> orderByScanning(
    std::vector<std::pair<std::string, std::string>> const& cs) {
  std::set<std::string> keys;
  for (auto const& [key, source] : cs) keys.insert(key);
  std::vector<bool> placed(cs.size(), false);
  std::set<std::string> emitted;
  std::vector<std::string> out;
  while (out.size() < cs.size()) {
    std::size_t pick = cs.size();
    for (std::size_t i = 0; i < cs.size() && pick == cs.size(); ++i) {
      std::string const& source = cs[i].second;
      if (!placed[i] && (source.empty() || source == cs[i].first || !keys.contains(source) ||
                         emitted.contains(source))) {
        pick = i;
      }
    }
    for (std::size_t i = 0; i < cs.size() && pick == cs.size(); ++i) {
      if (!placed[i]) pick = i;
    }
    placed[pick] = true;
    emitted.insert(cs[pick].first);
    out.push_back(cs[pick].first);
  }
  return out;
}

// Random sidechain graphs (chains, trees, cycles, self and unknown names) give the order of the
// literal scan.
TEST(ChannelOrder, RandomGraphsFollowTheScanOrder) {
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 200; ++round) {
    std::uint32_t const n = 1 + next(24);
    std::vector<std::pair<std::string, std::string>> cs;
    std::vector<std::string> specs;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string const key = "k" + std::to_string(i);
      std::uint32_t const kind = next(6);
      std::string source;
      if (kind >= 2) source = "k" + std::to_string(next(n));
      if (kind == 1) source = "nobody";
      cs.emplace_back(key, source);
      specs.push_back(source.empty() ? key : key + "=" + source);
    }
    SCOPED_TRACE(round);
    Compiler c;
    ParseResult const parsed = test::parseMembers(mixWith(specs));
    EXPECT_EQ(channelOrder(c, parsed), present(orderByScanning(cs)));
  }
}

TEST(ChannelOrder, RemovedChannelsFadeOutAfterTheDocumentChannels) {
  Compiler c;
  test::cacheMix(c.store(), mixWith({"a", "gone", "b", "never", "done"}), "m");
  auto state = [&](char const* key, bool done) {
    auto s = std::make_shared<ChannelState>();
    if (done) s->doneAtZero.store(s->life);
    c.store().channelStates[k2("m", key)] = s;
  };
  state("gone", false);
  state("done", true);  // the fade has finished
  ParseResult const parsed = test::parseMembers(mixWith({"b", "a"}));
  EXPECT_EQ(channelOrder(c, parsed), (Order{{"b", false}, {"a", false}, {"gone", true}}));
}

TEST(ChannelOrder, LeavingChannelsNeverDelayAndNeverNameSources) {
  Compiler c;
  // "old" (leaving) listens to "a"; "a" listens to "old", which is no document channel.
  test::cacheMix(c.store(), mixWith({"old=a", "a"}), "m");
  c.store().channelStates[k2("m", "old")] = std::make_shared<ChannelState>();
  ParseResult const parsed = test::parseMembers(mixWith({"a=old", "b"}));
  EXPECT_EQ(channelOrder(c, parsed), (Order{{"a", false}, {"b", false}, {"old", true}}));
}

TEST(ChannelOrder, LeavingMixListsItsCachedChannelsAsLeaving) {
  Compiler c;
  test::cacheMix(c.store(), mixWith({"a=b", "b"}), "m");
  ParseResult const parsed = test::parseMembers("");
  EXPECT_EQ(channelOrder(c, parsed), (Order{{"b", true}, {"a", true}}));
}

constexpr char const* kBusChains = R"({"id":"b1","strip":{"compressor":{"sidechain":"bus:b2"}}},
    {"id":"b2"},
    {"id":"b3","strip":{"compressor":{"sidechain":"bus:zz"}}},
    {"id":"b4","strip":{"compressor":{"sidechain":"bus:b4"}}},
    {"id":"b5","strip":{"compressor":{"sidechain":"voice"}}},
    {"id":"b6","strip":{"compressor":{"sidechain":"ghost"}}})";

TEST(BusSidechains, KeysAreSharedByNameAndUnknownNamesAreReported) {
  Compiler c;
  Plan& plan = c.compile(mixWith({"voice", "a=bus:b6"}, kBusChains));
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_EQ(mix.buses.size(), 6u);
  KeyState* b2 = c.store()
                     .keyStates
                     .at(std::string("m\x1f"
                                     "bus:b2"))
                     .get();
  EXPECT_EQ(mix.buses[0].keyIn, b2);
  EXPECT_EQ(mix.buses[1].keyOut, b2);
  EXPECT_EQ(mix.buses[0].keyOut, nullptr);
  EXPECT_EQ(mix.buses[1].keyIn, nullptr);
  EXPECT_EQ(mix.buses[2].keyIn, nullptr);  // unknown bus
  EXPECT_EQ(mix.buses[3].keyIn, nullptr);  // its own bus
  EXPECT_EQ(mix.buses[3].keyOut, nullptr);
  EXPECT_EQ(mix.buses[4].keyIn, c.store().keyStates.at(k2("m", "voice")).get());
  EXPECT_EQ(mix.buses[5].keyIn, nullptr);
  // A channel listening to bus b6 makes b6 write its key.
  EXPECT_EQ(mix.buses[5].keyOut, c.store().keyStates.at(k2("m", "bus:b6")).get());
  EXPECT_EQ(b2->buffer.size(), 256u);

  std::vector<Problem> const want = {
      {"mixes[m].buses[b3].strip.compressor.sidechain", ProblemCode::invalid,
       "No channel or bus bus:zz in this mix; the compressor listens to its own bus."},
      {"mixes[m].buses[b6].strip.compressor.sidechain", ProblemCode::invalid,
       "No channel or bus ghost in this mix; the compressor listens to its own bus."},
  };
  EXPECT_EQ(c.problems, want);
}

TEST(BusSidechains, KeyStateSurvivesRecompilesAndGrowsWithTheBlock) {
  std::string const doc =
      mixWith({"voice"}, R"({"id":"b","strip":{"compressor":{"sidechain":"voice"}}})");
  Compiler c;
  KeyState* first = test::mixOf(c.compile(doc), "m").buses[0].keyIn;
  KeyState* second = test::mixOf(c.compile(doc), "m").buses[0].keyIn;
  EXPECT_EQ(first, second);
  first->buffer.resize(10);  // shorter than a block: replaced
  KeyState* third = test::mixOf(c.compile(doc), "m").buses[0].keyIn;
  EXPECT_NE(third, first);
  EXPECT_EQ(third->buffer.size(), 256u);
}

TEST(BusSidechains, LeavingMixWiresNothingAndReportsNothing) {
  Compiler c;
  std::string const doc = mixWith({"voice"}, kBusChains);
  test::cacheMix(c.store(), doc, "m");
  Plan& plan = c.compile("");
  PlanMix const& mix = test::mixOf(plan, "m");
  ASSERT_TRUE(mix.leaving);
  for (PlanBus const& bus : mix.buses) {
    EXPECT_EQ(bus.keyIn, nullptr);
    EXPECT_EQ(bus.keyOut, nullptr);
  }
  EXPECT_TRUE(c.problems.empty());
}

}  // namespace
}  // namespace tarnel::audio

namespace tarnel::audio {
namespace {

// Deliberate deviation: such keys would collide with bus state and meter keys.
TEST(ChannelOrder, ChannelKeysShapedLikeBusNamesAreRefusedByTheParser) {
  test::Compiler c;
  ParseResult const parsed = test::parseMembers(
      R"("mixes":[{"id":"m","buses":[{"id":"fx","strip":{"compressor":{"sidechain":"bus:fx2"}}}],
          "channels":[{"key":"bus:fx2"},{"key":"ok"}]}])");
  ASSERT_EQ(parsed.state.mixes[0].channels.size(), 1u);
  EXPECT_EQ(parsed.state.mixes[0].channels[0].key, "ok");
  ASSERT_FALSE(parsed.problems.empty());
  EXPECT_EQ(parsed.problems[0].path, "mixes[m].channels[0]");
  // The bus sidechain does not resolve to the refused channel.
  PlanMix const& mix = test::mixOf(c.compileParsed(parsed), "m");
  EXPECT_EQ(mix.buses[0].keyIn, nullptr);
  ASSERT_EQ(c.problems.size(), 1u);
  EXPECT_EQ(c.problems[0].path, "mixes[m].buses[fx].strip.compressor.sidechain");
}

}  // namespace
}  // namespace tarnel::audio
