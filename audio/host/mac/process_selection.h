#pragma once
// Which rows of a process table are the controlling application's own, which belong to one
// application, and how candidate applications become the capturable-applications list. Pure
// functions over their arguments: any thread; each call rebuilds its maps from the table.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/host/ports.h"

namespace tarnel::audio {

// Process id → parent process id.
using ParentMap = std::map<std::int32_t, std::int32_t>;

// The parents of every row with a pid and a parent above 0 (a later row wins).
ParentMap parentsOf(std::vector<ProcessInfo> const& table);
// True when base is not empty and id is base or begins with base followed by '.'.
bool bundleUnder(std::string const& id, std::string const& base);
// True when pid or one of its ancestors is in roots; a cycle or a pid ≤ 0 answers false.
bool descends(ParentMap const& parents, std::int32_t pid, std::set<std::int32_t> const& roots);
// The own pids plus self (when above 0), without 0 and 1.
std::set<std::int32_t> ownRoots(OwnProcesses const& own, std::int32_t self);

// Indexes of the own rows, ascending.
std::vector<std::size_t> ownProcessesIn(std::vector<ProcessInfo> const& table,
                                        OwnProcesses const& own, std::int32_t self);
// Indexes of the rows of the application with that bundle identifier that are not own.
std::vector<std::size_t> applicationProcessesIn(std::vector<ProcessInfo> const& table,
                                                std::string const& bundle, OwnProcesses const& own,
                                                std::int32_t self);
// One record per candidate bundle that has a process that is not own: playing ones first,
// then by name (bytewise).
std::vector<AppInfo> applicationsOf(std::vector<RunningApp> const& candidates,
                                    std::vector<ProcessInfo> const& table, OwnProcesses const& own,
                                    std::int32_t self);

}  // namespace tarnel::audio
