// The permission and capture sentences, byte for byte.
#include "audio/host/mac/permission_texts.h"

#include <gtest/gtest.h>

namespace tarnel::audio {
namespace {

std::string const kMicSettings =
    " in System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Microphone.";
std::string const kCaptureSettings =
    " in System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Screen & System Audio "
    "Recording (System Audio Recording Only), then quit and open ";

TEST(PermissionTextsTest, MicrophoneDenied) {
  struct Case {
    std::string holder, text;
  };
  Case const cases[] = {
      {"",
       "Tarnel is not allowed to record audio. Allow it in the system's privacy settings "
       "(Microphone)."},
      {"Tarnel", "Tarnel is not allowed to record audio. Allow Tarnel" + kMicSettings},
      {"Studio",
       "Studio is not allowed to record audio (macOS asks Studio because it started "
       "Tarnel here). Allow Studio" +
           kMicSettings},
      {"tarnel",
       "tarnel is not allowed to record audio (macOS asks tarnel because it started "
       "Tarnel here). Allow tarnel" +
           kMicSettings},
  };
  for (Case const& c : cases) EXPECT_EQ(microphoneDeniedText(c.holder), c.text) << c.holder;
}

TEST(PermissionTextsTest, CaptureDenied) {
  EXPECT_EQ(captureDeniedText("Studio"),
            "Studio is not allowed to record this computer's sound (macOS asks Studio because it "
            "started Tarnel here). Allow Studio" +
                kCaptureSettings + "Studio again.");
  std::string const plain = "Tarnel is not allowed to record this computer's sound. Allow Tarnel" +
                            kCaptureSettings + "Tarnel again.";
  EXPECT_EQ(captureDeniedText(""), plain);
  EXPECT_EQ(captureDeniedText("Tarnel"), plain);
}

TEST(PermissionTextsTest, CaptureSilent) {
  struct Case {
    bool system, heard;
    std::string holder, text;
  };
  std::string const why = " (macOS asks Studio because it started Tarnel here)";
  Case const cases[] = {
      {true, true, "Studio",
       "Something is playing on this computer, but Tarnel hears only silence: Studio needs "
       "permission to record this computer's sound" +
           why + ". Allow Studio" + kCaptureSettings + "Studio again."},
      {false, false, "Studio",
       "The application is playing, but macOS has not started the capture: Studio needs "
       "permission to record this computer's sound" +
           why + ". Allow Studio" + kCaptureSettings + "Studio again."},
      {true, false, "",
       "Something is playing on this computer, but macOS has not started the capture: Tarnel "
       "needs permission to record this computer's sound. Allow Tarnel" +
           kCaptureSettings + "Tarnel again."},
      {false, true, "Tarnel",
       "The application is playing, but Tarnel hears only silence: Tarnel needs permission to "
       "record this computer's sound. Allow Tarnel" +
           kCaptureSettings + "Tarnel again."},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(captureSilentText(c.system, c.heard, c.holder), c.text)
        << c.system << c.heard << c.holder;
  }
}

}  // namespace
}  // namespace tarnel::audio
