// The permission readers and the holder over the fake privacy layer.
#include "audio/host/mac/permissions.h"

#include <gtest/gtest.h>

#include "audio/host/platform/privacy.h"

namespace tarnel::audio {
namespace {

using platform::FakePrivacy;

TEST(PermissionsTest, MicrophoneStatusMapping) {
  struct Case {
    int status;
    AccessState state;
  };
  Case const cases[] = {
      {0, AccessState::not_determined}, {1, AccessState::denied},  // restricted reads as denied
      {2, AccessState::denied},         {3, AccessState::granted},
      {4, AccessState::unknown},        {-1, AccessState::unknown},
  };
  for (Case const& c : cases) {
    FakePrivacy fake;
    fake.micStatus = c.status;
    Permissions permissions(fake);
    EXPECT_EQ(permissions.microphoneAccess(), c.state) << c.status;
  }
}

TEST(PermissionsTest, SystemAudioAnswers) {
  struct Case {
    bool loads, hasPreflight;
    int answer;
    AccessState state;
  };
  Case const cases[] = {
      {true, true, 0, AccessState::granted},        {true, true, 1, AccessState::denied},
      {true, true, 2, AccessState::not_determined}, {true, true, 3, AccessState::unknown},
      {true, true, -1, AccessState::unknown},       {false, true, 0, AccessState::unknown},
      {true, false, 0, AccessState::unknown},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loads << c.hasPreflight << c.answer);
    FakePrivacy fake;
    fake.libraryLoads = c.loads;
    fake.hasPreflight = c.hasPreflight;
    fake.preflightAnswer = c.answer;
    Permissions permissions(fake);
    EXPECT_EQ(permissions.systemAudioAccess(), c.state);
    EXPECT_EQ(permissions.systemAudioAccess(), c.state);
    // The framework is opened once, by its path, whatever it answered.
    EXPECT_EQ(fake.libraryOpens, 1);
    EXPECT_EQ(fake.openedPath, "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC");
    if (c.loads && c.hasPreflight) {
      EXPECT_EQ(fake.lastService, "kTCCServiceAudioCapture");
    }
  }
}

TEST(PermissionsTest, RequestsOnlyWhileUndecided) {
  for (int status : {0, 1, 2, 3}) {
    FakePrivacy fake;
    fake.micStatus = status;
    Permissions permissions(fake);
    permissions.requestMicrophoneAccess();
    EXPECT_EQ(fake.micRequests, status == 0 ? 1 : 0) << status;
  }
  struct Case {
    int answer;
    bool hasRequest;
    int requests;
  };
  for (Case c : {Case{2, true, 1}, Case{0, true, 0}, Case{1, true, 0}, Case{3, true, 0},
                 Case{2, false, 0}}) {
    FakePrivacy fake;
    fake.preflightAnswer = c.answer;
    fake.hasRequest = c.hasRequest;
    Permissions permissions(fake);
    permissions.requestSystemAudioAccess();
    EXPECT_EQ(fake.accessRequests, c.requests) << c.answer << c.hasRequest;
  }
  FakePrivacy unloaded;
  unloaded.libraryLoads = false;
  Permissions permissions(unloaded);
  permissions.requestSystemAudioAccess();
  EXPECT_EQ(unloaded.accessRequests, 0);
}

TEST(PermissionsTest, HolderFromTheResponsibleProcess) {
  struct Case {
    char const* what;
    bool hasResponsible;
    int responsible;
    char const* path;  // null: unreadable
    char const* displayName;
    char const* bundleName;
    char const* bundle;  // the bundle path looked up
    char const* holder;
  };
  Case const cases[] = {
      {"file name of the bundle", true, 3000, "/Applications/Example.app/Contents/MacOS/Example",
       "", "", "/Applications/Example.app", "Example"},
      {"display name first", true, 3000, "/Applications/Example.app/Contents/MacOS/Example",
       "Shown", "Named", "/Applications/Example.app", "Shown"},
      {"bundle name next", true, 3000, "/Applications/Example.app/Contents/MacOS/Example", "",
       "Named", "/Applications/Example.app", "Named"},
      {"nested bundle: the outer one", true, 3000,
       "/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "", "",
       "/Applications/Outer.app", "Outer"},
      {"no bundle in the path", true, 3000, "/usr/local/bin/tool", "", "", "", "Tarnel"},
      {"responsible for itself", true, 4000, "/Applications/Example.app/Contents/MacOS/Example", "",
       "", "", "Tarnel"},
      {"no responsible process", true, 0, "/Applications/Example.app/Contents/MacOS/Example", "",
       "", "", "Tarnel"},
      {"no responsibility function", false, 3000,
       "/Applications/Example.app/Contents/MacOS/Example", "", "", "", "Tarnel"},
      {"unreadable path", true, 3000, nullptr, "", "", "", "Tarnel"},
      {"bundle at the root", true, 3000, "Root.app/Contents/MacOS/Root", "", "", "Root.app",
       "Root"},
      {"nameless bundle", true, 3000, "/x/.app/Contents/MacOS/y", "", "", "/x/.app", "Tarnel"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrivacy fake;
    fake.pid = 4000;
    fake.hasResponsible = c.hasResponsible;
    fake.responsiblePid = c.responsible;
    if (c.path != nullptr) fake.paths[c.responsible] = c.path;
    fake.info[{c.bundle, "CFBundleDisplayName"}] = c.displayName;
    fake.info[{c.bundle, "CFBundleName"}] = c.bundleName;
    Permissions permissions(fake);
    EXPECT_EQ(permissions.permissionHolderName(), c.holder);
    EXPECT_EQ(fake.lastBundlePath, c.bundle);
    if (c.hasResponsible) {
      EXPECT_EQ(fake.responsibleAskedFor, 4000);
    }
    // Found once per process.
    fake.responsiblePid = 3001;
    EXPECT_EQ(permissions.permissionHolderName(), c.holder);
    EXPECT_LE(fake.responsibleCalls, 1);
  }
}

TEST(PermissionsTest, LinuxFindsNoFramework) {
  // The process's object on the Linux layer: the lookups by name find nothing.
  EXPECT_EQ(systemAudioAccess(), AccessState::unknown);
  requestSystemAudioAccess();
  EXPECT_EQ(microphoneAccess(), AccessState::unknown);
  EXPECT_EQ(permissionHolderName(), "Tarnel");
}

}  // namespace
}  // namespace tarnel::audio
