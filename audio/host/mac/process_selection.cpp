/*
 * Sorts the rows of a process table into own rows, the rows of one application, and a list of
 * applications that can be captured. The three selections work alike: each turns the table into a
 * parent map, gathers the own root pids, and then tests rows by ancestry and by bundle identifier.
 * The own test outranks the application test, so a row that passes both is treated as own. No
 * state outlives a call.
 */
#include "audio/host/mac/process_selection.h"

#include <algorithm>

namespace tarnel::audio {

namespace {

// The own test shared by the three selections.
struct OwnTest {
  // References, not copies: the selections declare the map and the root set before this test, so
  // both outlive it.
  ParentMap const& parents;
  std::set<std::int32_t> const& roots;
  OwnProcesses const& own;

  bool operator()(std::int32_t pid, std::string const& bundleId,
                  std::string const& appBundleId) const {
    // Ancestry catches children that carry no bundle identifier; the bundle loop catches own
    // processes that do not descend from a root.
    if (descends(parents, pid, roots)) return true;
    for (std::string const& b : own.bundles) {
      if (!b.empty() && (bundleUnder(bundleId, b) || bundleUnder(appBundleId, b))) return true;
    }
    return false;
  }
  bool operator()(ProcessInfo const& row) const {
    return (*this)(row.pid, row.bundleId, row.appBundleId);
  }
};

}  // namespace

ParentMap parentsOf(std::vector<ProcessInfo> const& table) {
  ParentMap parents;
  for (ProcessInfo const& row : table) {
    // A row left out here has no entry, and descends takes a missing entry as the top of the
    // chain.
    if (row.pid > 0 && row.parentPid > 0) parents[row.pid] = row.parentPid;
  }
  return parents;
}

bool bundleUnder(std::string const& id, std::string const& base) {
  if (base.empty() || id.size() < base.size()) return false;
  if (id.compare(0, base.size(), base) != 0) return false;
  // With base "com.a.app" (9 characters), "com.a.app.helper" has '.' at index 9 and passes, while
  // "com.a.apple" has 'l' there and fails.
  return id.size() == base.size() || id[base.size()] == '.';
}

bool descends(ParentMap const& parents, std::int32_t pid, std::set<std::int32_t> const& roots) {
  std::set<std::int32_t> visited;
  while (pid > 0) {
    // Parent links can form a loop such as 10 → 20 → 10; the second visit to 10 ends the walk.
    if (!visited.insert(pid).second) return false;
    // Tested before the parent lookup, so a root counts as its own descendant even without an
    // entry in the map.
    if (roots.count(pid) != 0) return true;
    auto it = parents.find(pid);
    if (it == parents.end()) return false;
    pid = it->second;
  }
  return false;
}

std::set<std::int32_t> ownRoots(OwnProcesses const& own, std::int32_t self) {
  std::set<std::int32_t> roots(own.pids.begin(), own.pids.end());
  if (self > 0) roots.insert(self);
  roots.erase(0);
  // Process 1 is the ancestor of nearly all processes, so as a root it would make almost the whole
  // table own.
  roots.erase(1);
  return roots;
}

std::vector<std::size_t> ownProcessesIn(std::vector<ProcessInfo> const& table,
                                        OwnProcesses const& own, std::int32_t self) {
  ParentMap const parents = parentsOf(table);
  std::set<std::int32_t> const roots = ownRoots(own, self);
  OwnTest const isOwn{parents, roots, own};
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (isOwn(table[i])) rows.push_back(i);
  }
  return rows;
}

std::vector<std::size_t> applicationProcessesIn(std::vector<ProcessInfo> const& table,
                                                std::string const& bundle, OwnProcesses const& own,
                                                std::int32_t self) {
  if (bundle.empty()) return {};
  ParentMap const parents = parentsOf(table);
  std::set<std::int32_t> const roots = ownRoots(own, self);
  OwnTest const isOwn{parents, roots, own};
  // Collected in a pass of its own because a child's row can come before the row of its parent,
  // whose bundle identifier marks it as the application.
  std::set<std::int32_t> appRoots;
  for (ProcessInfo const& row : table) {
    // A row whose pid is unknown cannot serve as an ancestor, but its bundle identifiers can still
    // select it below.
    if (row.pid > 0 &&
        (bundleUnder(row.bundleId, bundle) || bundleUnder(row.appBundleId, bundle))) {
      appRoots.insert(row.pid);
    }
  }
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < table.size(); ++i) {
    ProcessInfo const& row = table[i];
    if (isOwn(row)) continue;
    if (bundleUnder(row.bundleId, bundle) || bundleUnder(row.appBundleId, bundle) ||
        descends(parents, row.pid, appRoots)) {
      rows.push_back(i);
    }
  }
  return rows;
}

std::vector<AppInfo> applicationsOf(std::vector<RunningApp> const& candidates,
                                    std::vector<ProcessInfo> const& table, OwnProcesses const& own,
                                    std::int32_t self) {
  ParentMap const parents = parentsOf(table);
  std::set<std::int32_t> const roots = ownRoots(own, self);
  OwnTest const isOwn{parents, roots, own};
  // A bundle enters this set once it has a record, so a candidate without a matching process does
  // not block a later one with the same bundle.
  std::set<std::string> listed;
  std::vector<AppInfo> apps;
  for (RunningApp const& c : candidates) {
    if (c.bundleId.empty() || listed.count(c.bundleId) != 0) continue;
    if (isOwn(c.pid, c.bundleId, c.bundleId)) continue;
    AppInfo app;
    app.key = c.bundleId;
    app.name = c.name.empty() ? c.bundleId : c.name;
    bool any = false;
    std::set<std::int32_t> const mainRoot = {c.pid};
    for (ProcessInfo const& r : table) {
      // Rows with neither an audio object nor running output are skipped here; they still serve as
      // links in the parent map.
      if ((r.objectId == 0 && !r.runningOutput) || isOwn(r)) continue;
      bool const belongs = (c.pid > 0 && r.pid == c.pid) || bundleUnder(r.bundleId, c.bundleId) ||
                           bundleUnder(r.appBundleId, c.bundleId) ||
                           (c.pid > 0 && descends(parents, r.pid, mainRoot));
      if (!belongs) continue;
      any = true;
      if (r.runningOutput) app.playing = true;
      app.pids.push_back(r.pid);
    }
    if (!any) continue;
    listed.insert(c.bundleId);
    // unique drops only adjacent equals, hence the sort: {7, 5, 7} becomes {5, 7, 7}, then {5, 7}.
    std::sort(app.pids.begin(), app.pids.end());
    app.pids.erase(std::unique(app.pids.begin(), app.pids.end()), app.pids.end());
    apps.push_back(std::move(app));
  }
  // Stable, so applications with equal state and name keep the order of the candidates.
  std::stable_sort(apps.begin(), apps.end(), [](AppInfo const& a, AppInfo const& b) {
    if (a.playing != b.playing) return a.playing;
    return a.name < b.name;  // bytewise: std::string compares chars as unsigned
  });
  return apps;
}

}  // namespace tarnel::audio
