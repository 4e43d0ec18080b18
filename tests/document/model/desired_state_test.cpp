// Top level of the desired-state document: the object test, protocol, rev, at, engine settings,
// the id-list rule, sources and own processes.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::parseText;
using test::Problems;
using test::problemsOf;

TEST(DesiredState, NonObjectDocumentIsNotUsable) {
  for (const char* text : {"null", "5", "\"x\"", "[]", "true"}) {
    ParseResult r = parseText(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(r.state, DesiredState{}) << text;
    EXPECT_EQ(problemsOf(r), (Problems{{"", "The desired state is not an object."}})) << text;
  }
  // The absent value (a failed parse) is not an object either.
  ParseResult absent = parseDesired(json::Value());
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.problems.size(), 1u);
}

TEST(DesiredState, FreshDefaults) {
  DesiredState s;
  EXPECT_FALSE(s.ownProcesses.has_value());
  EXPECT_EQ(s.protocol, 1);
  EXPECT_EQ(s.rev, 0u);
  EXPECT_FALSE(s.at.has_value());
  EXPECT_EQ(s.engine.sampleRate, 48000);
  EXPECT_EQ(s.engine.blockFrames, 256);
  EXPECT_FALSE(s.engine.clockDevice.has_value());
  EXPECT_EQ(s.engine.profile, EngineSettings::balanced);
  EXPECT_FALSE(s.monitor.has_value());
  EXPECT_FALSE(s.cue.has_value());

  ParseResult r = parseText("{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, DesiredState{});
  EXPECT_EQ(
      problemsOf(r),
      (Problems{{"protocol", "The document names no protocol; this engine speaks protocol 1."}}));
}

TEST(DesiredState, Protocol) {
  const std::string none = "The document names no protocol; this engine speaks protocol 1.";
  struct Case {
    const char* text;
    std::string message;  // empty: no problem
  } cases[] = {
      {R"({"protocol":1})", ""},
      {R"({"protocol":1.0})", ""},
      {R"({"protocol":1,"protocol":2})", ""},
      {R"({"protocol":"1"})", none},
      {R"({"protocol":null})", none},
      {R"({"rev":1})", none},
      {R"({"protocol":2})", "Protocol 2 is not 1."},
      {R"({"protocol":2,"protocol":1})", "Protocol 2 is not 1."},
      {R"({"protocol":1.5})", "Protocol 1.5 is not 1."},
      {R"({"protocol":-1e300})", "Protocol -1e+300 is not 1."},
  };
  for (const Case& c : cases) {
    ParseResult r = parseText(c.text);
    EXPECT_TRUE(r.ok) << c.text;
    EXPECT_EQ(r.state.protocol, 1) << c.text;
    Problems expected;
    if (!c.message.empty()) expected.emplace_back("protocol", c.message);
    EXPECT_EQ(problemsOf(r), expected) << c.text;
  }
}

TEST(DesiredState, RevAndAt) {
  struct Case {
    const char* rev;
    std::uint64_t expected;
  } cases[] = {
      {"7.9", 7},
      {"-3", 0},
      {"-0.5", 0},
      {"\"7\"", 0},
      {"null", 0},
      {"0", 0},
      {"9007199254740993", 9007199254740993u},  // exact, not rounded through a double
      {"18446744073709551614", 18446744073709551614u},
      // The engine's "nothing applied yet" value and beyond: clamped below it.
      {"18446744073709551615", 18446744073709551614u},
      {"1e19", 10000000000000000000u},
      {"18446744073709551616", 18446744073709551614u},
      {"18446744073709549568.0", 18446744073709549568u},  // the largest double below 2^64
      {"1e20", 18446744073709551614u},
      {"1e300", 18446744073709551614u},
      {"-1e300", 0},
  };
  for (const Case& c : cases) {
    std::string members = std::string("\"rev\":") + c.rev;
    ParseResult r = parseMembers(members);
    EXPECT_EQ(r.state.rev, c.expected) << members;
    EXPECT_TRUE(r.problems.empty()) << members;
  }
  EXPECT_EQ(parseMembers("").state.rev, 0u);

  EXPECT_EQ(parseMembers(R"("at":-12.5)").state.at, std::optional<double>(-12.5));
  EXPECT_EQ(parseMembers(R"("at":1e15)").state.at, std::optional<double>(1e15));
  EXPECT_FALSE(parseMembers(R"("at":"5")").state.at.has_value());
}

TEST(DesiredState, EngineSettings) {
  struct Case {
    const char* engine;
    EngineSettings expected;
    Problems problems;
  } cases[] = {
      {R"(5)", {}, {}},
      {R"({})", {}, {}},
      {R"({"sampleRate":44100,"blockFrames":1024,"profile":"safe"})",
       {44100, 1024, std::nullopt, EngineSettings::safe},
       {}},
      {R"({"sampleRate":48000.7,"blockFrames":64.9,"profile":"low-latency"})",
       {48000, 64, std::nullopt, EngineSettings::lowLatency},
       {}},
      {R"({"sampleRate":"44100","blockFrames":"64"})", {}, {}},
      {R"({"sampleRate":22050})",
       {},
       {{"engine.sampleRate", "The sample rate is 44100, 48000 or 96000; using 48000."}}},
      {R"({"sampleRate":1e300,"blockFrames":-1e300})",
       {},
       {{"engine.sampleRate", "The sample rate is 44100, 48000 or 96000; using 48000."},
        {"engine.blockFrames", "The block is 64, 128, 256, 512 or 1024 frames; using 256."}}},
      {R"({"blockFrames":4294967552})",
       {},
       {{"engine.blockFrames", "The block is 64, 128, 256, 512 or 1024 frames; using 256."}}},
      {R"({"clock":{"device":"dev1"}})", {48000, 256, "dev1", EngineSettings::balanced}, {}},
      {R"({"clock":"internal"})", {}, {}},
      {R"({"clock":"Internal"})",
       {},
       {{"engine.clock", R"(The clock is "internal" or { device }; using internal.)"}}},
      {R"({"clock":{"device":""}})",
       {},
       {{"engine.clock", R"(The clock is "internal" or { device }; using internal.)"}}},
      {R"({"clock":null})",
       {},
       {{"engine.clock", R"(The clock is "internal" or { device }; using internal.)"}}},
      {R"({"clock":{}})",
       {},
       {{"engine.clock", R"(The clock is "internal" or { device }; using internal.)"}}},
      {R"({"profile":"fast"})",
       {},
       {{"engine.profile", "Unknown value; one of low-latency, balanced, safe. Using balanced."}}},
      {R"({"profile":2,"sampleRate":1,"clock":[]})",
       {},
       {{"engine.sampleRate", "The sample rate is 44100, 48000 or 96000; using 48000."},
        {"engine.clock", R"(The clock is "internal" or { device }; using internal.)"},
        {"engine.profile", "Unknown value; one of low-latency, balanced, safe. Using balanced."}}},
  };
  for (const Case& c : cases) {
    std::string members = std::string("\"engine\":") + c.engine;
    ParseResult r = parseMembers(members);
    EXPECT_EQ(r.state.engine, c.expected) << members;
    EXPECT_EQ(problemsOf(r), c.problems) << members;
  }
}

TEST(DesiredState, IdListRule) {
  ParseResult r = parseMembers(R"("sources":[
      {"id":"a","kind":{"type":"radio"}},
      {"id":"a","kind":{"type":"system"}},
      {"kind":{"type":"system"}},
      "s",
      {"id":"","kind":{"type":"system"}},
      {"id":"b","kind":{"type":"system"},"enabled":true},
      {"id":"b","kind":{"type":"system"}},
      {"id":"c\u001fd","kind":{"type":"system"}}])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"sources[a].kind", "Unknown source type; left out."},
                               {"sources[a]", "Duplicate id; the first one is kept."},
                               {"sources[2]", "Missing or invalid id."},
                               {"sources[3]", "Missing or invalid id."},
                               {"sources[4]", "Missing or invalid id."},
                               {"sources[b]", "Duplicate id; the first one is kept."},
                               {"sources[7]", "Missing or invalid id."},
                           }));
  ASSERT_EQ(r.state.sources.size(), 1u);
  EXPECT_EQ(r.state.sources[0].id, "b");
  EXPECT_TRUE(r.state.sources[0].enabled);

  // A 256-byte id is valid, a 257-byte one is not; each list has its own seen ids.
  std::string id256(256, 'x');
  std::string id257(257, 'x');
  ParseResult sizes =
      parseMembers(R"("sources":[{"id":")" + id256 + R"(","kind":{"type":"system"}},{"id":")" +
                   id257 + R"(","kind":{"type":"system"}}],)" + R"("players":[{"id":")" + id256 +
                   R"(","file":{"path":"f"}}])");
  EXPECT_EQ(problemsOf(sizes), (Problems{{"sources[1]", "Missing or invalid id."}}));
  EXPECT_EQ(sizes.state.sources.size(), 1u);
  EXPECT_EQ(sizes.state.players.size(), 1u);

  for (const char* list : {"sources", "players", "profiles", "mixes", "deviceOutputs"}) {
    std::string members = std::string("\"") + list + "\":{}";
    EXPECT_TRUE(parseMembers(members).problems.empty()) << members;
  }
}

// Every accepted rate and block size is kept; anything else (after truncation) is refused.
TEST(DesiredState, EngineRateAndBlockSets) {
  const std::string rateMessage = "The sample rate is 44100, 48000 or 96000; using 48000.";
  const std::string blockMessage = "The block is 64, 128, 256, 512 or 1024 frames; using 256.";
  struct Case {
    const char* value;
    std::int32_t rate;   // sampleRate read from value
    std::int32_t block;  // blockFrames read from value
    bool rateRefused;
    bool blockRefused;
  } cases[] = {
      {"44100", 44100, 256, false, true},
      {"48000", 48000, 256, false, true},
      {"96000", 96000, 256, false, true},
      {"96000.99", 96000, 256, false, true},
      {"64", 48000, 64, true, false},
      {"128", 48000, 128, true, false},
      {"256", 48000, 256, true, false},
      {"512", 48000, 512, true, false},
      {"1024", 48000, 1024, true, false},
      {"1024.5", 48000, 1024, true, false},
      {"63.9", 48000, 256, true, true},
      {"2048", 48000, 256, true, true},
      {"0", 48000, 256, true, true},
      {"-64", 48000, 256, true, true},
      {"-0.5", 48000, 256, true, true},
      {"4294967360", 48000, 256, true, true},
      {"18446744073709551615", 48000, 256, true, true},
  };
  for (const Case& c : cases) {
    std::string members =
        std::string(R"("engine":{"sampleRate":)") + c.value + R"(,"blockFrames":)" + c.value + "}";
    ParseResult r = parseMembers(members);
    EXPECT_EQ(r.state.engine.sampleRate, c.rate) << members;
    EXPECT_EQ(r.state.engine.blockFrames, c.block) << members;
    Problems expected;
    if (c.rateRefused) expected.emplace_back("engine.sampleRate", rateMessage);
    if (c.blockRefused) expected.emplace_back("engine.blockFrames", blockMessage);
    EXPECT_EQ(problemsOf(r), expected) << members;
  }
}

// The six top-level id lists share one rule, each with its own seen ids: a non-object, a
// missing, empty, too long or unit-separator id is reported by position, a repeat by id.
TEST(DesiredState, IdListRuleOnEveryList) {
  struct Case {
    const char* list;
    const char* body;  // members that make an element acceptable without problems
    const char* id;    // an acceptable id for this list
  } cases[] = {
      {"sources", R"("kind":{"type":"system"})", "a"},
      {"players", R"("file":{"path":"f"})", "a"},
      {"profiles", R"("layout":"mono")", "profile:a"},
      {"mixes", R"("layout":"mono")", "a"},
      {"deviceOutputs", R"("from":{"bus":"cue"})", "a"},
      {"streamOutputs", R"("from":{"bus":"cue"})", "a"},
  };
  const std::string long257(257, 'x');
  for (const Case& c : cases) {
    const std::string good = std::string(R"({"id":")") + c.id + R"(",)" + c.body + "}";
    std::string members =
        std::string("\"") + c.list + R"(":[)" + good + R"(,"x",)" + R"({"id":7,)" + c.body +
        R"(},{"id":"",)" + c.body + R"(},)" + R"({"id":")" + long257 + R"(",)" + c.body + R"(},)" +
        R"({"id":"a\u001fb",)" + c.body + R"(},)" + R"({)" + c.body + R"(},)" + good + "]";
    ParseResult r = parseMembers(members);
    const std::string l = c.list;
    EXPECT_EQ(problemsOf(r), (Problems{
                                 {l + "[1]", "Missing or invalid id."},
                                 {l + "[2]", "Missing or invalid id."},
                                 {l + "[3]", "Missing or invalid id."},
                                 {l + "[4]", "Missing or invalid id."},
                                 {l + "[5]", "Missing or invalid id."},
                                 {l + "[6]", "Missing or invalid id."},
                                 {l + "[" + c.id + "]", "Duplicate id; the first one is kept."},
                             }))
        << c.list;
    const DesiredState& s = r.state;
    const std::size_t kept = s.sources.size() + s.players.size() + s.profiles.size() +
                             s.mixes.size() + s.deviceOutputs.size() + s.streamOutputs.size();
    EXPECT_EQ(kept, 1u) << c.list;
  }
  // One id in every list at once: no list sees another's ids.
  ParseResult shared = parseMembers(
      R"("sources":[{"id":"profile:a","kind":{"type":"system"}}],)"
      R"("players":[{"id":"profile:a","file":{"path":"f"}}],"profiles":[{"id":"profile:a"}],)"
      R"("mixes":[{"id":"profile:a"}],"deviceOutputs":[{"id":"profile:a","from":{"bus":"cue"}}],)"
      R"("streamOutputs":[{"id":"profile:a","from":{"bus":"cue"}}])");
  EXPECT_TRUE(shared.problems.empty());
  EXPECT_EQ(shared.state.streamOutputs.size(), 1u);
}

// Problems follow the reading order of the top level, not the order of the members in the text.
TEST(DesiredState, ProblemOrderAcrossTheTopLevel) {
  ParseResult r = parseText(
      R"({"ownProcesses":{"pids":[0]},"cue":{"levelDb":99},"monitor":{"layout":"x"},)"
      R"("streamOutputs":[{"id":"s"}],"deviceOutputs":[{"id":"d"}],)"
      R"("mixes":[{"id":"m","layout":"x"}],"profiles":[{"id":"x"}],"players":[{"id":"p"}],)"
      R"("sources":[5],"engine":{"profile":"x","sampleRate":1},"at":"x","rev":"x","protocol":2})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(
      problemsOf(r),
      (Problems{
          {"protocol", "Protocol 2 is not 1."},
          {"engine.sampleRate", "The sample rate is 44100, 48000 or 96000; using 48000."},
          {"engine.profile", "Unknown value; one of low-latency, balanced, safe. Using balanced."},
          {"sources[0]", "Missing or invalid id."},
          {"players[p].file", "A player needs a path or a URL; left out."},
          {"profiles[x]", "A profile bus id starts with profile:."},
          {"mixes[m].layout", "Unknown channel layout; using stereo."},
          {"deviceOutputs[d].from", "Unknown mix; the output is silent."},
          {"streamOutputs[s].from", "Unknown mix; the output is silent."},
          {"monitor.layout", "Unknown channel layout; using stereo."},
          {"monitor", "Unknown mix; the output is silent."},
      }));
  EXPECT_EQ(r.state.cue, std::optional<CueOutput>(CueOutput{"", {}, 24}));
  EXPECT_EQ(r.state.ownProcesses, std::optional<OwnProcesses>(OwnProcesses{}));
}

TEST(DesiredState, SourceKinds) {
  ParseResult r = parseMembers(R"("sources":[
      {"id":"mic","enabled":true,"kind":{"type":"device","device":"usb-1","exclusive":true}},
      {"id":"dev","kind":{"type":"device","device":3,"exclusive":1}},
      {"id":"dev2","kind":{"type":"device","device":"","exclusive":false}},
      {"id":"sys","kind":{"type":"system"},"enabled":"yes"},
      {"id":"app","kind":{"type":"application","appKey":"com.example.player"}},
      {"id":"emb","kind":{"type":"embedded","stream":"cam1"}},
      {"id":"gen","kind":{"type":"generator"}},
      {"id":"pink","kind":{"type":"generator","wave":"pink","frequency":0,"levelDb":6}},
      {"id":"sine","kind":{"type":"generator","wave":3,"frequency":30000,"levelDb":-500}},
      {"id":"inner","kind":{"type":"system","enabled":true}},
      {"id":"nokind"},
      {"id":"arraykind","kind":["device"]},
      {"id":"typenum","kind":{"type":1}}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"sources[sine].kind.wave", "Unknown value; one of sine, pink. Using sine."},
                {"sources[nokind].kind", "Unknown source type; left out."},
                {"sources[arraykind].kind", "Unknown source type; left out."},
                {"sources[typenum].kind", "Unknown source type; left out."},
            }));
  const std::vector<Source> expected = {
      {"mic", true, DeviceSourceKind{"usb-1", true}},
      {"dev", false, DeviceSourceKind{"", false}},
      {"dev2", false, DeviceSourceKind{"", false}},
      {"sys", false, SystemSourceKind{}},
      {"app", false, ApplicationSourceKind{"com.example.player"}},
      {"emb", false, EmbeddedSourceKind{"cam1"}},
      {"gen", false, GeneratorSourceKind{false, 1000, -20}},
      {"pink", false, GeneratorSourceKind{true, 1, 0}},
      {"sine", false, GeneratorSourceKind{false, 24000, -120}},
      {"inner", false, SystemSourceKind{}},
  };
  EXPECT_EQ(r.state.sources, expected);
  EXPECT_EQ(r.state.sources[1].kind.index(), 0u);
  EXPECT_EQ(r.state.sources[7].kind.index(), 4u);
}

TEST(DesiredState, OwnProcesses) {
  EXPECT_FALSE(parseMembers("").state.ownProcesses.has_value());
  EXPECT_FALSE(parseMembers(R"("ownProcesses":[1])").state.ownProcesses.has_value());
  EXPECT_EQ(parseMembers(R"("ownProcesses":{})").state.ownProcesses, OwnProcesses{});

  ParseResult r = parseMembers(
      R"("ownProcesses":{"pids":[12,0,3.5,-4,2147483648,"9",77,2147483647,1e300,-1e300],)"
      R"("bundles":["a","",4,"com.example.app"]})");
  ASSERT_TRUE(r.state.ownProcesses.has_value());
  EXPECT_EQ(r.state.ownProcesses->pids, (std::vector<std::int32_t>{12, 77, 2147483647}));
  EXPECT_EQ(r.state.ownProcesses->bundles, (std::vector<std::string>{"a", "com.example.app"}));
  EXPECT_TRUE(r.problems.empty());

  ParseResult notArrays = parseMembers(R"("ownProcesses":{"pids":5,"bundles":"a"})");
  EXPECT_EQ(notArrays.state.ownProcesses, OwnProcesses{});
}

}  // namespace
}  // namespace tarnel::audio
