// The program's configuration from its two environment variables: the channel configuration
// ("TARNEL_CAPTURE_CHANNEL") and the capture request ("TARNEL_DESKTOP_CAPTURE"). Parsed once on
// the main thread before anything starts.
#pragma once

#include <cstdint>
#include <string>

namespace tarnel {

struct ChannelConfig {
  std::string address;  // filesystem path of the host's Unix-domain stream socket
  std::string token;    // body of the hello message
};

struct CaptureRequest {
  std::string encoder = "video";
  std::string kind = "screen";  // exactly "window" selects window capture
  std::string sourceId;         // "window:N" or "screen:N"
  std::string sourceName;       // window title to match
  int32_t frameRate = 60;
  int32_t width = 0;
  int32_t height = 0;
  std::string fit = "contain";  // only "fill" scales to fit
  int32_t maxHeight = 0;
  std::string quality = "high";  // "low", "medium", anything else is high
  std::string ffmpegPath;
};

// Reads "address" and "token" from the top-level object; false when the text is not a JSON
// object, when either is missing or not a string, or when the address holds a zero byte.
bool parseChannelConfig(const std::string& json, ChannelConfig& out);

// Reads the top-level members it knows; a missing member or one of the wrong type leaves the
// field as it was. Then frameRate <= 0 becomes 60 and above 240 becomes 240. A text that is not
// a JSON object changes nothing and gives false with a sentence in error: guessing what an
// unreadable request meant could capture more of the screen than was asked for.
bool parseCaptureRequest(const std::string& json, CaptureRequest& out, std::string& error);

}  // namespace tarnel
