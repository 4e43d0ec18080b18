// Strip settings, read through a channel of a mix.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::Problems;
using test::problemsOf;

// Problem paths name the mix by its id and the channel by its key, so this prefix has to match the
// "m" and "c" in the document that parseStripText builds.
constexpr const char* kStripPath = "mixes[m].channels[c].strip";

// Parses `strip` as the strip of channel c of mix m and returns it with its problems.
Strip parseStripText(const std::string& strip, Problems* problems = nullptr) {
  // The text goes in as raw JSON, so a test can also pass something that is no object. The rest of
  // the document, with the source that the channel refers to, has to be free of problems itself,
  // or each test would see problems that its strip did not cause.
  ParseResult r = parseMembers(R"("sources":[{"id":"s","kind":{"type":"system"}}],)"
                               R"("mixes":[{"id":"m","channels":[{"key":"c","source":{"ref":"s"},)"
                               R"("strip":)" +
                               strip + "}]}]");
  // Without a list to fill, the parse must report nothing. Each such call below therefore also
  // proves that its clamping or dropping is silent, and a test that expects problems has to pass
  // the pointer.
  if (problems) {
    *problems = problemsOf(r);
  } else {
    EXPECT_TRUE(r.problems.empty()) << strip;
  }
  // at() throws if the mix or the channel was dropped, where operator[] would read past the end.
  // The strip is returned by value because r ends here.
  return r.state.mixes.at(0).channels.at(0).strip;
}

TEST(Strip, NotAnObjectIsTheDefault) {
  for (const char* s : {"[1]", "5", "null", "{}"}) EXPECT_EQ(parseStripText(s), Strip{}) << s;
}

// trimDb is held to -120 to 24, and a string leaves the default 0. In invert, an element that is
// not true becomes false and keeps its place, so the later flags do not shift. A bare true in
// place of the list gives an empty list.
TEST(Strip, TrimAndInvert) {
  EXPECT_EQ(parseStripText(R"({"trimDb":30})").trimDb, 24);
  EXPECT_EQ(parseStripText(R"({"trimDb":-300})").trimDb, -120);
  EXPECT_EQ(parseStripText(R"({"trimDb":"6"})").trimDb, 0);
  EXPECT_EQ(parseStripText(R"({"invert":[true,1,"x",true]})").invert,
            (std::vector<bool>{true, false, false, true}));
  // Seventy flags go in and the first 64 stay; the surplus is cut without a problem.
  std::string seventy = "[";
  for (int i = 0; i < 70; ++i) seventy += i ? ",true" : "true";
  seventy += "]";
  EXPECT_EQ(parseStripText(R"({"invert":)" + seventy + "}").invert, std::vector<bool>(64, true));
  EXPECT_TRUE(parseStripText(R"({"invert":true})").invert.empty());
}

// An empty object switches the gate on with its defaults, while true, not being an object, leaves
// it off. GateSettings lists threshold, range, attack, hold, release, which is not the order of
// the JSON below. The two extreme cases hit both ends of each range: threshold and range -120 to
// 0, attack 0 to 1000, hold 0 to 5000, release 0 to 10000.
TEST(Strip, GateAndFilters) {
  EXPECT_EQ(parseStripText(R"({"gate":{}})").gate,
            std::optional<GateSettings>(GateSettings{-50, -80, 1, 50, 150}));
  EXPECT_FALSE(parseStripText(R"({"gate":true})").gate.has_value());
  EXPECT_EQ(
      parseStripText(
          R"({"gate":{"attackMs":-5,"releaseMs":20000,"thresholdDb":5,"rangeDb":-200,"holdMs":9000}})")
          .gate,
      std::optional<GateSettings>(GateSettings{0, -120, 0, 5000, 10000}));
  EXPECT_EQ(
      parseStripText(
          R"({"gate":{"attackMs":2000,"releaseMs":-1,"thresholdDb":-200,"rangeDb":5,"holdMs":-1}})")
          .gate,
      std::optional<GateSettings>(GateSettings{-120, 0, 1000, 0, 0}));

  // The two filters share the lower limit 10 but not the upper one: 30000 becomes 20000 for the
  // highpass and 24000 for the lowpass. A value that is no number leaves the filter off instead of
  // giving it a default.
  struct Case {
    const char* strip;
    std::optional<double> highpass;
    std::optional<double> lowpass;
  } cases[] = {
      {R"({"highpassHz":5})", 10.0, std::nullopt},
      {R"({"highpassHz":"80"})", std::nullopt, std::nullopt},
      {R"({"highpassHz":null,"lowpassHz":false})", std::nullopt, std::nullopt},
      {R"({"highpassHz":30000,"lowpassHz":30000})", 20000.0, 24000.0},
      {R"({"highpassHz":80,"lowpassHz":1})", 80.0, 10.0},
  };
  for (const Case& c : cases) {
    Strip s = parseStripText(c.strip);
    EXPECT_EQ(s.highpassHz, c.highpass) << c.strip;
    EXPECT_EQ(s.lowpassHz, c.lowpass) << c.strip;
  }
}

// Seven entries give six bands and two problems. The 5 vanishes without a problem, while "bell"
// and "Peak" are reported and still kept as peak bands, since type names are compared with their
// case.
TEST(Strip, EqBands) {
  const std::string badType = "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak.";
  Problems problems;
  Strip s = parseStripText(
      R"({"eq":[{},{"type":"lowshelf","frequency":5,"gainDb":-60,"q":0},5,)"
      R"({"type":"highshelf","frequency":30000,"gainDb":60,"q":50},{"type":"notch"},)"
      R"({"type":"bell"},{"type":"Peak"}]})",
      &problems);
  // Both problems have the same path, because it names the list and not the position within it.
  EXPECT_EQ(problems, (Problems{{std::string(kStripPath) + ".eq", badType},
                                {std::string(kStripPath) + ".eq", badType}}));
  // The second and fourth rows show the limits: frequency 10 to 24000, gain -48 to 48, q 0.05 to
  // 40.
  EXPECT_EQ(s.eq, (std::vector<EqBand>{
                      {EqBand::peak, 1000, 0, 0.707},
                      {EqBand::lowShelf, 10, -48, 0.05},
                      {EqBand::highShelf, 24000, 48, 40},
                      {EqBand::notch, 1000, 0, 0.707},
                      {EqBand::peak, 1000, 0, 0.707},
                      {EqBand::peak, 1000, 0, 0.707},
                  }));

  // At most 32 bands; a non-object is skipped without counting and later bands report nothing.
  std::string forty = "[5";
  // The list holds one non-object, 32 good bands and then 8 of an unknown type. If the 5 counted,
  // just 31 bands would remain; if the last 8 were still read, their problems would fail the check
  // inside parseStripText.
  for (int i = 0; i < 40; ++i) forty += i < 32 ? R"(,{"gainDb":1})" : R"(,{"type":"bell"})";
  forty += "]";
  Strip many = parseStripText(R"({"eq":)" + forty + "}");
  EXPECT_EQ(many.eq.size(), 32u);
}

TEST(Strip, Dynamics) {
  EXPECT_EQ(parseStripText(R"({"compressor":{}})").compressor,
            std::optional<CompressorSettings>(CompressorSettings{-18, 3, 6, 10, 120, 0, {}}));
  // The fields are threshold, ratio, knee, attack, release, makeup and sidechain. Here and in the
  // next case each number is pushed past one end of its range, for example ratio 0.5 to 1 and 200
  // to 100. An empty sidechain counts as none.
  Strip c = parseStripText(
      R"({"compressor":{"ratio":0.5,"sidechain":"","thresholdDb":9,"kneeDb":50,"attackMs":2000,)"
      R"("releaseMs":-1,"makeupDb":-30}})");
  EXPECT_EQ(c.compressor,
            std::optional<CompressorSettings>(CompressorSettings{0, 1, 48, 1000, 0, -24, {}}));
  EXPECT_EQ(
      parseStripText(R"({"compressor":{"ratio":200,"thresholdDb":-200,"kneeDb":-1,"attackMs":-1,)"
                     R"("releaseMs":20000,"makeupDb":60}})")
          .compressor,
      std::optional<CompressorSettings>(CompressorSettings{-120, 100, 0, 0, 10000, 48, {}}));
  EXPECT_EQ(parseStripText(R"({"compressor":{"sidechain":"mic"}})").compressor->sidechain,
            std::optional<std::string>("mic"));
  // A sidechain name that is too long or holds a control character is dropped alone; the
  // compressor stays on. The arrow on the optional relies on that.
  std::string long257(257, 's');
  EXPECT_FALSE(parseStripText(R"({"compressor":{"sidechain":")" + long257 + R"("}})")
                   .compressor->sidechain.has_value());
  EXPECT_FALSE(parseStripText(R"({"compressor":{"sidechain":"a\u001fb"}})")
                   .compressor->sidechain.has_value());
  EXPECT_FALSE(parseStripText(R"({"compressor":1})").compressor.has_value());

  // The de-esser frequency is held to 1000 to 20000 and its threshold to at most 0; the limiter
  // ceiling lies between -60 and 0.
  EXPECT_EQ(parseStripText(R"({"deesser":{"frequency":500}})").deesser,
            std::optional<DeesserSettings>(DeesserSettings{1000, -30}));
  EXPECT_EQ(parseStripText(R"({"deesser":{"frequency":1e5,"thresholdDb":1}})").deesser,
            std::optional<DeesserSettings>(DeesserSettings{20000, 0}));
  EXPECT_EQ(parseStripText(R"({"limiter":{}})").limiter,
            std::optional<LimiterSettings>(LimiterSettings{-1}));
  EXPECT_EQ(parseStripText(R"({"limiter":{"ceilingDb":3}})").limiter,
            std::optional<LimiterSettings>(LimiterSettings{0}));
  EXPECT_EQ(parseStripText(R"({"limiter":{"ceilingDb":-100}})").limiter,
            std::optional<LimiterSettings>(LimiterSettings{-60}));
  EXPECT_FALSE(parseStripText(R"({"limiter":[],"deesser":"on"})").limiter.has_value());
}

// A slot needs a usable id: of the nine entries, those with a missing, empty, numeric or
// control-character id and the bare 3 are dropped. Equal ids are both kept, in order. The other
// members never cost a slot: a wrong type gives an empty path or state, or no bypass.
TEST(Strip, Plugins) {
  Strip s = parseStripText(
      R"({"plugins":[{"id":"p1"},{"path":"x"},3,{"id":"p1","bypass":true,"path":"/p","state":"abc"},)"
      R"({"id":"p2","bypass":1,"path":4,"state":{}},{"id":"p3","bypass":false},)"
      R"({"id":""},{"id":"a\u001fb"},{"id":5}]})");
  EXPECT_EQ(s.plugins, (std::vector<PluginSlot>{{"p1", "", false, ""},
                                                {"p1", "/p", true, "abc"},
                                                {"p2", "", false, ""},
                                                {"p3", "", false, ""}}));
  // Here the overlong text costs the whole slot, since the id is the one member a slot cannot do
  // without.
  std::string long257(257, 'p');
  EXPECT_TRUE(parseStripText(R"({"plugins":[{"id":")" + long257 + R"("}]})").plugins.empty());
}

}  // namespace
}  // namespace tarnel::audio
