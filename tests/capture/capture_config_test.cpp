#include "capture/capture_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel {
namespace {

TEST(ChannelConfig, ReadsAddressAndToken) {
  ChannelConfig c;
  ASSERT_TRUE(parseChannelConfig(R"({"address":"/tmp/h.sock","token":"t\u00e9\"x"})", c));
  EXPECT_EQ(c.address, "/tmp/h.sock");
  EXPECT_EQ(c.token, "t\xC3\xA9\"x");
}

TEST(ChannelConfig, RefusesMissingOrWrongMembers) {
  const char* cases[] = {
      R"({"address":"/tmp/h.sock"})",                  // no token
      R"({"token":"abc"})",                            // no address
      R"({"address":5,"token":"abc"})",                // not a string
      R"({"address":"/tmp/a\u0000b","token":"abc"})",  // zero byte in the path
      R"({"nested":{"address":"/a","token":"b"}})",    // only top-level members count
      R"(["address","token"])",                        // not an object
      R"({"address":"/a","token":"b")",                // cut short
      "",
  };
  for (const char* text : cases) {
    ChannelConfig c;
    EXPECT_FALSE(parseChannelConfig(text, c)) << text;
  }
}

TEST(ChannelConfig, EmptyTokenIsAllowed) {
  ChannelConfig c;
  ASSERT_TRUE(parseChannelConfig(R"({"address":"/a","token":""})", c));
  EXPECT_EQ(c.token, "");
}

TEST(CaptureRequest, EmptyObjectKeepsDefaults) {
  CaptureRequest r;
  parseCaptureRequest("{}", r);
  EXPECT_EQ(r.encoder, "video");
  EXPECT_EQ(r.kind, "screen");
  EXPECT_EQ(r.sourceId, "");
  EXPECT_EQ(r.frameRate, 60);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.fit, "contain");
  EXPECT_EQ(r.quality, "high");
}

TEST(CaptureRequest, FrameRateRules) {
  const std::pair<const char*, int> cases[] = {
      {R"({"frameRate":0})", 60},          {R"({"frameRate":-5})", 60},
      {R"({"frameRate":500})", 240},       {R"({"frameRate":240})", 240},
      {R"({"frameRate":29.97})", 29},      {R"({"frameRate":"30"})", 60},
      {R"({"frameRate":30})", 30},         {R"({"frameRate":1e300})", 60},
      {R"({"frameRate":5000000000})", 60}, {R"({"frameRate":null})", 60},
  };
  for (const auto& [text, expected] : cases) {
    CaptureRequest r;
    parseCaptureRequest(text, r);
    EXPECT_EQ(r.frameRate, expected) << text;
  }
  // A fraction with hundreds of leading zeros (it crashed the reader's full-precision
  // conversion) truncates to 0, so the default stays.
  CaptureRequest r;
  parseCaptureRequest(R"({"frameRate":0.)" + std::string(510, '0') + "152}", r);
  EXPECT_EQ(r.frameRate, 60);
}

TEST(CaptureRequest, ReadsEveryMember) {
  CaptureRequest r;
  parseCaptureRequest(R"({"encoder":"x","kind":"window","sourceId":"window:12",)"
                      R"("sourceName":"Notes","frameRate":30,"width":1280,"height":720,)"
                      R"("fit":"fill","maxHeight":1080,"quality":"low","ffmpegPath":"/bin/f"})",
                      r);
  EXPECT_EQ(r.encoder, "x");
  EXPECT_EQ(r.kind, "window");
  EXPECT_EQ(r.sourceId, "window:12");
  EXPECT_EQ(r.sourceName, "Notes");
  EXPECT_EQ(r.frameRate, 30);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  EXPECT_EQ(r.fit, "fill");
  EXPECT_EQ(r.maxHeight, 1080);
  EXPECT_EQ(r.quality, "low");
  EXPECT_EQ(r.ffmpegPath, "/bin/f");
}

// A string value that spells a key must not stand in for the key: this request asks for a
// window, whatever its title says.
TEST(CaptureRequest, StringValuesNeverStandInForKeys) {
  CaptureRequest r;
  parseCaptureRequest(R"({"sourceName":"kind","sourceId":"screen:1","kind":"window"})", r);
  EXPECT_EQ(r.kind, "window");
  EXPECT_EQ(r.sourceName, "kind");
  EXPECT_EQ(r.sourceId, "screen:1");
}

TEST(CaptureRequest, NestedMembersAreNotTopLevel) {
  CaptureRequest r;
  parseCaptureRequest(R"({"options":{"kind":"window","frameRate":5}})", r);
  EXPECT_EQ(r.kind, "screen");
  EXPECT_EQ(r.frameRate, 60);
}

TEST(CaptureRequest, EscapesAreDecoded) {
  CaptureRequest r;
  parseCaptureRequest(R"({"sourceName":"a\"b\\c\nd\u00e9\t"})", r);
  EXPECT_EQ(r.sourceName, "a\"b\\c\nd\xC3\xA9\t");
}

TEST(CaptureRequest, FirstDuplicateWinsAndWrongTypesLeaveFields) {
  CaptureRequest r;
  parseCaptureRequest(R"({"kind":"window","kind":"screen","quality":7,"width":true})", r);
  EXPECT_EQ(r.kind, "window");
  EXPECT_EQ(r.quality, "high");
  EXPECT_EQ(r.width, 0);
}

TEST(CaptureRequest, UnreadableTextKeepsDefaults) {
  const char* cases[] = {"not json", R"({"kind":"window")", "[1]", "{\"kind\":\"wi\xFFndow\"}"};
  for (const char* text : cases) {
    CaptureRequest r;
    parseCaptureRequest(text, r);
    EXPECT_EQ(r.kind, "screen") << text;
    EXPECT_EQ(r.frameRate, 60);
  }
}

}  // namespace
}  // namespace tarnel
