// Application bundles: stands in for the bundle and file-manager lookups of Foundation. A
// bundle is a folder whose name ends in ".app" and that holds Contents/Info.plist, an XML
// property list whose top-level dictionary gives "CFBundleIdentifier", "CFBundleDisplayName"
// and "CFBundleName". The Linux layer reads those files; the fake answers from a table and
// counts the calls.
//
// Threads: every operation may run on any thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnel::audio::platform {

class Bundles {
 public:
  virtual ~Bundles() = default;
  // The bundle's identifier; empty when the path is no bundle or its list has none.
  virtual std::string identifier(std::string const& bundlePath) = 0;
  // The name a file manager shows for the path: a bundle's display name, else the file's own
  // name; empty when the path does not exist.
  virtual std::string displayName(std::string const& path) = 0;
};

// The string values of the top-level dictionary of an XML property list, by key (later keys
// win). Other values, nested dictionaries and arrays are skipped; character references and the
// five named entities are decoded. Text that is not such a list gives an empty map.
std::map<std::string, std::string> readInfoPlist(std::string_view text);

// Reads <bundle>/Contents/Info.plist (at most 1 MiB).
class LinuxBundles final : public Bundles {
 public:
  std::string identifier(std::string const& bundlePath) override;
  std::string displayName(std::string const& path) override;
};

Bundles& linuxBundles();

class FakeBundles final : public Bundles {
 public:
  struct Entry {
    std::string identifier;
    std::string displayName;
  };
  std::string identifier(std::string const& bundlePath) override;
  std::string displayName(std::string const& path) override;
  void set(std::string const& path, Entry entry);
  // Lookups of the path so far (both kinds).
  int lookups(std::string const& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, int> lookups_;
};

}  // namespace tarnel::audio::platform
