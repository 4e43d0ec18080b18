#pragma once
// The process table every capture decision starts from: one row per audio process object (in
// the layer's order), then one row for every other process the kernel lists, each with its
// parent and the outermost application bundle that holds its executable. AppNames caches a
// bundle's identifier and display name per bundle path for the life of the program.
// Any thread: the table is built from blocking platform queries; the cache has its own mutex,
// held while an entry is computed, so no entry is computed twice.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/host/platform/audio_hardware.h"
#include "audio/host/platform/bundle.h"
#include "audio/host/platform/proc_table.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class AppNames {
 public:
  struct Entry {
    std::string bundleId;
    std::string name;  // display name without a final ".app"; may be empty
  };
  // The entry of an application path, computed with the bundle layer on first use.
  Entry lookup(std::string const& appPath, platform::Bundles& bundles);
  // The process-wide cache, made on first use.
  static AppNames& process();

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The platform layers a table is read from; each must outlive its use.
struct ProcessLayers {
  platform::AudioHardware& hardware;
  platform::KernelProcesses& kernel;
  platform::Bundles& bundles;
  AppNames& names;
};

// The application path of an executable: up to and including the first ".app" that is
// followed by '/'; empty when there is none.
std::string applicationPath(std::string const& executable);
// The process objects of 'prs#'; empty when the size query or the read fails.
std::vector<std::uint32_t> processObjects(platform::AudioHardware& hardware);
// The table; with a map, the name of every process that has one (the application's display
// name, or the executable's file name for a process outside any application).
std::vector<ProcessInfo> snapshot(ProcessLayers const& layers,
                                  std::map<std::int32_t, std::string>* names);
// The candidate applications of a table, main processes first.
std::vector<RunningApp> candidatesOf(std::vector<ProcessInfo> const& table,
                                     std::map<std::int32_t, std::string> const& names);

}  // namespace tarnel::audio
