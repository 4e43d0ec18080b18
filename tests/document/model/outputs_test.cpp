// Device outputs, stream outputs, the monitor, the cue output and the check of their buses.

#include <gtest/gtest.h>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::parseMembers;
using test::Problems;
using test::problemsOf;

// One mix m1 with an aux bus b1 and the views program and scene:a; one profile bus profile:x.
constexpr const char* kTargets =
    R"("profiles":[{"id":"profile:x"}],)"
    R"("mixes":[{"id":"m1","scenes":[{"id":"a"}],"buses":[{"id":"b1"}],)"
    R"("views":[{"id":"scene:a"}]}])";

// Pastes each row's JSON into a device output and a stream output of one document, so both lists
// must give the same verdict. The accepted rows show that the cue bus and a known profile bus need
// no valid mix or view, as "nope" passes beside "cue". For other buses the verdict goes by mix,
// view and bus: an absent mix reads as unknown, and names are matched by case, so "Program" fails.
TEST(BusRefCheck, EveryVerdict) {
  struct Case {
    // Raw JSON text, not only objects, so a row can hold a bare string such as "m1" and show that
    // it is treated as a reference without a mix.
    const char* from;
    const char* message;  // null: accepted
  } cases[] = {
      {R"({"mix":"m1","view":"program","bus":"program"})", nullptr},
      {R"({"mix":"m1","view":"scene:a","bus":"program"})", nullptr},
      {R"({"mix":"m1","view":"program","bus":"b1"})", nullptr},
      {R"({"mix":"nope","view":"nope","bus":"cue"})", nullptr},
      {R"({"bus":"profile:x"})", nullptr},
      {R"({"mix":"m1","view":"program","bus":"profile:y"})",
       "Unknown profile bus; the output is silent."},
      {R"({"mix":"m2","view":"program","bus":"program"})", "Unknown mix; the output is silent."},
      {R"({})", "Unknown mix; the output is silent."},
      {R"("m1")", "Unknown mix; the output is silent."},
      {R"({"mix":"m1","view":"preview","bus":"program"})", "Unknown view; the output is silent."},
      {R"({"mix":"m1","view":"Program","bus":"program"})", "Unknown view; the output is silent."},
      {R"({"mix":"m1","view":"program","bus":"nope"})", "Unknown bus; the output is silent."},
      {R"({"mix":"m1","view":"program","bus":""})", "Unknown bus; the output is silent."},
      {R"({"mix":"m1","view":"scene:a","bus":"b1"})",
       "Aux buses exist only in the program view; the output is silent."},
      {R"({"mix":5,"view":"program","bus":"program"})", "Unknown mix; the output is silent."},
  };
  for (const Case& c : cases) {
    // The leading comma belongs here because kTargets ends without one, and parseMembers puts its
    // own comma before the whole text. Both outputs may use the id "o", since each list has its
    // own ids.
    std::string members = std::string(kTargets) + R"(,"deviceOutputs":[{"id":"o","from":)" +
                          c.from + R"(}],"streamOutputs":[{"id":"o","from":)" + c.from + "}]";
    ParseResult r = parseMembers(members);
    Problems expected;
    // A null message leaves the list empty, so an accepted row also requires that kTargets itself
    // causes no problem. The order counts too: device outputs report before stream outputs.
    if (c.message) {
      expected = {{"deviceOutputs[o].from", c.message}, {"streamOutputs[o].from", c.message}};
    }
    EXPECT_EQ(problemsOf(r), expected) << c.from;
    // The output stays whatever the check said.
    EXPECT_EQ(r.state.deviceOutputs.size(), 1u) << c.from;
    EXPECT_EQ(r.state.streamOutputs.size(), 1u) << c.from;
  }
}

TEST(DeviceOutputs, Members) {
  // The entry "main" carries numbers beyond the limits, "quiet" has members of the wrong JSON
  // type, and "quad" and "src" name layouts that an output does not take. Their cue bus keeps the
  // reference check out of the way, so the layout problem stands alone.
  ParseResult r = parseMembers(
      std::string(kTargets) +
      R"(,"deviceOutputs":[{"id":"main","enabled":true,"device":"dac","exclusive":true,)"
      R"("from":{"mix":"m1","view":"program","bus":"b1"},"routing":[[1,0],[0,9,"1",-2]],)"
      R"("delayMs":20000,"layout":"7.1"},)"
      R"({"id":"quiet","enabled":1,"device":4,"delayMs":-1,"layout":null},)"
      R"({"id":"quad","layout":"quad","from":{"bus":"cue"}},)"
      R"({"id":"src","layout":"source","from":{"bus":"cue"}}])");
  // Clamped numbers and wrongly typed members are silent: "main" is not listed at all, and "quiet"
  // only for its layout and its missing reference. Within one output the layout is reported before
  // the reference.
  EXPECT_EQ(problemsOf(r),
            (Problems{
                {"deviceOutputs[quiet].layout", "Unknown channel layout; using stereo."},
                {"deviceOutputs[quiet].from", "Unknown mix; the output is silent."},
                {"deviceOutputs[quad].layout", "Unknown channel layout; using stereo."},
                {"deviceOutputs[src].layout", "Unknown channel layout; using stereo."},
            }));
  // In "main" the routing row [0,9,"1",-2] becomes 0, 8, 0, 0: 9 is cut to 8, while text and
  // negative values give 0. The delay of 20000 is cut to 10000, and the -1 in "quiet" is raised to
  // 0. The number 1 does not count as true for enabled.
  const std::vector<DeviceOutput> expected = {
      {"main",
       true,
       "dac",
       true,
       {"m1", "program", "b1"},
       {{1, 0}, {0, 8, 0, 0}},
       10000,
       Layout{Layout::surround71, 0}},
      {"quiet", false, "", false, {}, {}, 0, Layout{}},
      {"quad", false, "", false, {"", "", "cue"}, {}, 0, Layout{}},
      {"src", false, "", false, {"", "", "cue"}, {}, 0, Layout{}},
  };
  EXPECT_EQ(r.state.deviceOutputs, expected);

  // An absent layout stays an empty optional without a problem, unlike the null in "quiet" above,
  // which counts as an unknown layout.
  ParseResult noLayout = parseMembers(R"("deviceOutputs":[{"id":"o","from":{"bus":"cue"}}])");
  ASSERT_EQ(noLayout.state.deviceOutputs.size(), 1u);
  EXPECT_FALSE(noLayout.state.deviceOutputs[0].layout.has_value());
  EXPECT_TRUE(noLayout.problems.empty());
}

TEST(StreamOutputs, Members) {
  // The two delays are out of range in opposite directions in "s" and "v", so a parser that
  // swapped videoDelayMs and delayMs would fail here.
  ParseResult r = parseMembers(
      R"("streamOutputs":[{"id":"s","from":{"bus":"cue"},"videoDelayMs":-5,"delayMs":20000},)"
      R"({"id":"t","from":{"bus":"cue"},"layout":{"discrete":8}},)"
      R"({"id":"u","from":{"bus":"cue"},"layout":"source"},)"
      R"({"id":"v","from":{"bus":"cue"},"videoDelayMs":20000,"delayMs":-5}])");
  EXPECT_EQ(problemsOf(r),
            (Problems{{"streamOutputs[u].layout", "Unknown channel layout; using stereo."}}));
  // Each delay is held to 0 to 10000: "s" gives 0 and 10000, "v" gives 10000 and 0. A stream
  // output without a layout gets Layout{}, where a device output would keep an empty optional. The
  // number in {"discrete":8} ends up as the second field of the layout.
  const std::vector<StreamOutput> expected = {
      {"s", {"", "", "cue"}, Layout{}, 0, 10000},
      {"t", {"", "", "cue"}, Layout{Layout::discrete, 8}, 0, 0},
      {"u", {"", "", "cue"}, Layout{}, 0, 0},
      {"v", {"", "", "cue"}, Layout{}, 10000, 0},
  };
  EXPECT_EQ(r.state.streamOutputs, expected);
}

TEST(Outputs, ListsHaveTheirOwnIds) {
  // The id "x" in both lists is no clash, but the second "x" among the device outputs is. That
  // duplicate has no reference either, yet only the duplicate is reported. The entry 3 has no id,
  // so its path falls back to the index 1.
  ParseResult r = parseMembers(R"("deviceOutputs":[{"id":"x","from":{"bus":"cue"}},{"id":"x"}],)"
                               R"("streamOutputs":[{"id":"x","from":{"bus":"cue"}},3])");
  EXPECT_EQ(problemsOf(r), (Problems{
                               {"deviceOutputs[x]", "Duplicate id; the first one is kept."},
                               {"streamOutputs[1]", "Missing or invalid id."},
                           }));
}

TEST(Monitor, Members) {
  // The monitor holds mix, view and bus directly, without a "from" object around them. The level
  // of 30 is cut to 24.
  ParseResult r =
      parseMembers(std::string(kTargets) +
                   R"(,"monitor":{"mix":"m1","view":"program","bus":"program","device":"phones",)"
                   R"("routing":[[0.5]],"levelDb":30,"exclusive":true,"layout":"mono"})");
  EXPECT_TRUE(r.problems.empty());
  ASSERT_TRUE(r.state.monitor.has_value());
  EXPECT_EQ(
      *r.state.monitor,
      (Monitor{
          {"m1", "program", "program"}, "phones", {{0.5}}, 24, Layout{Layout::mono, 0}, true}));

  // A "from" object inside the monitor is not read, so the cue bus named there does not count and
  // the reference stays empty. That is why the second problem has the path "monitor" and speaks of
  // an unknown mix.
  ParseResult fromMember =
      parseMembers(R"("monitor":{"from":{"bus":"cue"},"layout":"quad","levelDb":-200})");
  EXPECT_EQ(problemsOf(fromMember), (Problems{
                                        {"monitor.layout", "Unknown channel layout; using stereo."},
                                        {"monitor", "Unknown mix; the output is silent."},
                                    }));
  ASSERT_TRUE(fromMember.state.monitor.has_value());
  EXPECT_EQ(fromMember.state.monitor->from, BusRef{});
  // The lower limit of the level: -200 is raised to -120.
  EXPECT_EQ(fromMember.state.monitor->levelDb, -120);
  EXPECT_EQ(fromMember.state.monitor->layout, std::optional<Layout>(Layout{}));

  // An empty object is enough to create a monitor; it then has no layout and an unresolved
  // reference.
  ParseResult empty = parseMembers(R"("monitor":{})");
  ASSERT_TRUE(empty.state.monitor.has_value());
  EXPECT_FALSE(empty.state.monitor->layout.has_value());
  EXPECT_EQ(problemsOf(empty), (Problems{{"monitor", "Unknown mix; the output is silent."}}));
}

TEST(CueOutput, Members) {
  // A monitor or cue that is not a JSON object counts as absent and is not reported.
  ParseResult r = parseMembers(R"("monitor":3,"cue":[])");
  EXPECT_FALSE(r.state.monitor.has_value());
  EXPECT_FALSE(r.state.cue.has_value());
  EXPECT_TRUE(r.problems.empty());

  // As with the monitor, presence of the object decides: {} gives a cue output with default
  // values, not an empty optional.
  ParseResult empty = parseMembers(R"("cue":{})");
  EXPECT_EQ(empty.state.cue, std::optional<CueOutput>(CueOutput{}));

  ParseResult full = parseMembers(R"("cue":{"device":"cue-dev","routing":[[1],[1]],"levelDb":-6})");
  EXPECT_EQ(full.state.cue, std::optional<CueOutput>(CueOutput{"cue-dev", {{1}, {1}}, -6}));
  EXPECT_TRUE(full.problems.empty());
}

TEST(Routing, MatrixLimits) {
  // One row of seventy ones tests the limit on entries in a row; rows70 below tests the limit on
  // the number of rows.
  std::string row70 = "[";
  for (int i = 0; i < 70; ++i) row70 += (i ? ",1" : "1");
  row70 += "]";
  std::string rows70 = "[";
  for (int i = 0; i < 70; ++i) rows70 += (i ? ",[2]" : "[2]");
  rows70 += "]";
  // The cue matrix has four rows: the long one, one with bad entries, an empty one and the number
  // 5.
  ParseResult r = parseMembers(R"("cue":{"routing":[)" + row70 + R"(,[9,"1",-1],[],5]},)" +
                               R"("monitor":{"routing":)" + rows70 + "}");
  ASSERT_TRUE(r.state.cue.has_value());
  const RoutingMatrix& m = r.state.cue->routing;
  // The entry 5 is no array but still takes up a row, as an empty one. Dropping it would shift the
  // index of any row after it.
  ASSERT_EQ(m.size(), 4u);
  // Of the seventy entries the first 64 remain, and the row is shortened rather than rejected.
  EXPECT_EQ(m[0], std::vector<double>(64, 1.0));
  EXPECT_EQ(m[1], (std::vector<double>{8, 0, 0}));
  EXPECT_TRUE(m[2].empty());
  EXPECT_TRUE(m[3].empty());
  // The same limit of 64 applies to rows, so the last six of seventy are cut.
  EXPECT_EQ(r.state.monitor->routing.size(), 64u);
}

}  // namespace
}  // namespace tarnel::audio
