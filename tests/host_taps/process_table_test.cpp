// The process table over the simulated hardware, a fake kernel and fake bundles; the
// applications list; smoke tests on the real /proc and a real process started from a bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/host_taps/taps_test_support.h"

// Declared at global scope on purpose: inside the namespace it would name a different variable and
// not the C library's environment.
extern char** environ;

namespace tarnel::audio {
namespace {

using platform::ObjectId;
using platform::SimAudioHardware;
using test::TapsRig;

// The search runs from the left, so a helper nested in B.app is attributed to the outer A.app. The
// slash is part of the match: "x.application" does not count, nor does a path that ends in ".app".
TEST(ApplicationPathTest, FirstAppFollowedBySlash) {
  struct Case {
    char const* executable;
    char const* app;
  } const cases[] = {
      {"/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B", "/Applications/A.app"},
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/usr/bin/afplay", ""},
      {"/opt/x.application/bin/y", ""},
      {"/opt/X.app", ""},
      {".app/x", ".app"},
  };
  for (Case const& c : cases) EXPECT_EQ(applicationPath(c.executable), c.app) << c.executable;
}

TEST(SnapshotTest, AudioObjectsFirstThenEveryOtherProcess) {
  TapsRig rig;
  rig.app("/Applications/A.app", "com.a", "A.app");
  // This process keeps its own bundle identifier com.a.b, while its application field comes from
  // the outer A.app and is com.a.
  ObjectId const nested = rig.process(
      300, 1, "/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B", "com.a.b", true);
  ObjectId const tool = rig.process(301, 300, "/usr/bin/afplay", "com.apple.afplay", true);
  // An audio object without a usable pid keeps its row, with pid and parent 0, so that the object
  // itself is not lost from the table.
  ObjectId const noPid = rig.hw.addProcess({0, std::nullopt, false, 0.0f});
  // Expected below with object 0: only the kernel lists it, so it lands in the second group.
  rig.process(302, 301, "/bin/launcher", std::nullopt, false, 0, false);
  std::map<std::int32_t, std::string> names;
  std::vector<ProcessInfo> const table = rig.port->snapshot(&names);
  std::vector<ProcessInfo> const expected = {
      {nested, 300, 1, "com.a.b", true, "com.a"},
      {tool, 301, 300, "com.apple.afplay", true, ""},
      {noPid, 0, 0, "", false, ""},
      {0, 200, 100, "", false, ""},  // this program, listed by the kernel only
      {0, 302, 301, "", false, ""},
  };
  EXPECT_EQ(table, expected);
  // Only processes with an audio object get a name; the launcher has a path but no entry. "A" is
  // the bundle's display name without ".app", and "afplay" is the last component of a path outside
  // any bundle.
  EXPECT_EQ(names, (std::map<std::int32_t, std::string>{{300, "A"}, {301, "afplay"}}));
}

// The two vanished processes are treated differently. The one with an audio object keeps its row,
// with parent 0 and no application, while the one known only from the kernel's list is dropped.
// The second row is therefore this program, pid 200.
TEST(SnapshotTest, VanishedProcessesLackParentAndName) {
  TapsRig rig;
  rig.kernel.add({400, 1, "/x/gone", true});
  ObjectId const gone = rig.hw.addProcess({400, "com.gone", true, 0});
  rig.kernel.add({401, 1, "", true});  // listed, then gone before its record was read
  std::map<std::int32_t, std::string> names;
  std::vector<ProcessInfo> const table = rig.port->snapshot(&names);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], (ProcessInfo{gone, 400, 0, "com.gone", true, ""}));
  EXPECT_EQ(table[1].pid, 200);
  EXPECT_TRUE(names.empty());
}

TEST(SnapshotTest, UnreadablePropertiesLeaveFieldsEmpty) {
  TapsRig rig;
  ObjectId const p = rig.process(500, 1, "/bin/p", "com.p", true);
  // The bundle identifier is made to fail at its size query and the other two properties at the
  // read, so both steps of a property lookup are covered.
  rig.hw.failProperty(p, platform::kProcessPid, platform::kScopeGlobal, SimAudioHardware::Op::Get,
                      platform::kStatusUnspecified);
  rig.hw.failProperty(p, platform::kProcessBundleId, platform::kScopeGlobal,
                      SimAudioHardware::Op::Size, platform::kStatusUnspecified);
  rig.hw.failProperty(p, platform::kProcessRunningOutput, platform::kScopeGlobal,
                      SimAudioHardware::Op::Get, platform::kStatusUnspecified);
  std::vector<ProcessInfo> const table = rig.port->snapshot();
  ASSERT_GE(table.size(), 1u);
  // The parent is 0 as well, although the kernel knows it: without a pid there is nothing to look
  // it up by.
  EXPECT_EQ(table[0], (ProcessInfo{p, 0, 0, "", false, ""}));
  // Without a pid the kernel's row for 500 is listed again in the second group.
  EXPECT_NE(std::find_if(table.begin(), table.end(),
                         [](ProcessInfo const& r) { return r.pid == 500 && r.objectId == 0; }),
            table.end());
}

// The count sees 101 processes, the 100 added here and this program, so the list has room for 101
// + 64 = 165. Ten late ones give 111 rows, 64 fill the room exactly, and with 100 the last 36 are
// cut off.
TEST(SnapshotTest, AtMostSixtyFourProcessesBeyondTheCount) {
  struct Case {
    int late;  // processes that start between the count and the list
    std::size_t rows;
  } const cases[] = {{0, 101}, {10, 111}, {64, 165}, {100, 165}};
  for (Case const& c : cases) {
    TapsRig rig;
    for (std::int32_t pid = 1000; pid < 1100; ++pid) rig.kernel.add({pid, 1, ""});
    std::vector<platform::FakeKernelProcesses::Row> late;
    for (int i = 0; i < c.late; ++i) late.push_back({2000 + i, 1, ""});
    rig.kernel.setExtraListed(late);
    std::vector<ProcessInfo> const table = rig.port->snapshot();
    EXPECT_EQ(table.size(), c.rows) << c.late;
    // EXPECT_EQ does not end the test, and front() on an empty vector is undefined, hence the
    // check.
    if (!table.empty()) {
      EXPECT_EQ(table.front().pid, 200);
    }
  }
}

TEST(SnapshotTest, OneBundleLookupPerApplicationPath) {
  TapsRig rig;
  rig.app("/Applications/M.app", "com.m", "M.app");
  for (std::int32_t pid = 600; pid < 610; ++pid) {
    rig.process(pid, 1, "/Applications/M.app/Contents/MacOS/M" + std::to_string(pid), "com.m",
                true);
  }
  // Three snapshots of ten processes and one applications call all need the same bundle. Without a
  // cache that outlives a single call, the lookups would grow with each of them.
  for (int i = 0; i < 3; ++i) rig.port->snapshot();
  rig.port->applications({});
  // One identifier and one display-name lookup for the life of the cache.
  EXPECT_EQ(rig.bundles.lookups("/Applications/M.app"), 2);
}

TEST(ApplicationsTest, MainProcessWinsAndNamesComeFromTheBundle) {
  TapsRig rig;
  rig.app("/Applications/A.app", "com.a", "Alpha.app");
  rig.app("/Applications/N.app", "com.n", "");  // no display name
  rig.app("/Applications/Host.app", "x.host", "Host");
  // A's helper (not the main process) plays; A's main process is silent.
  rig.process(300, 1, "/Applications/A.app/Contents/Frameworks/H.app/Contents/MacOS/H",
              "com.a.helper", true);
  rig.process(301, 1, "/Applications/A.app/Contents/MacOS/A", "com.a", false);
  rig.process(302, 1, "/Applications/N.app/Contents/MacOS/N", "com.n", false);
  rig.process(303, 1, "/usr/local/bin/player", "org.player", true);
  rig.process(304, 1, "/usr/local/bin/quiet", "org.quiet", false);  // not playing: no candidate
  rig.process(305, 1, "/Applications/Host.app/Contents/MacOS/Host", "x.host", true);
  rig.process(306, 200, "/usr/bin/child", "org.child", true);  // this program's child: own
  // The host is left out by its bundle identifier. Pid 306 is left out without being named,
  // because its parent 200 is this program, which is an own root by itself.
  std::vector<AppInfo> const apps = rig.port->applications(OwnProcesses{{}, {"x.host"}});
  // Playing applications come first, and each group is sorted by name. com.a counts as playing
  // because its helper does, yet is named after the application. With no display name com.n shows
  // its identifier, and the player outside a bundle shows its executable's name.
  std::vector<AppInfo> const expected = {
      {"com.a", "Alpha", true, {300, 301}},
      {"org.player", "player", true, {303}},
      {"com.n", "com.n", false, {302}},
  };
  EXPECT_EQ(apps, expected);
}

TEST(LinuxKernelProcessesTest, OwnRowHasRealParentAndExecutable) {
  platform::LinuxKernelProcesses kernel;
  std::int32_t const self = kernel.selfPid();
  EXPECT_EQ(self, std::int32_t(getpid()));
  std::int32_t parent = -1;
  ASSERT_TRUE(kernel.parentPid(self, &parent));
  EXPECT_EQ(parent, std::int32_t(getppid()));
  char path[4096];
  int const n = kernel.executablePath(self, path, sizeof path);
  ASSERT_GT(n, 0);
  // The path is built from the returned length, so it does not depend on a terminating zero.
  // canonical resolves the /proc/self/exe link to the same real path.
  EXPECT_EQ(std::filesystem::path(std::string(path, n)),
            std::filesystem::canonical("/proc/self/exe"));
  // A null buffer asks only for the number of processes.
  int const count = kernel.listAllPids(nullptr, 0);
  ASSERT_GT(count, 0);
  // Other processes may start between the two calls, so 64 spare entries keep this program from
  // being pushed out of the list.
  std::vector<std::int32_t> pids(std::size_t(count) + 64);
  // The buffer size is in bytes, 4 for each 32-bit pid, while the result is used as a number of
  // entries.
  int const listed = kernel.listAllPids(pids.data(), pids.size() * 4);
  // The minimum keeps resize from growing the vector and adding zero pids that were never listed.
  pids.resize(std::min<std::size_t>(std::size_t(listed), pids.size()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
  EXPECT_FALSE(kernel.parentPid(0, &parent));
}

TEST(LinuxLayersTest, SnapshotHoldsThisProcessWithItsParent) {
  SystemClock clock;
  // Given only a clock, the port uses the platform's own layers, so this snapshot reads the real
  // /proc.
  CoreAudioTaps port(clock);
  std::vector<ProcessInfo> const table = port.snapshot();
  auto self = std::find_if(table.begin(), table.end(),
                           [](ProcessInfo const& r) { return r.pid == std::int32_t(getpid()); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(*self,
            (ProcessInfo{0, std::int32_t(getpid()), std::int32_t(getppid()), "", false, ""}));
  // No audio process objects on the Linux layer yet: nothing to list, and taps are refused.
  EXPECT_TRUE(port.applications({}).empty());
  test::TapSink sink;
  CaptureResult r = port.openSystem({}, sink);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.message, "macOS refused to capture sound (" +
                           std::to_string(platform::kStatusUnsupported) + ").");
}

// A bundle in a temporary folder with /bin/sleep as its executable, and a process started
// from it.
class RealBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnel-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    app_ = root_ + "/Sleeper.app";
    std::filesystem::create_directories(app_ + "/Contents/MacOS");
    // A copy and not a symbolic link: /proc reports the resolved executable, so a link would lead
    // back to /bin/sleep, outside the bundle.
    std::filesystem::copy_file("/bin/sleep", app_ + "/Contents/MacOS/Sleeper");
    std::filesystem::permissions(app_ + "/Contents/MacOS/Sleeper",
                                 std::filesystem::perms::owner_all);
    std::ofstream(app_ + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "  <key>CFBundleIdentifier</key><string>org.example.sleeper</string>\n"
           "  <key>LSUIElement</key><true/>\n"
           "  <key>CFBundleName</key><string>Sleeper</string>\n"
           "</dict></plist>\n";
    std::string const exe = app_ + "/Contents/MacOS/Sleeper";
    // The 30 second argument also bounds the child's life should TearDown never run.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
    // Started last, once the bundle is complete, so nobody can look up the child's application
    // before its Info.plist exists.
    ASSERT_EQ(posix_spawn(&child_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void TearDown() override {
    // The check matters: kill with pid 0 signals the caller's whole process group, which includes
    // the test program.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      // Collects the killed child; otherwise it would stay in /proc as a zombie and show up in
      // later snapshots of this program.
      waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::string app_;
  pid_t child_ = 0;
};

// The real /proc, seen from a program whose process id is not the test's (the child started
// by the test would otherwise be this program's own).
struct OtherSelf final : platform::KernelProcesses {
  platform::KernelProcesses& real = platform::linuxKernelProcesses();
  int listAllPids(std::int32_t* buffer, std::size_t bytes) override {
    return real.listAllPids(buffer, bytes);
  }
  bool parentPid(std::int32_t pid, std::int32_t* parent) override {
    return real.parentPid(pid, parent);
  }
  int executablePath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    return real.executablePath(pid, buffer, size);
  }
  // ownRoots drops 0, so this program adds no root of its own and the child counts as a foreign
  // application.
  std::int32_t selfPid() override { return 0; }
};

TEST_F(RealBundle, ProcessFromABundleIsListedUnderItsIdentifier) {
  // All that is handed to the port is declared before it, and so is destroyed after it.
  OtherSelf kernel;
  platform::ManualTimebase timebase{1, 1};
  SystemClock clock{timebase};
  SimAudioHardware hw{timebase};
  platform::FakePrivacy privacy;
  Permissions permissions{privacy};
  AppNames names;
  CoreAudioTaps port(clock, ProcessLayers{hw, kernel, platform::linuxBundles(), names},
                     permissions);
  // The audio layer reports the process as it would a playing application.
  ObjectId const object = hw.addProcess({std::int32_t(child_), "org.example.sleeper", true, 0});
  // The child has exec'd once its executable path names the bundle.
  std::string path;
  // Until exec, the child's executable is still the test program. Polls up to 2000 times with 1 ms
  // pauses, about two seconds, and an unreadable path simply counts as not ready yet.
  for (int i = 0; i < 2000 && path.find(".app/") == std::string::npos; ++i) {
    char buffer[4096];
    int n = platform::linuxKernelProcesses().executablePath(std::int32_t(child_), buffer,
                                                            sizeof buffer);
    path = n > 0 ? std::string(buffer, n) : std::string();
    if (path.find(".app/") == std::string::npos) usleep(1000);
  }
  ASSERT_NE(path.find("Sleeper.app/"), std::string::npos);
  std::vector<ProcessInfo> const table = port.snapshot();
  ASSERT_FALSE(table.empty());
  // The two equal identifiers have different sources: the first is what the simulated audio object
  // reports, the second is read from the Info.plist on disk through the child's real executable
  // path.
  EXPECT_EQ(table[0], (ProcessInfo{object, std::int32_t(child_), std::int32_t(getpid()),
                                   "org.example.sleeper", true, "org.example.sleeper"}));
  std::vector<AppInfo> const apps = port.applications({});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0], (AppInfo{"org.example.sleeper", "Sleeper", true, {std::int32_t(child_)}}));
  // The test program itself is the own root: naming its pid hides the child.
  EXPECT_TRUE(port.applications(OwnProcesses{{std::int32_t(getpid())}, {}}).empty());
}

}  // namespace
}  // namespace tarnel::audio
