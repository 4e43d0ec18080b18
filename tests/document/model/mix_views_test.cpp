// A mix's views with the Program view placed first, its Program bus, talkbacks and cue.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::Problems;
using test::problemsOf;

// Source s1 and player p1, then mix m1 with scenes s1 and s2, aux bus b1, channels c1 and c2,
// and `members` (without braces).
ParseResult parseMix(const std::string& members) {
  // The comma after the channels is fixed, so `members` must hold at least one member or the JSON
  // is invalid. The fixture causes no problems by itself. The id s1 names both a source and a
  // scene: in an "open" list it means the scene, in a talkback's "source" the source.
  return parseMembers(R"("sources":[{"id":"s1","kind":{"type":"system"}}],)"
                      R"("players":[{"id":"p1","file":{"path":"f"}}],)"
                      R"("mixes":[{"id":"m1","scenes":[{"id":"s1"},{"id":"s2"}],)"
                      R"("buses":[{"id":"b1"}],)"
                      R"("channels":[{"key":"c1","source":{"ref":"s1"}},)"
                      R"({"key":"c2","source":{"ref":"s1"}}],)" +
                      members + "}]");
}

// Keeps the stored order, which is what the tests on placement compare.
std::vector<std::string> viewIds(const Mix& m) {
  std::vector<std::string> ids;
  for (const View& v : m.views) ids.push_back(v.id);
  return ids;
}

// Program is inserted when absent and moved to the front when it stands elsewhere; the other views
// keep their relative order. So preview, scene:a, program becomes program, preview, scene:a.
// Neither the move nor the insertion is reported, nor is a "views" value that is not a list.
TEST(Views, ProgramIsPlacedFirst) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* views;
    Ids expected;
  } cases[] = {
      {R"("views":[])", {"program"}},
      {R"("views":5)", {"program"}},
      {R"("views":[{"id":"preview"}])", {"program", "preview"}},
      {R"("views":[{"id":"preview"},{"id":"scene:a"},{"id":"program","open":["s1"]}])",
       {"program", "preview", "scene:a"}},
      {R"("views":[{"id":"design:x"},{"id":"program"},{"id":"preview"}])",
       {"program", "design:x", "preview"}},
      {R"("views":[{"id":"program"},{"id":"preview"}])", {"program", "preview"}},
  };
  for (const Case& c : cases) {
    ParseResult r = parseMix(c.views);
    ASSERT_EQ(r.state.mixes.size(), 1u) << c.views;
    EXPECT_EQ(viewIds(r.state.mixes[0]), c.expected) << c.views;
    EXPECT_TRUE(r.problems.empty()) << c.views;
  }
  // A moved Program view brings its open list along, whereas an inserted one starts with nothing
  // open and takes nothing from the views that were given.
  ParseResult moved =
      parseMix(R"("views":[{"id":"preview"},{"id":"scene:a"},{"id":"program","open":["s1"]}])");
  EXPECT_EQ(moved.state.mixes[0].views[0], (View{"program", {"s1"}}));
  ParseResult inserted = parseMix(R"("views":[{"id":"preview","open":["s2"]}])");
  EXPECT_EQ(inserted.state.mixes[0].views[0], (View{"program", {}}));
  EXPECT_EQ(inserted.state.mixes[0].views[1], (View{"preview", {"s2"}}));
}

// The prefixes need their colon and at least one character after it. The part after "scene:" is
// not checked against the scenes: scene:zz is accepted though the mix has no zz. The second
// "Program" is a duplicate of one already refused, so refused ids count as seen. For "layout" the
// bad open entry is not reported, since a refused view is not read further.
TEST(Views, IdForms) {
  const std::string form = "A view is program, preview, scene:<id> or design:<owner>.";
  ParseResult r = parseMix(
      R"("views":[{"id":"scene:"},{"id":"design:"},{"id":"Program"},{"id":"scene:zz"},)"
      R"({"id":"design:ann"},{"id":"Program"},{"id":"layout","open":[3]},{"id":"scene:zz"},{},)"
      R"({"id":"scenery"},{"id":"designer"},{"id":"previews"}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].views[scene:]", form},
                {"mixes[m1].views[design:]", form},
                {"mixes[m1].views[Program]", form},
                {"mixes[m1].views[Program]", "Duplicate id; the first one is kept."},
                {"mixes[m1].views[layout]", form},
                {"mixes[m1].views[scene:zz]", "Duplicate id; the first one is kept."},
                {"mixes[m1].views[8]", "Missing or invalid id."},
                {"mixes[m1].views[scenery]", form},
                {"mixes[m1].views[designer]", form},
                {"mixes[m1].views[previews]", form},
            }));
  EXPECT_EQ(viewIds(r.state.mixes[0]),
            (std::vector<std::string>{"program", "scene:zz", "design:ann"}));
}

// The list is checked in two passes: first for entries that are no ids, then for names of scenes
// that do not exist. Hence the 5 at index 3 is reported before "nope", which precedes it in the
// input. A repeated scene is dropped without a problem.
TEST(Views, OpenLists) {
  ParseResult r = parseMix(R"("views":[{"id":"preview","open":["s1","s1","nope",5,"s2","x"]}])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"mixes[m1].views[preview].open[3]", "Not an id."},
                               {"mixes[m1].views[preview].open", "Unknown scene nope; left out."},
                               {"mixes[m1].views[preview].open", "Unknown scene x; left out."},
                           }));
  // Index 1, because the inserted Program view takes index 0.
  EXPECT_EQ(r.state.mixes[0].views[1].open, (std::vector<std::string>{"s1", "s2"}));
}

// Program's routing goes down to -8, so -9 becomes -8; "x" becomes 0, and the row that is just a
// number becomes an empty row, which keeps the row count. The fader is cut from 30 to 24, the
// delay from 20000 to 10000 and the pan from -2 to -1.
TEST(ProgramBus, Members) {
  ParseResult r =
      parseMix(R"("program":{"gainDb":-3,"muted":true,"routing":[[-9,2,"x"],5],"faderDb":30,)"
               R"("delayMs":20000,"pan":-2,"strip":{"limiter":{},"eq":[{"type":"x"}]}})");
  EXPECT_EQ(problemsOf(r),
            (Problems{{"mixes[m1].program.strip.eq",
                       "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak."}}));
  const ProgramSettings& p = r.state.mixes[0].program;
  EXPECT_EQ(p.gainDb, -3);
  EXPECT_TRUE(p.muted);
  EXPECT_EQ(p.routing, (RoutingMatrix{{-8, 2, 0}, {}}));
  EXPECT_EQ(p.faderDb, 24);
  EXPECT_EQ(p.delayMs, 10000);
  EXPECT_EQ(p.pan, -1);
  // An empty limiter object is enough to switch the limiter on, with its ceiling at the default of
  // -1.
  ASSERT_TRUE(p.strip.limiter.has_value());
  EXPECT_EQ(p.strip.limiter->ceilingDb, -1);

  // The opposite limits. `clamped` sets just three members: the delay of -1 and the "muted" that
  // is not a boolean must end at the defaults, and comparing the whole struct checks those too.
  ParseResult other =
      parseMix(R"("program":{"gainDb":30,"pan":2,"delayMs":-1,"faderDb":-200,"muted":1})");
  ProgramSettings clamped;
  clamped.gainDb = 24;
  clamped.pan = 1;
  clamped.faderDb = -120;
  EXPECT_EQ(other.state.mixes[0].program, clamped);

  // An empty object and values of the wrong type give the same silent defaults.
  for (const char* program : {R"("program":{})", R"("program":[1])", R"("program":"x")"}) {
    ParseResult d = parseMix(program);
    EXPECT_EQ(d.state.mixes[0].program, ProgramSettings{}) << program;
    EXPECT_TRUE(d.problems.empty()) << program;
  }
  // A channel's routing keeps the minimum 0.
  ParseResult ch = parseMembers(
      R"("mixes":[{"id":"m","channels":[{"key":"c","source":{"ref":"x"},"routing":[[-9]]}]}])");
  // The same -9 gave -8 on the Program bus above. The channel's source is unknown, but the channel
  // is kept, so its routing can still be checked.
  EXPECT_EQ(ch.state.mixes[0].channels[0].routing, (RoutingMatrix{{0}}));
}

// Targets may be aux buses of the mix only. Program has a message of its own, while cue and
// profile:x count as unknown buses. The entry that is no id comes first among the problems because
// the names are checked in a later pass. A player cannot be a talkback source, so p1 is reported
// for t4.
TEST(Talkbacks, SourceTargetsAndDim) {
  ParseResult r =
      parseMix(R"("talkbacks":[{"id":"t1","source":"s1","routing":[[2,-1]],"gainDb":30,)"
               R"("targets":["program","b1","cue","b1",7,"profile:x","zz"],"dimDb":5},)"
               R"({"id":"t2"},{"id":"t3","source":5,"dimDb":-500},{"id":"t4","source":"p1"},)"
               R"({"id":"t1"},{"source":"s1"}])");
  const std::string t1 = "mixes[m1].talkbacks[t1]";
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {t1 + ".targets[4]", "Not an id."},
                {t1 + ".targets", "Talkback never reaches Program; left out."},
                {t1 + ".targets", "Unknown bus cue; left out."},
                {t1 + ".targets", "Unknown bus profile:x; left out."},
                {t1 + ".targets", "Unknown bus zz; left out."},
                {"mixes[m1].talkbacks[t2].source", "Unknown source; the talkback is silent."},
                {"mixes[m1].talkbacks[t3].source", "Unknown source; the talkback is silent."},
                {"mixes[m1].talkbacks[t4].source", "Unknown source; the talkback is silent."},
                {"mixes[m1].talkbacks[t1]", "Duplicate id; the first one is kept."},
                {"mixes[m1].talkbacks[5]", "Missing or invalid id."},
            }));
  // The fields are id, source, routing, gain, targets and dim. t1's gain is cut from 30 to 24 and
  // its dim from 5 to 0; a missing dim gives -12 and -500 becomes -120. An unknown source name
  // stays as written, as in t4, but a number leaves the source empty. Talkbacks with a bad source
  // remain in the list.
  const std::vector<Talkback> expected = {
      {"t1", "s1", {{2, 0}}, 24, {"b1"}, 0},
      {"t2", "", {}, 0, {}, -12},
      {"t3", "", {}, 0, {}, -120},
      {"t4", "p1", {}, 0, {}, -12},
  };
  EXPECT_EQ(r.state.mixes[0].talkbacks, expected);
}

// Without a valid mode the cue is pfl, and just an unknown mode string is reported; a "cue" that
// is not an object passes silently. Keys follow the two passes of the open lists: bad entries
// first, then unknown channels, with repeats dropped and order kept. The key with U+001F is
// refused as an id although c1 and c2 both exist.
TEST(Cue, ModeAndKeys) {
  struct Case {
    const char* cue;
    bool afl;
    std::vector<std::string> keys;
    Problems problems;
  } cases[] = {
      {R"("cue":{"mode":"afl"})", true, {}, {}},
      {R"("cue":true)", false, {}, {}},
      {R"("cue":[])", false, {}, {}},
      {R"("cue":{})", false, {}, {}},
      {R"("cue":{"mode":"solo"})",
       false,
       {},
       {{"mixes[m1].cue.mode", "Unknown value; one of pfl, afl. Using pfl."}}},
      {R"("cue":{"keys":["c1\u001fc2"]})", false, {}, {{"mixes[m1].cue.keys[0]", "Not an id."}}},
      {R"("cue":{"mode":"pfl","keys":["c2","zz","c2",1,"c1"]})",
       false,
       {"c2", "c1"},
       {{"mixes[m1].cue.keys[3]", "Not an id."},
        {"mixes[m1].cue.keys", "Unknown channel zz; left out."}}},
  };
  for (const Case& c : cases) {
    ParseResult r = parseMix(c.cue);
    EXPECT_EQ(r.state.mixes[0].cueAfl, c.afl) << c.cue;
    EXPECT_EQ(r.state.mixes[0].cueKeys, c.keys) << c.cue;
    EXPECT_EQ(problemsOf(r), c.problems) << c.cue;
  }
}

// Steps of one mix: layout, scenes, buses, channels, minus, views, program, talkbacks, cue.
TEST(Mix, ProblemOrderAcrossTheSteps) {
  // Each step gets exactly one problem, and the members stand in the reverse of the order
  // expected, with the mix's id last. The paths still start with mixes[m], so the id has to be
  // found before anything else is reported. The minus list sits inside its bus but is reported
  // after the channels, as it needs their keys.
  ParseResult r = parseMembers(
      R"("mixes":[{"cue":{"mode":"x"},"talkbacks":[{"id":"t"}],"program":{"strip":{"eq":[{"type":"x"}]}},)"
      R"("views":[{"id":"v"}],"channels":[{"key":"c","source":{"ref":"s"}}],)"
      R"("buses":[{"id":"b","minus":["q"]}],"scenes":[1],"layout":"x","id":"m"}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m].layout", "Unknown channel layout; using stereo."},
                {"mixes[m].scenes[0]", "Missing or invalid id."},
                {"mixes[m].channels[c].source", "Unknown source; the channel is silent."},
                {"mixes[m].buses[b].minus", "Unknown channel q; left out."},
                {"mixes[m].views[v]", "A view is program, preview, scene:<id> or design:<owner>."},
                {"mixes[m].program.strip.eq",
                 "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak."},
                {"mixes[m].talkbacks[t].source", "Unknown source; the talkback is silent."},
                {"mixes[m].cue.mode", "Unknown value; one of pfl, afl. Using pfl."},
            }));
}

}  // namespace
}  // namespace tarnel::audio
