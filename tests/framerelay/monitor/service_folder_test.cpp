// Where services live: socket files in a folder of the user's own that nobody else may enter,
// under XDG_RUNTIME_DIR when that is the user's, else in /tmp/tarnel-fr-<uid>; folders that
// others could enter or replace are refused, and a name whose holder ended is taken over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "framerelay/frame_relay.h"
#include "framerelay/monitor.h"
#include "framerelay/platform/message_port.h"
#include "tests/framerelay/monitor/monitor_support.h"

namespace fr::test {
namespace {

namespace pf = platform;

class ServiceFolder : public ::testing::Test {
 protected:
  // An empty base would make folder "/tarnel-fr" at the file system root, where the tests below
  // create and delete things.
  void SetUp() override { ASSERT_FALSE(base.empty()); }

  // lstat does not follow links, so a symlink to a socket does not count as one.
  static bool isSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  // Members initialise in declaration order: runtime must come before base, and base before
  // folder.
  RuntimeFolder runtime;
  std::string base = runtime.path();
  std::string folder = base + "/tarnel-fr";
  std::string name = uniqueServiceName("folder");
};

TEST_F(ServiceFolder, ServicesAreSocketsInAFolderOfTheUsersOwn) {
  char err[128] = {};
  ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask drops the file type bits and keeps the permissions, which must be exactly 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(isSocket(folder + "/" + name));

  // A viewer of the same user finds it there.
  const uint8_t token[kTokenBytes] = {1, 2, 3};
  ASSERT_EQ(fr_client_attach(name.c_str(), token, kTokenBytes, ::getpid(), err, sizeof(err)), 0)
      << err;
  fr_client_detach();

  // Stopping gives the name back: the socket goes, and the name can be checked in again.
  fr_mon_stop();
  EXPECT_FALSE(isSocket(folder + "/" + name));
  // Reusing the same name shows that the stop released it, not just that the file is gone.
  ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
  fr_mon_stop();
}

TEST_F(ServiceFolder, NamesThatAreNoPlainFileNamesStayInsideTheFolder) {
  // Used as they are, these would climb out of the folder, need a subfolder or hide from a plain
  // listing. The 100-character one with "/tarnel-fr/" before it is already 111 bytes, more than
  // the 108 that a Linux socket address holds.
  const std::string names[] = {"../escape", "a/b", ".hidden", std::string(100, 'n'),
                               std::string(127, '/')};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    pf::PortName service = pf::kNoPort;
    ASSERT_EQ(pf::bootstrapCheckIn(n.c_str(), &service), pf::kBootstrapSuccess);
    pf::PortName send = pf::kNoPort;
    EXPECT_EQ(pf::bootstrapLookUp(n.c_str(), &send), pf::kBootstrapSuccess);
    pf::releaseSendRight(send);
    // "../escape" taken literally from inside the folder would land here.
    EXPECT_FALSE(isSocket(base + "/escape"));
    pf::destroyReceiveRight(service);
  }
  // Nothing is left once every right is destroyed.
  const std::string count = "test -z \"$(ls -A '" + folder + "')\"";
  // ls -A also lists dot files, so a leftover from ".hidden" would show.
  EXPECT_EQ(std::system(count.c_str()), 0);
}

TEST_F(ServiceFolder, FoldersThatOthersCouldEnterOrReplaceAreRefused) {
  // Each make builds a bad folder before any service starts. The modes are set with chmod after
  // mkdir because the umask can strip bits from mkdir's own mode.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool needsRoot;
  } cases[] = {
      {"open to the group",
       [](const std::string& f) { ::mkdir(f.c_str(), 0700), ::chmod(f.c_str(), 0750); }, false},
      {"open to others",
       [](const std::string& f) { ::mkdir(f.c_str(), 0700), ::chmod(f.c_str(), 0701); }, false},
      {"a link to a folder of the user's",
       [this](const std::string& f) {
         ::mkdir((base + "/real").c_str(), 0700);
         // The target is a 0700 folder of the user's, so the link itself is the only ground for
         // refusal.
         EXPECT_EQ(::symlink((base + "/real").c_str(), f.c_str()), 0);
       },
       false},
      {"a file",
       [](const std::string& f) { EXPECT_EQ(std::system(("touch '" + f + "'").c_str()), 0); },
       false},
      {"owned by another user",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         // The mode stays 0700, which leaves ownership as the only difference. Giving a folder
         // away takes root, hence needsRoot.
         EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.make(folder);
    char err[128] = {};
    EXPECT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "bootstrap_check_in failed: permission denied");
    const uint8_t token[kTokenBytes] = {};
    // The viewer's side must refuse too, or it could connect to a socket that someone else placed
    // in the folder.
    EXPECT_EQ(fr_client_attach(name.c_str(), token, kTokenBytes, ::getpid(), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "bootstrap_look_up failed: permission denied");
    // rm removes a link and not its target, so "real" is named separately. Each case needs the
    // path free again for its own make.
    const std::string rm = "rm -rf '" + folder + "' '" + base + "/real'";
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }
}

TEST_F(ServiceFolder, WithoutARuntimeFolderOfTheUsersTheFolderInTmpIsUsed) {
  // Unlike the fixture's folder this one is shared with whatever else the user runs, so the test
  // looks only for its own unique name and leaves the folder in place.
  const std::string perUser = "/tmp/tarnel-fr-" + std::to_string(::geteuid());
  struct Case {
    const char* what;
    std::function<void()> runtime;
    bool needsRoot;
  } cases[] = {
      {"unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }, false},
      {"empty", [] { ::setenv("XDG_RUNTIME_DIR", "", 1); }, false},
      {"relative", [] { ::setenv("XDG_RUNTIME_DIR", "tmp", 1); }, false},
      {"missing", [this] { ::setenv("XDG_RUNTIME_DIR", (base + "/none").c_str(), 1); }, false},
      {"another user's",
       [this] {
         // Root can still write here, so only a check of the owner sends the service to /tmp. The
         // owner is put back after the loop.
         EXPECT_EQ(::chown(base.c_str(), 65534, 65534), 0);
         ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.runtime();
    pf::PortName service = pf::kNoPort;
    ASSERT_EQ(pf::bootstrapCheckIn(name.c_str(), &service), pf::kBootstrapSuccess);
    EXPECT_TRUE(isSocket(perUser + "/" + name));
    // Checked as well as the /tmp path, so that a socket made in both places would fail.
    EXPECT_FALSE(isSocket(folder + "/" + name));
    pf::destroyReceiveRight(service);
    EXPECT_FALSE(isSocket(perUser + "/" + name));
  }
  ::chown(base.c_str(), ::geteuid(), ::getegid());
}

TEST_F(ServiceFolder, ANameIsHeldWhileItsRightLivesAndTakenOverWhenItsHolderEnded) {
  pf::PortName first = pf::kNoPort;
  ASSERT_EQ(pf::bootstrapCheckIn(name.c_str(), &first), pf::kBootstrapSuccess);
  pf::PortName second = pf::kNoPort;
  // The holder is this same process: a name is refused while its right lives, whoever asks.
  EXPECT_EQ(pf::bootstrapCheckIn(name.c_str(), &second), pf::kBootstrapNameInUse);
  char err[128] = {};
  EXPECT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "bootstrap_check_in failed: service name already in use");
  pf::destroyReceiveRight(first);

  // A holder that ends without giving the name back leaves its socket file behind.
  const std::string other = uniqueServiceName("ended");
  // The child leaves through _exit, which runs no destructors or exit handlers, so nothing there
  // gives the name back; it also keeps the child from running the rest of the tests.
  const pid_t child = ::fork();
  if (child == 0) {
    pf::PortName held = pf::kNoPort;
    ::_exit(pf::bootstrapCheckIn(other.c_str(), &held) == pf::kBootstrapSuccess ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 means a normal exit with code 0, so the child did hold the name before it ended.
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(isSocket(folder + "/" + other));
  pf::PortName send = pf::kNoPort;
  // The file alone does not make a service: with no holder behind it, the lookup reports the name
  // as unknown.
  EXPECT_EQ(pf::bootstrapLookUp(other.c_str(), &send), pf::kBootstrapUnknownService);
  // Starting on the leftover file must replace it, and the lookup that follows then reaches the
  // new holder.
  ASSERT_EQ(fr_mon_start(other.c_str(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(pf::bootstrapLookUp(other.c_str(), &send), pf::kBootstrapSuccess);
  pf::releaseSendRight(send);
  fr_mon_stop();
}

}  // namespace
}  // namespace fr::test
