/*
 * Reads the audio layer, the kernel and the application bundles into one process table, and
 * derives candidate applications from it. Audio process objects come first with their bundle,
 * output state and parent; the remaining kernel processes follow with just pid and parent, so that
 * ancestry can be traced through them. Names are gathered into a separate map on request, and
 * candidatesOf needs that map from the same snapshot to label its results.
 */
#include "audio/host/mac/process_table.h"

#include <algorithm>
#include <set>

#include "audio/host/mac/core_audio_devices.h"

namespace tarnel::audio {

namespace {

// Size of the path buffer; it also caps the length the kernel layer reports.
constexpr std::uint32_t kPathBytes = 4096;

}  // namespace

AppNames::Entry AppNames::lookup(std::string const& appPath, platform::Bundles& bundles) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(appPath);
  if (it == entries_.end()) {
    // Empty answers are stored as well, so a bundle without an identifier is not asked about
    // again.
    Entry entry;
    entry.bundleId = bundles.identifier(appPath);
    entry.name = bundles.displayName(appPath);
    // "Player.app" has 10 characters and is cut to the 6 of "Player".
    if (entry.name.ends_with(".app")) entry.name.resize(entry.name.size() - 4);
    it = entries_.emplace(appPath, std::move(entry)).first;
  }
  // Returned by value, so the caller can use the entry after the lock is released.
  return it->second;
}

AppNames& AppNames::process() {
  static AppNames names;
  return names;
}

std::string applicationPath(std::string const& executable) {
  // The first match is the outermost bundle: "/Applications/A.app/Contents/B.app/Contents/MacOS/B"
  // gives "/Applications/A.app", so a nested helper counts towards A. Adding 4 keeps ".app" and
  // drops the slash.
  std::size_t const at = executable.find(".app/");
  return at == std::string::npos ? std::string() : executable.substr(0, at + 4);
}

std::vector<std::uint32_t> processObjects(platform::AudioHardware& hardware) {
  return arrayProperty(hardware, platform::kSystemObject, platform::kProcessObjectList);
}

std::vector<ProcessInfo> snapshot(ProcessLayers const& layers,
                                  std::map<std::int32_t, std::string>* names) {
  platform::AudioHardware& hw = layers.hardware;
  platform::KernelProcesses& kernel = layers.kernel;
  std::vector<ProcessInfo> table;
  std::vector<char> path(kPathBytes);
  for (std::uint32_t const id : processObjects(hw)) {
    ProcessInfo row;
    row.objectId = id;
    std::int32_t pid = 0;
    std::uint32_t size = sizeof pid;
    // A failed or short read leaves pid 0. The row stays in the table, since its object id and
    // bundle identifier can still select it.
    if (hw.getProperty(id, {platform::kProcessPid}, &size, &pid) != 0 || size != sizeof pid) {
      pid = 0;
    }
    row.pid = pid;
    row.bundleId = stringProperty(hw, id, platform::kProcessBundleId);
    std::uint32_t running = 0;
    // The size is both input and output, so it is set again before the next read.
    size = sizeof running;
    row.runningOutput =
        hw.getProperty(id, {platform::kProcessRunningOutput}, &size, &running) == 0 &&
        size == sizeof running && running != 0;
    if (row.pid > 0) {
      std::int32_t parent = 0;
      if (kernel.parentPid(row.pid, &parent)) row.parentPid = parent;
      int const length = kernel.executablePath(row.pid, path.data(), kPathBytes);
      if (length > 0) {
        // Built from the reported length, so the path needs no terminator, and text left by a
        // longer earlier path is not picked up.
        std::string const executable(path.data(), std::min<std::size_t>(length, kPathBytes));
        std::string const app = applicationPath(executable);
        if (!app.empty()) {
          AppNames::Entry const entry = layers.names.lookup(app, layers.bundles);
          row.appBundleId = entry.bundleId;
          // The display name may be empty; applicationsOf then shows the bundle identifier
          // instead.
          if (names != nullptr && !entry.bundleId.empty()) (*names)[row.pid] = entry.name;
        } else if (names != nullptr) {
          std::size_t const slash = executable.rfind('/');
          (*names)[row.pid] =
              slash == std::string::npos ? executable : executable.substr(slash + 1);
        }
      }
    }
    table.push_back(std::move(row));
  }

  std::set<std::int32_t> seen;
  for (ProcessInfo const& row : table) seen.insert(row.pid);
  // Without a buffer the call reports how many processes there are, which sizes the real read.
  int const n = kernel.listAllPids(nullptr, 0);
  if (n > 0) {
    // Room for 64 processes that start between the two calls.
    std::size_t const room = std::size_t(n) + 64;
    std::vector<std::int32_t> pids(room, 0);
    int const listed = kernel.listAllPids(pids.data(), room * sizeof(std::int32_t));
    // The second answer is capped to the buffer and counts as zero on failure, so the loop stays
    // inside pids.
    std::size_t const count = listed > 0 ? std::min<std::size_t>(std::size_t(listed), room) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t const pid = pids[i];
      std::int32_t parent = 0;
      // Processes that already have an audio row are skipped, as are those whose parent cannot be
      // read, since they would add no link.
      if (pid <= 0 || seen.count(pid) != 0 || !kernel.parentPid(pid, &parent)) continue;
      ProcessInfo row;
      row.pid = pid;
      row.parentPid = parent;
      table.push_back(std::move(row));
    }
  }
  return table;
}

std::vector<RunningApp> candidatesOf(std::vector<ProcessInfo> const& table,
                                     std::map<std::int32_t, std::string> const& names) {
  std::vector<RunningApp> candidates;
  auto nameOf = [&](std::int32_t pid, std::string const& fallback) {
    auto it = names.find(pid);
    return it == names.end() ? fallback : it->second;
  };
  for (ProcessInfo const& row : table) {
    if (!row.appBundleId.empty()) {
      // The pid is given only when the row's own identifier equals that of the enclosing
      // application. A helper with a different identifier yields 0, so it is not taken for the
      // main process.
      candidates.push_back(RunningApp{row.bundleId == row.appBundleId ? row.pid : 0,
                                      row.appBundleId, nameOf(row.pid, row.appBundleId)});
    } else if (!row.bundleId.empty() && row.runningOutput) {
      candidates.push_back(RunningApp{row.pid, row.bundleId, nameOf(row.pid, row.bundleId)});
    }
  }
  // applicationsOf keeps the first candidate of a bundle that has a process. A main process with
  // pid 50 must therefore precede a helper's entry with pid 0, or children known only by ancestry
  // would be missed.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](RunningApp const& a, RunningApp const& b) { return a.pid > 0 && b.pid <= 0; });
  return candidates;
}

}  // namespace tarnel::audio
