// The Info.plist reader, the Linux bundle layer on folders made in a temporary directory, the
// serial queue, and the program's capture port on Linux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audio/host/mac/linux_capture_port.h"
#include "audio/host/platform/bundle.h"
#include "audio/host/platform/serial_queue.h"
#include "tests/host_taps/taps_test_support.h"

namespace tarnel::audio {
namespace {

using platform::readInfoPlist;
using Strings = std::map<std::string, std::string>;

// Each row compares the whole map, so a value that should have been skipped fails just as a
// missing one does. In the second row the nested CFBundleName "inner" must not replace or join the
// outer one. The malformed rows expect an empty map, not an error.
TEST(InfoPlistTest, Table) {
  struct Case {
    char const* what;
    std::string text;
    Strings values;
  } const cases[] = {
      {"plain",
       "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><dict>"
       "<key>CFBundleIdentifier</key><string>com.a</string>"
       "<key>CFBundleName</key><string>A</string></dict></plist>",
       {{"CFBundleIdentifier", "com.a"}, {"CFBundleName", "A"}}},
      {"other values skipped",
       "<plist><dict><key>N</key><integer>3</integer><key>T</key><true/>"
       "<key>D</key><dict><key>CFBundleName</key><string>inner</string></dict>"
       "<key>A</key><array><string>x</string><array/></array>"
       "<key>CFBundleName</key><string>outer</string></dict></plist>",
       {{"CFBundleName", "outer"}}},
      {"entities and references",
       "<dict><key>K</key><string>a&amp;b &lt;c&gt; &quot;&apos; "
       "&#65;&#x42;&#x20AC;</string></dict>",
       {{"K", "a&b <c> \"' AB\xE2\x82\xAC"}}},
      {"comments, CDATA, empty string, whitespace",
       "<plist>\n <!-- c --> <dict>\n  <key>E</key> <string/>\n"
       "  <key>C</key><string><![CDATA[x<y]]></string>\n </dict>\n</plist>",
       {{"E", ""}, {"C", "x<y"}}},
      {"later key wins",
       "<dict><key>K</key><string>1</string><key>K</key><string>2</string></dict>",
       {{"K", "2"}}},
      {"empty dictionary", "<plist><dict/></plist>", {}},
      {"not a dictionary", "<plist><array/></plist>", {}},
      {"truncated", "<plist><dict><key>K</key><string>v", {}},
      {"value without key", "<dict><string>v</string></dict>", {}},
      {"bad entity", "<dict><key>K</key><string>&bogus;</string></dict>", {}},
      {"reference too long", "<dict><key>K</key><string>&#1234567890;</string></dict>", {}},
      {"unclosed nested", "<dict><key>K</key><dict><key>x</key></dict>", {}},
      {"binary list", std::string("bplist00\xd1\x01\x02", 11), {}},
      {"empty", "", {}},
  };
  for (Case const& c : cases) EXPECT_EQ(readInfoPlist(c.text), c.values) << c.what;
}

// U+D800 is a surrogate, 0x110000 is one past the last code point 0x10FFFF, and 0 is NUL. Each
// becomes U+FFFD (EF BF BD in UTF-8) and the key is kept, whereas an unknown entity in the table
// above empties the whole result.
TEST(InfoPlistTest, InvalidCodePointsBecomeReplacementCharacters) {
  EXPECT_EQ(readInfoPlist("<dict><key>K</key><string>&#xD800;&#x110000;&#0;</string></dict>"),
            (Strings{{"K", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

class BundleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tarnel-bundles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Makes root_/name/Contents and returns the path without a trailing slash. An empty plist means
  // that no Info.plist is written at all, not that an empty one is.
  std::string bundle(std::string const& name, std::string const& plist) {
    std::string const path = root_ + "/" + name;
    std::filesystem::create_directories(path + "/Contents");
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // test reads it back.
    if (!plist.empty()) std::ofstream(path + "/Contents/Info.plist") << plist;
    return path;
  }
  std::string root_;
};

TEST_F(BundleFolder, IdentifiersAndDisplayNames) {
  platform::LinuxBundles bundles;
  std::string const full =
      bundle("Full.app",
             "<plist><dict><key>CFBundleIdentifier</key><string>org.full</string>"
             "<key>CFBundleDisplayName</key><string>Full Name</string></dict></plist>");
  std::string const bare = bundle("Bare.app", "<plist><dict/></plist>");
  std::string const none = bundle("NoList.app", "");
  std::string const folder = bundle("Folder",
                                    "<plist><dict><key>CFBundleIdentifier</key>"
                                    "<string>org.folder</string></dict></plist>");
  // The name falls back to the last path component when the list gives none, but a path that does
  // not exist gives an empty name too. Folder does hold a list with an identifier, and that list
  // must be ignored.
  struct Case {
    std::string path;
    std::string identifier;
    std::string name;
  } const cases[] = {
      {full, "org.full", "Full Name"},  {full + "/", "org.full", "Full Name"},
      {bare, "", "Bare.app"},           {none, "", "NoList.app"},
      {folder, "", "Folder"},  // not a bundle: no ".app"
      {root_ + "/Missing.app", "", ""},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(bundles.identifier(c.path), c.identifier) << c.path;
    EXPECT_EQ(bundles.displayName(c.path), c.name) << c.path;
  }
}

TEST_F(BundleFolder, AnInfoPlistThatIsNotAFileIsNoList) {
  platform::LinuxBundles bundles;
  std::string const path = bundle("Dir.app", "");
  // On Linux a directory can be opened for reading and only the read itself fails, so a successful
  // open does not prove that there is a list.
  std::filesystem::create_directories(path + "/Contents/Info.plist");
  EXPECT_EQ(bundles.identifier(path), "");
}

TEST(SerialQueueTest, RunsInOrderOnItsOwnThreadAndSyncWaits) {
  platform::SerialQueue queue("test");
  std::vector<int> order;
  std::thread::id ran;
  // The index is captured by value because a job may run after the loop has moved on.
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  // This job queues behind the hundred others, so its return means that they have all finished.
  // That is what lets the test thread read order and ran without a lock.
  queue.sync([&] { ran = std::this_thread::get_id(); });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[std::size_t(i)] = i;
  EXPECT_EQ(order, expected);
  // 100 async jobs and 1 sync job: sync work counts too, and it must be counted before its caller
  // is released.
  EXPECT_EQ(queue.finished(), 101u);
  bool current = false;
  queue.sync([&] { current = queue.isCurrent(); });
  EXPECT_TRUE(current);
}

TEST(SerialQueueTest, DestructorRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  {
    // The inner scope destroys the queue before the count is read. With no sync here, only the
    // destructor can wait for the jobs, and ran is declared outside so that it outlives them.
    platform::SerialQueue queue("test");
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(LinuxCapturePortTest, UnavailableWithTheBuildsSentence) {
  platform::ManualTimebase timebase{1, 1};
  SystemClock clock{timebase};
  std::unique_ptr<CapturePort> port = makeLinuxCapturePort(clock);
  std::string reason;
  EXPECT_FALSE(port->available(&reason));
  EXPECT_EQ(reason, "This build cannot capture this computer's sound.");
  // The reason is optional: a null pointer must be accepted.
  EXPECT_FALSE(port->available(nullptr));
  EXPECT_TRUE(port->applications({}).empty());
  test::TapSink sink;
  CaptureResult r = port->openSystem({}, sink);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.message, reason);
  r = port->openApplication("com.a", {}, sink);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(r.message, reason);
  // No privacy framework on Linux: no usable answer.
  EXPECT_EQ(port->access(), AccessState::unknown);
  // Sets a listener and then clears it with an empty function. Nothing is expected of either call
  // beyond returning.
  port->setChangeListener([] {});
  port->setChangeListener({});
}

}  // namespace
}  // namespace tarnel::audio
