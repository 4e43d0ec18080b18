#pragma once
// Control requests: one control line (a JSON object) read into a typed `Request` or a
// `RequestError` that can be answered at once, and the two reply lines every request ends
// with. Called on the server thread; keeps no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/json.h"

namespace tarnel::audio {

struct AttachRequest {
  std::string ticket;  // non-empty
  std::int32_t protocol = 0;
};

struct ApplyRequest {
  std::shared_ptr<const ParseResult> result;
};

struct DevicesRequest {
  bool refresh = false;
};

struct TransportRequest {
  // Values of `cmd`.
  static constexpr std::int32_t play = 0;
  static constexpr std::int32_t pause = 1;
  static constexpr std::int32_t stop = 2;
  static constexpr std::int32_t seek = 3;

  std::string player;  // non-empty
  std::int32_t cmd = play;
  std::optional<double> positionMs;  // >= 0; always present for seek
  std::optional<double> at;
};

struct PictureClockReport {
  std::string player;  // non-empty
  std::uint32_t generation = 0;
  double mediaTimeMs = 0.0;  // >= 0
  double at = 0.0;
  double rate = 1.0;  // 0.0625 .. 16
  bool playing = false;
  bool stalled = false;
  double gain = 1.0;  // 0 .. 8
};

struct TalkbackRequest {
  std::string mix;       // non-empty
  std::string talkback;  // non-empty
  std::string holder;    // non-empty
  bool on = false;
};

struct HolderBeat {
  std::string holder;  // non-empty
};

struct LoudnessRequest {
  std::string key;  // empty: every loudness meter
  bool reset = false;
};

struct ListenRequest {
  std::string mix;    // non-empty
  std::string owner;  // non-empty
  std::vector<std::string> scenes;
  std::vector<std::string> cue;
};

struct TimeRequest {
  double t0 = 0.0;
};

struct StatusRequest {};

struct StopRequest {};

struct AccessRequest {
  std::string what;  // "microphone" or "systemAudio"
};

// Alternatives in the order of the ops "attach", "apply", "devices", "transport",
// "pictureClock", "talkback", "holder", "loudness", "listen", "time", "status", "stop", "access".
using RequestBody =
    std::variant<AttachRequest, ApplyRequest, DevicesRequest, TransportRequest, PictureClockReport,
                 TalkbackRequest, HolderBeat, LoudnessRequest, ListenRequest, TimeRequest,
                 StatusRequest, StopRequest, AccessRequest>;

struct Request {
  std::string op;
  std::optional<std::int64_t> id;  // a finite integral number from 0 to below 2^53
  RequestBody body;
};

struct RequestError {
  std::optional<std::int64_t> id;
  std::string code;  // "invalid" or "unknown_op"
  std::string message;
};

// The id of a request or refusal: a finite, integral number from 0 to below 2^53, else none.
std::optional<std::int64_t> requestId(json::Value id);

// Reads one control line (without its line end). Never throws; every failure is an error.
std::variant<Request, RequestError> parseRequest(std::string_view line);

// {"re":<re>,"ok":true[,<fields>]}: fields is empty or further members without braces.
std::string okResponse(std::int64_t re, std::string_view fields);

// {"re":<re or null>,"ok":false,"error":{"code":...,"message":...}}.
std::string errorResponse(std::optional<std::int64_t> re, std::string_view code,
                          std::string_view message);

}  // namespace tarnel::audio
