// Media players and playout-profile buses of the desired-state document.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::Problems;
using test::problemsOf;

// Parses a document with the single player "p", checks the full problem list and returns a copy of
// the record. The argument is the text of further members without a leading comma and must not be
// empty, because a comma already follows the id. Without a second argument the caller also claims
// that nothing is reported.
Player onePlayer(const std::string& player, Problems expectedProblems = {}) {
  ParseResult r = parseMembers(R"("players":[{"id":"p",)" + player + "}]");
  EXPECT_EQ(problemsOf(r), expectedProblems) << player;
  // ASSERT macros need a function that returns void, so the size is checked by hand. The default
  // player lets the caller go on to its own checks without an index past the end.
  if (r.state.players.size() != 1) {
    ADD_FAILURE() << player << ": " << r.state.players.size() << " players";
    return {};
  }
  return r.state.players[0];
}

TEST(Players, File) {
  // A url that is not a string is passed over, and the path is used instead.
  Player local = onePlayer(R"("file":{"url":5,"path":"/media/a.wav"})");
  EXPECT_FALSE(local.remote);
  EXPECT_EQ(local.file, "/media/a.wav");

  // An empty string still counts as a URL and wins over the path, so the player is remote with an
  // empty file.
  Player remote = onePlayer(R"("file":{"url":"","path":"/media/a.wav"})");
  EXPECT_TRUE(remote.remote);
  EXPECT_EQ(remote.file, "");

  // A bare string, an object with neither member, a url of the wrong type and no file at all have
  // the same outcome: the player is dropped. onePlayer does not fit here, as it expects one player
  // to remain.
  for (const char* file :
       {R"("file":"/media/a.wav")", R"("file":{})", R"("file":{"url":1})", R"("x":1)"}) {
    ParseResult r = parseMembers(R"("players":[{"id":"p",)" + std::string(file) + "}]");
    EXPECT_TRUE(r.state.players.empty()) << file;
    EXPECT_EQ(problemsOf(r),
              (Problems{{"players[p].file", "A player needs a path or a URL; left out."}}))
        << file;
  }
}

TEST(Players, DefaultsAndClamps) {
  Player d = onePlayer(R"("file":{"path":"f"})");
  // The defaults in field order: not remote, mode follow, start at 0, no end, no loop, rate 1, no
  // automation, no prepare.
  EXPECT_EQ(d, (Player{"p", false, "f", Player::follow, 0, std::nullopt, false, 1, {}, false}));

  // One row per limit. An end before the start is moved up to it, so 5000 and 1000 give 5000 and
  // 5000. Times are held to 0 to 1e12 and the rate to 0.0625 to 16. Text in place of a number
  // gives the default, which for outMs is no end at all.
  struct Case {
    const char* members;
    double inMs;
    std::optional<double> outMs;
    double rate;
  } cases[] = {
      {R"("inMs":5000,"outMs":1000)", 5000, 5000.0, 1},
      {R"("outMs":"9")", 0, std::nullopt, 1},
      {R"("outMs":-3)", 0, 0.0, 1},
      {R"("inMs":-1,"outMs":2e12)", 0, 1e12, 1},
      {R"("inMs":3e12)", 1e12, std::nullopt, 1},
      {R"("rate":0)", 0, std::nullopt, 0.0625},
      {R"("rate":100)", 0, std::nullopt, 16},
      {R"("rate":"2")", 0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // onePlayer gets no expected problems here, so each of these corrections must also be silent.
    Player p = onePlayer(std::string(R"("file":{"path":"f"},)") + c.members);
    EXPECT_EQ(p.inMs, c.inMs) << c.members;
    EXPECT_EQ(p.outMs, c.outMs) << c.members;
    EXPECT_EQ(p.rate, c.rate) << c.members;
  }

  Player flags = onePlayer(R"("file":{"path":"f"},"mode":"engine","loop":true,"prepare":true)");
  EXPECT_EQ(flags.mode, Player::engine);
  EXPECT_TRUE(flags.loop);
  EXPECT_TRUE(flags.prepare);
  // Only JSON booleans switch these flags on; the number 1 and the text "true" leave them off.
  Player notFlags = onePlayer(R"("file":{"path":"f"},"loop":1,"prepare":"true")");
  EXPECT_FALSE(notFlags.loop);
  EXPECT_FALSE(notFlags.prepare);
}

TEST(Players, ModeProblem) {
  // Mode names are matched by case. Unlike a missing file, a bad mode is reported but keeps the
  // player.
  Player p =
      onePlayer(R"("file":{"path":"f"},"mode":"Engine")",
                {{"players[p].mode", "Unknown value; one of follow, engine. Using follow."}});
  EXPECT_EQ(p.mode, Player::follow);
}

TEST(Players, AutomationIsSortedStably) {
  // Entries without a numeric atMs are dropped, as is the bare 5, which leaves five of nine
  // points. A missing gain becomes 1, a gain of 9 is cut to 8 and -1 is raised to 0. The two
  // points at 300 keep their document order, 0.5 before 8.
  Player p = onePlayer(
      R"("file":{"path":"f"},"automation":[{"atMs":300,"gain":0.5},{"gain":2},{"atMs":100},)"
      R"({"atMs":300,"gain":9},{},5,{"atMs":"1"},{"atMs":-4,"gain":-1},{"atMs":2e12}])");
  EXPECT_EQ(p.automation,
            (std::vector<AutomationPoint>{{0, 0}, {100, 1}, {300, 0.5}, {300, 8}, {1e12, 1}}));

  // Enough points with repeated times that an unstable sort would mix up equal ones.
  std::string many = R"("file":{"path":"f"},"automation":[)";
  // The expected list is built already sorted: for each time in turn it collects the matching
  // points in document order. Time 1, for example, takes i = 2, 5, 8 and so on, with gains 0.2,
  // 0.5, 0.8.
  std::vector<AutomationPoint> expected;
  for (double at : {1.0, 2.0, 3.0}) {
    for (int i = 0; i < 60; ++i) {
      if (static_cast<double>(3 - i % 3) == at) expected.push_back({at, i / 10.0});
    }
  }
  for (int i = 0; i < 60; ++i) {
    // The times run 3, 2, 1 over and over, so each occurs twenty times. The gains reach 5.9 at
    // most, below the limit of 8, so each point stays distinct, and formatNumber must write them
    // so that they read back equal.
    many += (i ? "," : "") + std::string(R"({"atMs":)") + std::to_string(3 - i % 3) +
            R"(,"gain":)" + json::formatNumber(i / 10.0) + "}";
  }
  many += "]";
  EXPECT_EQ(onePlayer(many).automation, expected);
}

TEST(Players, DroppedPlayerReportsNothingElse) {
  // The mode is bad as well, but a player without a file is left out with the file problem alone.
  ParseResult r = parseMembers(R"("players":[{"id":"p","mode":"bad"}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{{"players[p].file", "A player needs a path or a URL; left out."}}));
}

TEST(Profiles, IdAndDuplicates) {
  // The first "profilex" is rejected for its prefix, yet its id is remembered, so the second is
  // reported as a duplicate and not for the prefix again. The bare prefix "profile:" is accepted
  // as an id.
  ParseResult r = parseMembers(
      R"("profiles":[{"id":"profilex"},{"id":"profilex"},{"id":"profile:"},{"id":"profile:a"}])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"profiles[profilex]", "A profile bus id starts with profile:."},
                               {"profiles[profilex]", "Duplicate id; the first one is kept."},
                           }));
  ASSERT_EQ(r.state.profiles.size(), 2u);
  EXPECT_EQ(r.state.profiles[0].id, "profile:");
  EXPECT_EQ(r.state.profiles[1],
            (ProfileBus{"profile:a", Layout{}, 0, false, Strip{}, std::nullopt, std::nullopt, {}}));
}

TEST(Profiles, Members) {
  // The channels are a JSON object keyed by name, here with a repeated "b", an empty name, a value
  // that is no object and a name outside ASCII. The second bus gives an array instead, which
  // yields no channels.
  ParseResult r = parseMembers(R"("profiles":[{"id":"profile:tv","layout":"5.1","gainDb":30,)"
                               R"("muted":true,"program":"","preview":3,)"
                               R"("strip":{"trimDb":-6,"eq":[{"type":"bell"}]},)"
                               R"("channels":{"b":{"gainDb":30,"pan":-5,"muted":true},"a":{},)"
                               R"("":{"pan":1},"c":4,"b":{"gainDb":-1},"\u00e9":{},"Z":{}}},)"
                               R"({"id":"profile:bad","layout":"quad","channels":["a"]},)"
                               R"({"id":"profile:src","layout":"source"}])");
  // The problem path for a bad band type ends at "eq" and carries no band index.
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"profiles[profile:tv].strip.eq",
                 "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak."},
                {"profiles[profile:bad].layout", "Unknown channel layout; using stereo."},
                {"profiles[profile:src].layout", "Unknown channel layout; using stereo."},
            }));
  ASSERT_EQ(r.state.profiles.size(), 3u);
  EXPECT_EQ(r.state.profiles[2].layout, Layout{});
  const ProfileBus& tv = r.state.profiles[0];
  EXPECT_EQ(tv.layout, (Layout{Layout::surround51, 0}));
  EXPECT_EQ(tv.gainDb, 24);
  EXPECT_TRUE(tv.muted);
  // An empty string is kept as a value for program, while the number 3 leaves preview without one.
  EXPECT_EQ(tv.program, std::optional<std::string>(""));
  EXPECT_FALSE(tv.preview.has_value());
  EXPECT_EQ(tv.strip.trimDb, -6);
  // The band of unknown type "bell" is kept, as the message says, and not removed from the list.
  ASSERT_EQ(tv.strip.eq.size(), 1u);
  // Sorted by bytes as unsigned values: "Z" < "a" < "b" < "\xc3\xa9"; repeated names stay.
  std::vector<std::string> keys;
  // Of seven entries five remain: the one with the empty name and "c", whose value is 4, are
  // dropped.
  for (const ProfileChannel& c : tv.channels) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "b", "\xc3\xa9"}));
  EXPECT_EQ(tv.channels[1], (ProfileChannel{"a", 0, 0, false}));
  // The two "b" entries may come in either order.
  const ProfileChannel& b0 = tv.channels[2];
  const ProfileChannel& b1 = tv.channels[3];
  // The first "b" has its gain cut from 30 to 24 and its pan raised from -5 to -1. Both entries
  // must be present, so the test fails if one replaces the other.
  EXPECT_TRUE(
      (b0 == ProfileChannel{"b", 24, -1, true} && b1 == ProfileChannel{"b", -1, 0, false}) ||
      (b1 == ProfileChannel{"b", 24, -1, true} && b0 == ProfileChannel{"b", -1, 0, false}));
  EXPECT_TRUE(r.state.profiles[1].channels.empty());
  EXPECT_EQ(r.state.profiles[1].layout, Layout{});
}

}  // namespace
}  // namespace tarnel::audio
