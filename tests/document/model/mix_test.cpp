// A mix's layout, scenes, aux buses, channels, sends and minus lists.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::Problems;
using test::problemsOf;

// Document sources s1, player p1 and profile bus profile:tv, then one mix m1 with `mix` as
// its members (without braces).
ParseResult parseMix(const std::string& mix) {
  // The comma before `mix` is added only when there is something to follow it, so that an empty
  // argument still gives valid JSON: `{"id":"m1"}`. Callers therefore pass their members without a
  // leading comma. The source, player and profile exist so that a channel's three kinds of
  // reference each have one id that resolves.
  return parseMembers(R"("sources":[{"id":"s1","kind":{"type":"system"}}],)"
                      R"("players":[{"id":"p1","file":{"path":"f"}}],)"
                      R"("profiles":[{"id":"profile:tv"}],)"
                      R"("mixes":[{"id":"m1")" +
                      (mix.empty() ? "" : "," + mix) + "}]");
}

// Returns a reference into `r`, so the caller must keep the ParseResult in a named variable for as
// long as it uses the mix; passing a temporary would leave the reference dangling.
const Mix& onlyMix(const ParseResult& r) {
  static const Mix none;
  // A wrong count is recorded as a failure, but the test goes on with an empty static mix. This
  // avoids indexing an empty vector, and the static lifetime keeps the returned reference valid.
  if (r.state.mixes.size() != 1) {
    ADD_FAILURE() << r.state.mixes.size() << " mixes";
    return none;
  }
  return r.state.mixes[0];
}

// Compares the whole Mix, so a changed default in any member that takes part in the comparison
// shows up here. The one thing that differs from a default Mix besides the id is the Program view,
// which is present although the input names no views.
TEST(Mix, EmptyMix) {
  ParseResult r = parseMix("");
  EXPECT_TRUE(r.problems.empty());
  Mix expected;
  expected.id = "m1";
  expected.views = {View{"program", {}}};
  EXPECT_EQ(onlyMix(r), expected);
}

// A bus without a layout takes that of its mix: b1 ends as 5.1, while b2 keeps its own mono. The
// word "source" is not accepted for a bus, so b3 falls back to the mix's layout too, and the
// message names that fallback.
TEST(Mix, LayoutAndBusLayoutDefault) {
  ParseResult r = parseMix(R"("layout":"5.1","buses":[{"id":"b1"},{"id":"b2","layout":"mono"},)"
                           R"({"id":"b3","layout":"source"}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{{"mixes[m1].buses[b3].layout", "Unknown channel layout; using 5.1."}}));
  const Mix& m = onlyMix(r);
  EXPECT_EQ(m.layout, (Layout{Layout::surround51, 0}));
  // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
  // end if a bus were absent.
  ASSERT_EQ(m.buses.size(), 3u);
  EXPECT_EQ(m.buses[0].layout, m.layout);
  EXPECT_EQ(m.buses[1].layout, (Layout{Layout::mono, 0}));
  EXPECT_EQ(m.buses[2].layout, m.layout);

  // On the mix itself "source" is refused as well, but there is no outer layout to inherit, so the
  // fallback is stereo. A channel does accept "source", as ChannelMembers shows.
  ParseResult bad = parseMix(R"("layout":"source")");
  EXPECT_EQ(problemsOf(bad),
            (Problems{{"mixes[m1].layout", "Unknown channel layout; using stereo."}}));
}

// Out-of-range numbers are clamped without a problem: a gain of 1e308 becomes 24, a fade of -1
// becomes 0 and one of 1e6 becomes 60000. Problems arise only from ids here. An element with a
// usable id is named by it in the path, one without by its index in the input, which is why the
// last two are [3] and [4].
TEST(Mix, Scenes) {
  ParseResult r = parseMix(
      R"("scenes":[{"id":"a","gainDb":1e308,"muted":true,"fadeMs":-1},{"id":"b","fadeMs":1e6},)"
      R"({"id":"a"},{"gainDb":1},"x"])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"mixes[m1].scenes[a]", "Duplicate id; the first one is kept."},
                               {"mixes[m1].scenes[3]", "Missing or invalid id."},
                               {"mixes[m1].scenes[4]", "Missing or invalid id."},
                           }));
  EXPECT_EQ(onlyMix(r).scenes, (std::vector<Scene>{{"a", 24, true, 0}, {"b", 0, false, 60000}}));
  // A value of the wrong type in place of the list counts as no list and is not reported.
  EXPECT_TRUE(parseMix(R"("scenes":{})").problems.empty());
}

// The second "cue" is reported as a duplicate although the first was refused, so a reserved id
// still counts as seen. "profile" without the colon is an ordinary id. An empty name is kept as
// given, whereas a missing name or one that is not a string is replaced by the id.
TEST(Mix, Buses) {
  ParseResult r = parseMix(
      R"("buses":[{"id":"cue"},{"id":"cue"},{"id":"program"},{"id":"profile:a"},{"id":"profile"},)"
      R"({"id":"n1","name":""},{"id":"n2","name":7,"mode":"mixMinus","gainDb":-500,"muted":true},)"
      R"({"id":"n3","mode":"minus","strip":{"eq":[{"type":1}]}}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].buses[cue]", "This bus id is reserved."},
                {"mixes[m1].buses[cue]", "Duplicate id; the first one is kept."},
                {"mixes[m1].buses[program]", "This bus id is reserved."},
                {"mixes[m1].buses[profile:a]", "This bus id is reserved."},
                {"mixes[m1].buses[n3].mode", "Unknown value; one of sends, mixMinus. Using sends."},
                {"mixes[m1].buses[n3].strip.eq",
                 "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak."},
            }));
  // Of the eight elements four are kept, in input order: profile, n1, n2 and n3. The indexes below
  // count these, not the input elements.
  const Mix& m = onlyMix(r);
  ASSERT_EQ(m.buses.size(), 4u);
  EXPECT_EQ(m.buses[0].id, "profile");
  EXPECT_EQ(m.buses[0].name, "profile");
  EXPECT_EQ(m.buses[1].name, "");
  EXPECT_EQ(m.buses[2].name, "n2");
  EXPECT_EQ(m.buses[2].mode, BusMode::mixMinus);
  // The gain of -500 is clamped to the lower limit of -120, with no entry among the problems.
  EXPECT_EQ(m.buses[2].gainDb, -120);
  EXPECT_TRUE(m.buses[2].muted);
  EXPECT_FALSE(m.buses[1].muted);
  EXPECT_EQ(m.buses[3].mode, BusMode::sends);
  // An equalizer band with an unknown type stays in the list as a peak band instead of being
  // dropped.
  EXPECT_EQ(m.buses[3].strip.eq.size(), 1u);
}

// A key fails when it is empty, 257 characters long, absent, starts with "bus:" or holds the
// control character U+001F. "busy" shows that the letters alone are fine and the colon matters.
// The second "k" has no source, yet yields just the duplicate message, so a refused element is not
// examined further.
TEST(Mix, ChannelKeys) {
  std::string long257(257, 'k');
  ParseResult r = parseMix(R"("channels":[{"key":"k","source":{"ref":"s1"}},{"key":"k"},)"
                           R"({"key":""},{"key":")" +
                           long257 +
                           R"("},{"id":"x"},{"key":"bus:b1"},{"key":"a\u001fb"},)"
                           R"({"key":"busy","source":{"ref":"s1"}}])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"mixes[m1].channels[k]", "Duplicate key; the first one is kept."},
                               {"mixes[m1].channels[2]", "Missing or invalid key."},
                               {"mixes[m1].channels[3]", "Missing or invalid key."},
                               {"mixes[m1].channels[4]", "Missing or invalid key."},
                               {"mixes[m1].channels[5]", "Missing or invalid key."},
                               {"mixes[m1].channels[6]", "Missing or invalid key."},
                           }));
  const Mix& m = onlyMix(r);
  ASSERT_EQ(m.channels.size(), 2u);
  EXPECT_EQ(m.channels[0].key, "k");
  EXPECT_EQ(m.channels[1].key, "busy");
}

// The members are tried in the order ref, player, profile, and the first that is a string wins.
// With `{"ref":7,"player":"p1"}` the number is passed over and the player is used. An empty string
// is still a string, so `{"ref":""}` is an unknown source and not a missing one.
TEST(Mix, ChannelSources) {
  const std::string none =
      "A channel needs a source (ref, player or profile); the channel is silent.";
  // `kind` and `id` are what the channel must hold afterwards, even when the source is unknown:
  // the id as written is kept, so "p1" given as a ref stays there although p1 is a player.
  struct Case {
    const char* source;
    SourceRefKind kind;
    const char* id;
    std::string message;  // empty: no problem
  } cases[] = {
      {R"({"ref":"s1"})", SourceRefKind::ref, "s1", ""},
      {R"({"ref":"s1","player":"p1"})", SourceRefKind::ref, "s1", ""},
      {R"({"ref":7,"player":"p1"})", SourceRefKind::player, "p1", ""},
      {R"({"profile":"profile:tv"})", SourceRefKind::profile, "profile:tv", ""},
      {R"({"ref":"p1"})", SourceRefKind::ref, "p1", "Unknown source; the channel is silent."},
      {R"({"player":"s1"})", SourceRefKind::player, "s1", "Unknown player; the channel is silent."},
      {R"({"profile":"profile:radio"})", SourceRefKind::profile, "profile:radio",
       "Unknown profile; the channel is silent."},
      {R"({"ref":""})", SourceRefKind::ref, "", "Unknown source; the channel is silent."},
      {R"("s1")", SourceRefKind::ref, "", none},
      {R"({})", SourceRefKind::ref, "", none},
      {R"({"ref":1,"player":null,"profile":[]})", SourceRefKind::ref, "", none},
  };
  // The case's source text is streamed into each check, since a failure in a loop would otherwise
  // not tell which row it came from.
  for (const Case& c : cases) {
    ParseResult r = parseMix(std::string(R"("channels":[{"key":"c","muted":false,"source":)") +
                             c.source + "}]");
    Problems expected;
    if (!c.message.empty()) expected.emplace_back("mixes[m1].channels[c].source", c.message);
    EXPECT_EQ(problemsOf(r), expected) << c.source;
    const Mix& m = onlyMix(r);
    // A bad source never removes the channel in these rows; it stays in the mix and the problem
    // alone says that it is silent.
    ASSERT_EQ(m.channels.size(), 1u) << c.source;
    EXPECT_EQ(m.channels[0].sourceKind, c.kind) << c.source;
    EXPECT_EQ(m.channels[0].source, c.id) << c.source;
  }
  // No "source" at all.
  EXPECT_EQ(problemsOf(parseMix(R"("channels":[{"key":"c"}])")),
            (Problems{{"mixes[m1].channels[c].source", none}}));
}

// One channel for each group of inputs, so that a clamped, mistyped or missing member can be
// checked beside good ones. Just an unknown scene and an unknown layout are reported; numbers out
// of range and values of the wrong type are corrected silently.
TEST(Mix, ChannelMembers) {
  ParseResult r = parseMix(
      R"("scenes":[{"id":"a"}],"channels":[)"
      R"({"key":"c0","scene":"a","source":{"ref":"s1"}},)"
      R"({"key":"c1","scene":"zz","source":{"ref":"s1"},"muted":false,"pan":2,)"
      R"("layout":"source","gainDb":"3","delayMs":20000,"routing":[[-9,2],[1,"x"]]},)"
      R"({"key":"c2","scene":3,"source":{"ref":"s1"},"muted":true,"pan":{},"layout":{"discrete":2.5}},)"
      R"({"key":"c3","source":{"ref":"s1"},"muted":"no","pan":{"x":-3,"center":5,"lfeDb":6}},)"
      R"({"key":"c4","source":{"ref":"s1"},"muted":0,"pan":"left","gainDb":1e308},)"
      R"({"key":"c5","source":{"ref":"s1"},"pan":{"x":0.25,"y":-9,"center":-0.5,"lfeDb":-200}}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].channels[c1].scene", "Unknown scene; the channel is silent."},
                {"mixes[m1].channels[c2].layout", "Unknown channel layout; using stereo."},
            }));
  const Mix& m = onlyMix(r);
  ASSERT_EQ(m.channels.size(), 6u);
  // c0 leaves out everything optional. A channel without "muted" starts muted, so being heard
  // needs an explicit false.
  const Channel& c0 = m.channels[0];
  EXPECT_EQ(c0.scene, std::optional<std::string>("a"));
  EXPECT_TRUE(c0.muted);
  EXPECT_EQ(c0.layout, Layout{});
  EXPECT_FALSE(c0.panIsSurround);

  // c1 keeps the name of the scene that does not exist. Its pan of 2 becomes 1, the gain given as
  // a string becomes 0, and the delay of 20000 becomes 10000. In the routing -9 is raised to 0 and
  // "x" is read as 0, so the rows keep their length.
  const Channel& c1 = m.channels[1];
  EXPECT_EQ(c1.scene, std::optional<std::string>("zz"));
  EXPECT_FALSE(c1.muted);
  EXPECT_EQ(c1.pan, 1);
  EXPECT_EQ(c1.layout, (Layout{Layout::source, 0}));
  EXPECT_EQ(c1.gainDb, 0);
  EXPECT_EQ(c1.delayMs, 10000);
  EXPECT_EQ(c1.routing, (RoutingMatrix{{0, 2}, {1, 0}}));

  // A scene that is not a string counts as no scene and, unlike an unknown name, is not reported.
  // An object for "pan" selects surround even when empty; x, y and center are then 0 and the LFE
  // level -120. A discrete count of 2.5 is not whole, so the layout falls back to stereo.
  const Channel& c2 = m.channels[2];
  EXPECT_FALSE(c2.scene.has_value());
  EXPECT_TRUE(c2.muted);
  EXPECT_TRUE(c2.panIsSurround);
  EXPECT_EQ(c2.pan, 0);
  EXPECT_EQ(c2.surround, (Surround{0, 0, 0, -120}));
  EXPECT_EQ(c2.layout, Layout{});

  // "no" is not a boolean, so the channel stays at the muted default. The surround values hit
  // their limits: x from -3 to -1, center from 5 to 1, LFE from 6 to 0.
  const Channel& c3 = m.channels[3];
  EXPECT_TRUE(c3.muted);
  EXPECT_EQ(c3.surround, (Surround{-1, 0, 1, 0}));

  // A 0 is no boolean either and does not unmute. A pan that is neither number nor object gives
  // plain pan 0.
  const Channel& c4 = m.channels[4];
  EXPECT_TRUE(c4.muted);
  EXPECT_FALSE(c4.panIsSurround);
  EXPECT_EQ(c4.pan, 0);
  EXPECT_EQ(c4.gainDb, 24);

  // The other ends of the ranges: y goes from -9 to -1, center from -0.5 to 0 and LFE from -200 to
  // -120, while the valid x passes through unchanged.
  const Channel& c5 = m.channels[5];
  EXPECT_TRUE(c5.panIsSurround);
  EXPECT_EQ(c5.surround, (Surround{0.25, -1, 0, -120}));
}

// A send is refused when its bus is not among the accepted aux buses, and "cue" was turned away as
// reserved just before. The bare string "b2" is not a send object and does not use up the bus, so
// the later object for b2 is kept, with its gain cut from 40 to 24 and the values 1 and "yes" read
// as false.
TEST(Mix, Sends) {
  ParseResult r = parseMix(
      R"("buses":[{"id":"b1"},{"id":"b2"},{"id":"cue"}],"channels":[{"key":"c","source":{"ref":"s1"},)"
      R"("sends":[{"bus":"b1","on":true,"gainDb":-6,"pre":true},{"bus":"b1","on":true},)"
      R"({"bus":"cue"},{"bus":"nope"},"b2",{"bus":"b2","on":1,"gainDb":40,"pre":"yes"}]}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].buses[cue]", "This bus id is reserved."},
                {"mixes[m1].channels[c].sends[1]",
                 "A second send to the same bus; the first one is kept."},
                {"mixes[m1].channels[c].sends[2]", "Unknown bus; the send is left out."},
                {"mixes[m1].channels[c].sends[3]", "Unknown bus; the send is left out."},
                {"mixes[m1].channels[c].sends[4]", "Unknown bus; the send is left out."},
            }));
  EXPECT_EQ(onlyMix(r).channels[0].sends,
            (std::vector<Send>{{"b1", true, -6, true}, {"b2", false, 24, false}}));
}

// Buses are read before channels, so a minus list can be matched against channel keys only
// afterwards. That shows in the order: the entry that is no id is reported while reading the bus,
// then comes the channel's own problem, then the unknown key zz.
TEST(Mix, MinusListsAreCheckedAfterAllChannels) {
  ParseResult r =
      parseMix(R"("buses":[{"id":"b1","minus":["c2","c2","zz",4,"c1"]},{"id":"b2","minus":"c1"}],)"
               R"("channels":[{"key":"c1","source":{"ref":"s1"},"scene":"none"},)"
               R"({"key":"c2","source":{"ref":"s1"}}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].buses[b1].minus[3]", "Not an id."},
                {"mixes[m1].channels[c1].scene", "Unknown scene; the channel is silent."},
                {"mixes[m1].buses[b1].minus", "Unknown channel zz; left out."},
            }));
  const Mix& m = onlyMix(r);
  // The repeated c2 is dropped silently and the order of first appearance is kept. c1 qualifies
  // although its scene is unknown, because the channel itself was accepted.
  EXPECT_EQ(m.buses[0].minus, (std::vector<std::string>{"c2", "c1"}));
  EXPECT_TRUE(m.buses[1].minus.empty());
}

// Within one channel: scene, source, layout, strip, then sends.
TEST(Mix, ProblemOrderWithinAChannel) {
  // The members are written in the reverse of the order in which the problems are expected, so a
  // parser that followed the input order would fail here.
  ParseResult r =
      parseMix(R"("channels":[{"sends":[{"bus":"x"}],"strip":{"eq":[{"type":"x"}]},"layout":"x",)"
               R"("source":{},"scene":"x","key":"c"}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"mixes[m1].channels[c].scene", "Unknown scene; the channel is silent."},
                {"mixes[m1].channels[c].source",
                 "A channel needs a source (ref, player or profile); the channel is silent."},
                {"mixes[m1].channels[c].layout", "Unknown channel layout; using stereo."},
                {"mixes[m1].channels[c].strip.eq",
                 "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak."},
                {"mixes[m1].channels[c].sends[0]", "Unknown bus; the send is left out."},
            }));
}

// The keyed lists of a mix share the document's id rule ("key" and its messages for channels).
TEST(Mix, KeyedListRuleOnEveryList) {
  struct Case {
    const char* list;
    const char* idMember;
    const char* body;  // members that make an element acceptable without problems
    const char* id;    // an acceptable id; id + "\u001f" + "b" must pass every later check
    const char* missing;
    const char* duplicate;
  } cases[] = {
      {"scenes", "id", R"("fadeMs":1)", "a", "Missing or invalid id.",
       "Duplicate id; the first one is kept."},
      {"buses", "id", R"("gainDb":1)", "a", "Missing or invalid id.",
       "Duplicate id; the first one is kept."},
      {"channels", "key", R"("source":{"ref":"s1"})", "a", "Missing or invalid key.",
       "Duplicate key; the first one is kept."},
      {"views", "id", R"("open":[])", "scene:a", "Missing or invalid id.",
       "Duplicate id; the first one is kept."},
      {"talkbacks", "id", R"("source":"s1")", "a", "Missing or invalid id.",
       "Duplicate id; the first one is kept."},
  };
  const std::string long257(257, 'x');
  for (const Case& c : cases) {
    // Takes the id as raw JSON, quotes included, so that the same helper can build elements with a
    // string, an empty string or the number 7 as id.
    auto element = [&](const std::string& idJson) {
      return std::string(R"({")") + c.idMember + R"(":)" + idJson + "," + c.body + "}";
    };
    const std::string good = element(std::string("\"") + c.id + "\"");
    // Eight elements: one good, then at index 1 to 6 a bare string, a number, an empty id, an
    // overlong id, an id with U+001F and one with no id, and last the good one again. The
    // duplicate has a usable id, so its path shows that id instead of [7].
    const std::string mix =
        std::string("\"") + c.list + R"(":[)" + good + R"(,"x",)" + element("7") + "," +
        element(R"("")") + "," + element("\"" + long257 + "\"") + "," +
        element(std::string("\"") + c.id + R"(\u001fb")") + ",{" + c.body + "}," + good + "]";
    ParseResult r = parseMix(mix);
    const std::string l = std::string("mixes[m1].") + c.list;
    EXPECT_EQ(problemsOf(r), (Problems{
                                 {l + "[1]", c.missing},
                                 {l + "[2]", c.missing},
                                 {l + "[3]", c.missing},
                                 {l + "[4]", c.missing},
                                 {l + "[5]", c.missing},
                                 {l + "[6]", c.missing},
                                 {l + "[" + c.id + "]", c.duplicate},
                             }))
        << mix;
    const Mix& m = onlyMix(r);
    // The views always hold Program besides the one accepted view.
    const std::size_t kept = m.scenes.size() + m.buses.size() + m.channels.size() +
                             (m.views.size() - 1) + m.talkbacks.size();
    // A case fills one list, so the sum over all five is 1 when just the first good element
    // survived.
    EXPECT_EQ(kept, 1u) << c.list;
  }
}

// The list of mixes follows the same id rule, and bad elements do not stop the reading: m2 comes
// last and is still kept, as the second mix.
TEST(Mix, MixIdsAndMixesRule) {
  ParseResult r = parseMembers(R"("mixes":[{"id":"m1"},{"id":"m1"},{"id":3},[],{"id":"m2"}])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"mixes[m1]", "Duplicate id; the first one is kept."},
                               {"mixes[2]", "Missing or invalid id."},
                               {"mixes[3]", "Missing or invalid id."},
                           }));
  ASSERT_EQ(r.state.mixes.size(), 2u);
  EXPECT_EQ(r.state.mixes[1].id, "m2");
}

}  // namespace
}  // namespace tarnel::audio
