#include "capture/capture_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel {
namespace {

// Parses a request that must be readable.
void parseReadable(const std::string& text, CaptureRequest& r) {
  std::string error;
  EXPECT_TRUE(parseCaptureRequest(text, r, error)) << text << ": " << error;
}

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
  parseReadable("{}", r);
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
    parseReadable(text, r);
    EXPECT_EQ(r.frameRate, expected) << text;
  }
  // A fraction with hundreds of leading zeros (it crashed the reader's full-precision
  // conversion) truncates to 0, so the default stays.
  CaptureRequest r;
  parseReadable(R"({"frameRate":0.)" + std::string(510, '0') + "152}", r);
  EXPECT_EQ(r.frameRate, 60);
}

TEST(CaptureRequest, ReadsEveryMember) {
  CaptureRequest r;
  parseReadable(R"({"encoder":"x","kind":"window","sourceId":"window:12",)"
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
  parseReadable(R"({"sourceName":"kind","sourceId":"screen:1","kind":"window"})", r);
  EXPECT_EQ(r.kind, "window");
  EXPECT_EQ(r.sourceName, "kind");
  EXPECT_EQ(r.sourceId, "screen:1");
}

TEST(CaptureRequest, NestedMembersAreNotTopLevel) {
  CaptureRequest r;
  parseReadable(R"({"options":{"kind":"window","frameRate":5}})", r);
  EXPECT_EQ(r.kind, "screen");
  EXPECT_EQ(r.frameRate, 60);
}

TEST(CaptureRequest, EscapesAreDecoded) {
  CaptureRequest r;
  parseReadable(R"({"sourceName":"a\"b\\c\nd\u00e9\t"})", r);
  EXPECT_EQ(r.sourceName, "a\"b\\c\nd\xC3\xA9\t");
}

TEST(CaptureRequest, FirstDuplicateWinsAndWrongTypesLeaveFields) {
  CaptureRequest r;
  parseReadable(R"({"kind":"window","kind":"screen","quality":7,"width":true})", r);
  EXPECT_EQ(r.kind, "window");
  EXPECT_EQ(r.quality, "high");
  EXPECT_EQ(r.width, 0);
}

// Guessing at an unreadable request (a window request with a trailing comma) would capture the
// whole display instead; it is refused with a sentence that says where the text went wrong, and
// the request is left as it was.
TEST(CaptureRequest, UnreadableTextIsRefusedWithItsFault) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"window","sourceId":"window:7",})",
       "The capture request is not valid JSON: missing a name for object member at offset 39."},
      {R"({"kind":"window")",
       "The capture request is not valid JSON: missing a comma or '}' after an object member at "
       "offset 16."},
      {"not json", "The capture request is not valid JSON: invalid value at offset 1."},
      {"", "The capture request is not valid JSON: the document is empty at offset 0."},
      {"{\"kind\":\"wi\xFFndow\"}",
       "The capture request is not valid JSON: invalid encoding in string at offset 11."},
      {std::string("{\"kind\":\"window\"}\0", 18),
       "The capture request is not valid JSON: a zero byte at offset 17."},
      {"[1]", "The capture request is not a JSON object."},
      {"\"window\"", "The capture request is not a JSON object."},
  };
  for (const auto& [text, expected] : cases) {
    CaptureRequest r;
    r.sourceName = "kept";
    std::string error;
    EXPECT_FALSE(parseCaptureRequest(text, r, error)) << text;
    EXPECT_EQ(error, expected) << text;
    EXPECT_EQ(r.kind, "screen") << text;
    EXPECT_EQ(r.sourceName, "kept") << text;
  }
}

}  // namespace
}  // namespace tarnel
