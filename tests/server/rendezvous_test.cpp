// The rendezvous file: atomic replacement through a private temporary file, folders made
// private, the failure texts, and removal only while the file names this process.
#include "audio/server/rendezvous.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnel::audio::net {
namespace {

namespace fs = std::filesystem;

// Exercises writeRendezvous and removeRendezvous on the real file system, in a folder from mkdtemp
// that each fixture test gets fresh and TearDown deletes. The tests prepare the target, its parent
// folders or the temporary name, make the call, and then judge the outcome by contents, mode bits
// and existence as well as by the returned flag. The fixture rebuilds the writer's temporary name,
// so a test can plant something there or check that nothing stayed behind.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat looks at a link itself, not at its target. The mask drops the file type bits, so a plain
// file compares as just 0600.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Rendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarnel-rendezvous-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Has to match the name the writer picks, for example engine.json.77.tmp in process 77; the
  // tests run in the writer's own process.
  std::string temp(const fs::path& path) const {
    return path.string() + "." + std::to_string(::getpid()) + ".tmp";
  }
  fs::path dir;
};

TEST_F(Rendezvous, MakesMissingFoldersPrivateAndWritesExactText) {
  const fs::path path = dir / "a" / "b" / "engine.json";
  std::string error;
  ASSERT_TRUE(writeRendezvous(path, "{\"pid\":1}", error)) << error;
  EXPECT_EQ(readAll(path), "{\"pid\":1}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(temp(path)));
}

TEST_F(Rendezvous, ReplacesAWiderFileWithAPrivateOneWhateverTheUmask) {
  const fs::path path = dir / "engine.json";
  writeFile(path, "old contents that are longer");
  ::chmod(path.c_str(), 0644);
  // With a umask of 0 nothing is masked off, so the 0600 below has to come from the writer. The
  // umask belongs to the whole process, hence it is restored before an assertion can leave the
  // test.
  const mode_t old = ::umask(0);
  std::string error;
  const bool ok = writeRendezvous(path, "new", error);
  ::umask(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(Rendezvous, StaleTemporaryFilesAreReplacedNeverFollowed) {
  const fs::path path = dir / "engine.json";
  const fs::path victim = dir / "victim";
  writeFile(victim, "keep me");
  ::chmod(victim.c_str(), 0644);
  // The link sits exactly where the writer puts its temporary file; opening it as it stands would
  // overwrite the victim.
  fs::create_symlink(victim, temp(path));
  std::string error;
  ASSERT_TRUE(writeRendezvous(path, "text", error)) << error;
  EXPECT_EQ(readAll(victim), "keep me");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(readAll(path), "text");
  EXPECT_FALSE(fs::is_symlink(path));

  // Truncating an existing file keeps its mode, so reusing this one unchanged would carry 0666
  // over to the target.
  writeFile(temp(path), "a stale temporary file");
  ::chmod(temp(path).c_str(), 0666);
  ASSERT_TRUE(writeRendezvous(path, "again", error)) << error;
  EXPECT_EQ(readAll(path), "again");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(Rendezvous, FailureTexts) {
  // A folder that cannot be made: its parent is a plain file.
  writeFile(dir / "file", "");
  const fs::path unwritable = dir / "file" / "sub" / "engine.json";
  std::string error;
  EXPECT_FALSE(writeRendezvous(unwritable, "x", error));
  // A failed write names the temporary file, while a failed rename names the target.
  EXPECT_EQ(error, "Cannot write " + temp(unwritable));

  // The rename fails onto a folder that is not empty; the temporary file goes away.
  const fs::path folder = dir / "taken";
  fs::create_directories(folder / "inside");
  error.clear();
  EXPECT_FALSE(writeRendezvous(folder, "x", error));
  EXPECT_EQ(error, "Cannot replace " + folder.string());
  EXPECT_FALSE(fs::exists(temp(folder)));
}

TEST_F(Rendezvous, RemovedOnlyWhileItNamesThisProcess) {
  struct Case {
    const char* text;
    bool removed;
  };
  const Case cases[] = {
      {"{\"pid\":4242,\"ticket\":\"t\"}", true},
      {"{\"pid\":4242.9}", true},  // the integer part counts
      {"{\"pid\":4243}", false},
      {"{\"pid\":\"4242\"}", false},
      {"{\"pid\":4243,\"pid\":4242}", false},  // the first member counts
      {"{\"pid\":4242,\"pid\":4243}", true},
      {"[4242]", false},
      {"{\"pid\":4242", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "engine.json";
    writeFile(path, c.text);
    removeRendezvous(path, 4242);
    EXPECT_EQ(!fs::exists(path), c.removed) << c.text;
    // Does nothing when the file is already gone, so each case starts without one.
    fs::remove(path);
  }
  removeRendezvous(dir / "missing.json", 4242);  // no error
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

}  // namespace
}  // namespace tarnel::audio::net
