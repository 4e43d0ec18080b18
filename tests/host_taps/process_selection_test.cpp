// Own-process and application selection over hand-made process tables, and the
// capturable-applications list built from candidates.
#include <gtest/gtest.h>

#include "audio/host/mac/process_selection.h"

namespace tarnel::audio {
namespace {

ProcessInfo row(std::uint32_t object, std::int32_t pid, std::int32_t parent, std::string bundle,
                bool running = false, std::string app = {}) {
  return ProcessInfo{object, pid, parent, std::move(bundle), running, std::move(app)};
}

TEST(BundleUnderTest, Table) {
  struct Case {
    char const* id;
    char const* base;
    bool under;
  } const cases[] = {
      {"a.b.c", "a.b", true}, {"a.bc", "a.b", false}, {"a.b", "a.b", true},
      {"a.b", "", false},     {"", "a.b", false},     {"", "", false},
      {"a", "a.b", false},    {"a.b.", "a.b", true},  {"b.a.b", "a.b", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(bundleUnder(c.id, c.base), c.under) << c.id << " under " << c.base;
  }
}

TEST(DescendsTest, WalksAncestorsAndStopsOnLoops) {
  ParentMap const parents = {{10, 11}, {11, 10}, {20, 21}, {21, 22}, {22, 1}};
  struct Case {
    std::int32_t pid;
    std::set<std::int32_t> roots;
    bool descends;
  } const cases[] = {
      {20, {22}, true}, {20, {20}, true},  {21, {20}, false}, {10, {99}, false}, {10, {11}, true},
      {0, {0}, false},  {-5, {-5}, false}, {30, {30}, true},  {30, {22}, false},
  };
  for (Case const& c : cases) EXPECT_EQ(descends(parents, c.pid, c.roots), c.descends) << c.pid;
}

TEST(OwnRootsTest, DropsZeroAndOneAndAddsSelf) {
  EXPECT_EQ(ownRoots(OwnProcesses{{1, 0, 4242}, {}}, 777), (std::set<std::int32_t>{777, 4242}));
  EXPECT_EQ(ownRoots(OwnProcesses{{5}, {}}, 0), (std::set<std::int32_t>{5}));
  EXPECT_EQ(ownRoots(OwnProcesses{{}, {}}, 1), (std::set<std::int32_t>{}));
}

TEST(ParentsOfTest, LaterRowsWinAndZerosAreLeftOut) {
  std::vector<ProcessInfo> const table = {row(1, 10, 5, ""), row(0, 10, 6, ""), row(0, 11, 0, ""),
                                          row(0, 0, 3, "")};
  EXPECT_EQ(parentsOf(table), (ParentMap{{10, 6}}));
}

// A host application x.host (pid 100) with a helper child without a bundle, an agent inside
// its bundle, this program (pid 200) as its child, and others.
std::vector<ProcessInfo> hostTable() {
  return {
      row(50, 100, 1, "x.host", true, "x.host"),        // 0 the host
      row(51, 101, 100, "", true),                      // 1 its unbundled child
      row(52, 102, 1, "x.host.agent", false, ""),       // 2 an agent by bundle id
      row(53, 103, 1, "", false, "x.host.agent"),       // 3 by application bundle
      row(54, 104, 1, "x.hostess", true, "x.hostess"),  // 4 not the host
      row(55, 200, 100, "", false),                     // 5 this program
      row(56, 300, 1, "com.a", true, "com.a"),          // 6 app A
      row(0, 301, 300, "", false),                      // 7 a launcher under A, no object
      row(57, 302, 301, "", true),                      // 8 A's audio process via the launcher
      row(58, 400, 1, "com.b.helper", true, ""),        // 9 B's helper with its own id
  };
}

TEST(OwnProcessesInTest, ByAncestryAndBundle) {
  std::vector<ProcessInfo> const table = hostTable();
  struct Case {
    char const* what;
    OwnProcesses own;
    std::int32_t self;
    std::vector<std::size_t> rows;
  } const cases[] = {
      {"pid and bundle", {{100}, {"x.host"}}, 200, {0, 1, 2, 3, 5}},
      {"bundle only", {{}, {"x.host"}}, 200, {0, 2, 3, 5}},
      {"pid only", {{100}, {}}, 200, {0, 1, 5}},
      {"nothing: this program still", {{}, {}}, 200, {5}},
      {"empty bundle names nothing", {{}, {""}}, 0, {}},
      {"launcher chain", {{300}, {}}, 0, {6, 7, 8}},
  };
  for (Case const& c : cases) EXPECT_EQ(ownProcessesIn(table, c.own, c.self), c.rows) << c.what;
}

TEST(ApplicationProcessesInTest, SelectsByBundleAndAppRootsOwnWins) {
  std::vector<ProcessInfo> const table = hostTable();
  OwnProcesses const own{{100}, {"x.host"}};
  struct Case {
    char const* bundle;
    std::vector<std::size_t> rows;
  } const cases[] = {
      {"com.a", {6, 7, 8}},  // the unbundled child through the launcher
      {"com.b", {9}},        // a helper under the application's id
      {"x.hostess", {4}},
      {"x.host", {}},  // the controlling application cannot capture itself
      {"", {}},
      {"com.none", {}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(applicationProcessesIn(table, c.bundle, own, 200), c.rows) << c.bundle;
  }
}

TEST(ApplicationsOfTest, GroupsSortsAndLeavesOutOwn) {
  std::vector<ProcessInfo> const table = {
      row(10, 500, 1, "com.zed", true, "com.zed"),       // Zed plays
      row(11, 600, 1, "com.alpha", false, "com.alpha"),  // Alpha silent
      row(12, 700, 1, "com.beta", false, "com.beta"),    // Beta silent
      row(13, 701, 700, "", false),                      // Beta's child by ancestry
      row(14, 702, 1, "", false, "com.beta"),            // Beta's by application bundle
      row(15, 800, 1, "x.host", true, "x.host"),         // the host: own
      row(0, 900, 1, "", false),                         // no object, not running: ignored
      row(16, 901, 1, "tool.cli", true, ""),             // a command-line tool
      row(0, 902, 901, "", false),                       // tool's child without object
  };
  std::vector<RunningApp> const candidates = {
      {500, "com.zed", "Zed"},
      {600, "com.alpha", "Alpha"},
      {700, "com.beta", "Beta"},
      {0, "com.beta", "Beta Helper"},  // a second candidate of Beta: the first decides
      {800, "x.host", "Host"},         // all own: not listed
      {901, "tool.cli", "cli"},
      {0, "", "nameless"},
      {0, "com.ghost", "Ghost"},  // no process belongs: not listed
  };
  std::vector<AppInfo> const apps = applicationsOf(candidates, table, {{}, {"x.host"}}, 0);
  std::vector<AppInfo> const expected = {
      {"com.zed", "Zed", true, {500}},
      {"tool.cli", "cli", true, {901}},
      {"com.alpha", "Alpha", false, {600}},
      {"com.beta", "Beta", false, {700, 701, 702}},
  };
  EXPECT_EQ(apps, expected);
}

TEST(ApplicationsOfTest, NamesFallBackAndSortBytewise) {
  std::vector<ProcessInfo> const table = {
      row(1, 10, 1, "b.one", false, "b.one"), row(2, 11, 1, "a.two", false, "a.two"),
      row(3, 12, 1, "c.three", false, "c.three"), row(4, 13, 1, "d.four", false, "d.four")};
  std::vector<RunningApp> const candidates = {
      {10, "b.one", "Beta"}, {11, "a.two", "Alpha"}, {12, "c.three", ""}, {13, "d.four", "Alph"}};
  std::vector<AppInfo> const apps = applicationsOf(candidates, table, {}, 0);
  std::vector<std::string> names;
  for (AppInfo const& a : apps) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alph", "Alpha", "Beta", "c.three"}));
}

TEST(ApplicationsOfTest, AFailedCandidateLeavesItsBundleFree) {
  // The first candidate's pid is own (a child of the own root); the second of the same bundle
  // is not, so it is listed.
  std::vector<ProcessInfo> const table = {row(1, 10, 5, "", true),
                                          row(2, 11, 1, "", false, "m.app")};
  std::vector<RunningApp> const candidates = {{10, "m.app", "Own"}, {0, "m.app", "M"}};
  std::vector<AppInfo> const apps = applicationsOf(candidates, table, {{5}, {}}, 0);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "M");
  EXPECT_EQ(apps[0].pids, (std::vector<std::int32_t>{11}));
}

}  // namespace
}  // namespace tarnel::audio
