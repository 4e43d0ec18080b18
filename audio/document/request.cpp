/*
 * Reads one control line into a typed request and builds the reply lines. parseRequest parses the
 * JSON, takes the id, finds the op in a table and hands the whole root object to that op's reader.
 * A reader returns either a body or a fixed message, which parseRequest wraps in an "invalid"
 * error together with the id. Missing required fields are refused, while optional ones fall back
 * to defaults or are clamped into range.
 */
#include "audio/document/request.h"

#include <cmath>
#include <limits>

#include "audio/document/json.h"

namespace tarnel::audio {

namespace {

// From 2^53 on, a double can no longer hold every integer, so a larger id could be echoed as a
// different number.
constexpr double kTwoPow53 = 9007199254740992.0;

// Either a request body or the message of an "invalid" refusal.
using BodyOrError = std::variant<RequestBody, const char*>;

// Readers check required fields with this first, so the later str calls on those fields do not
// fall back to the empty string.
bool nonEmptyString(json::Value object, std::string_view key) {
  json::Value v = object[key];
  return v.isString() && !v.stringView().empty();
}

std::string str(json::Value object, std::string_view key) {
  return object[key].string("");
}

double clampTo(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Truncates toward zero; a number outside the 32-bit range counts as no number.
std::int32_t toInt32(double d, std::int32_t fallback) {
  // The comparison is negated so that NaN, which fails both tests, also takes the fallback. 3.9
  // becomes 3 and 3e9 becomes the fallback.
  const double t = std::trunc(d);
  if (!(t >= std::numeric_limits<std::int32_t>::min() &&
        t <= std::numeric_limits<std::int32_t>::max())) {
    return fallback;
  }
  return static_cast<std::int32_t>(t);
}

// Elements that are not strings are skipped without an error, so positions in the result may
// differ from those in the input.
std::vector<std::string> strings(json::Value v) {
  std::vector<std::string> out;
  for (json::Value e : v.elements()) {
    if (e.isString()) out.push_back(e.string(""));
  }
  return out;
}

BodyOrError readAttach(json::Value r) {
  if (!nonEmptyString(r, "ticket")) return "attach needs a ticket.";
  return AttachRequest{str(r, "ticket"), toInt32(r["protocol"].number(0), 0)};
}

BodyOrError readApply(json::Value r) {
  json::Value state = r["state"];
  if (!state.isObject()) return "apply needs a state object.";
  // Only a state that is no object refuses the request. Whatever parseDesired finds travels inside
  // the ParseResult, held by a shared pointer to const.
  return ApplyRequest{std::make_shared<const ParseResult>(parseDesired(state))};
}

BodyOrError readDevices(json::Value r) {
  return DevicesRequest{r["refresh"].isTrue()};
}

BodyOrError readTransport(json::Value r) {
  if (!nonEmptyString(r, "player")) return "transport needs a player.";
  TransportRequest t;
  json::Value cmd = r["cmd"];
  std::string_view name = cmd.isString() ? cmd.stringView() : std::string_view();
  if (name == "play") {
    t.cmd = TransportRequest::play;
  } else if (name == "pause") {
    t.cmd = TransportRequest::pause;
  } else if (name == "stop") {
    t.cmd = TransportRequest::stop;
  } else if (name == "seek") {
    t.cmd = TransportRequest::seek;
  } else {
    return "transport cmd is play, pause, stop or seek.";
  }
  t.player = str(r, "player");
  // A position is kept for every command, but only seek insists on one. Negative positions become
  // 0, so -50 seeks to the start.
  if (r["positionMs"].isNumber()) {
    t.positionMs = std::max(r["positionMs"].number(0), 0.0);
  } else if (t.cmd == TransportRequest::seek) {
    return "seek needs positionMs.";
  }
  if (r["at"].isNumber()) t.at = r["at"].number(0);
  return t;
}

BodyOrError readPictureClock(json::Value r) {
  if (!nonEmptyString(r, "player") || !r["mediaTimeMs"].isNumber() || !r["at"].isNumber()) {
    return "pictureClock needs player, mediaTimeMs and at.";
  }
  PictureClockReport p;
  const double g = r["generation"].number(0);
  // The bounds are tested before the cast because converting an out-of-range double to an unsigned
  // integer is undefined in C++. Both -1 and 4294967296 give 0.
  p.generation = (g < 0 || g > 4294967295.0) ? 0 : static_cast<std::uint32_t>(g);
  p.player = str(r, "player");
  p.mediaTimeMs = std::max(r["mediaTimeMs"].number(0), 0.0);
  p.at = r["at"].number(0);
  // An absent rate counts as 1, whereas an explicit 0 is raised to 0.0625; a halted picture is
  // told by playing and stalled, not by the rate.
  p.rate = clampTo(r["rate"].number(1), 0.0625, 16);
  p.playing = r["playing"].isTrue();
  p.stalled = r["stalled"].isTrue();
  p.gain = clampTo(r["gain"].number(1), 0, 8);
  return p;
}

BodyOrError readTalkback(json::Value r) {
  if (!nonEmptyString(r, "mix") || !nonEmptyString(r, "talkback") || !nonEmptyString(r, "holder")) {
    return "talkback needs mix, talkback and holder.";
  }
  return TalkbackRequest{str(r, "mix"), str(r, "talkback"), str(r, "holder"), r["on"].isTrue()};
}

BodyOrError readHolder(json::Value r) {
  if (!nonEmptyString(r, "holder")) return "holder needs a holder.";
  return HolderBeat{str(r, "holder")};
}

// Nothing is required here: a missing key reads as empty, which selects every meter.
BodyOrError readLoudness(json::Value r) {
  return LoudnessRequest{str(r, "key"), r["reset"].isTrue()};
}

BodyOrError readListen(json::Value r) {
  if (!nonEmptyString(r, "mix") || !nonEmptyString(r, "owner")) {
    return "listen needs mix and owner.";
  }
  return ListenRequest{str(r, "mix"), str(r, "owner"), strings(r["scenes"]), strings(r["cue"])};
}

BodyOrError readTime(json::Value r) {
  // Presence is tested apart from the value, since 0 is a legitimate t0.
  if (!r["t0"].isNumber()) return "time needs t0.";
  return TimeRequest{r["t0"].number(0)};
}

BodyOrError readStatus(json::Value) {
  return StatusRequest{};
}
BodyOrError readStop(json::Value) {
  return StopRequest{};
}

BodyOrError readAccess(json::Value r) {
  std::string what = str(r, "what");
  if (what != "microphone" && what != "systemAudio") {
    return "access needs what: microphone or systemAudio.";
  }
  return AccessRequest{std::move(what)};
}

// One table row: the exact, case-sensitive op name and the function that reads its fields from the
// root object.
struct OpReader {
  std::string_view op;
  BodyOrError (*read)(json::Value);
};

// In the order of the alternatives of RequestBody.
constexpr OpReader kReaders[] = {
    {"attach", readAttach},
    {"apply", readApply},
    {"devices", readDevices},
    {"transport", readTransport},
    {"pictureClock", readPictureClock},
    {"talkback", readTalkback},
    {"holder", readHolder},
    {"loudness", readLoudness},
    {"listen", readListen},
    {"time", readTime},
    {"status", readStatus},
    {"stop", readStop},
    {"access", readAccess},
};

}  // namespace

// The fallback -1 lies outside the accepted range, and the negated test also refuses NaN. 7 is an
// id; -1, 7.5 and 2^53 are not.
std::optional<std::int64_t> requestId(json::Value v) {
  if (!v.isNumber()) return std::nullopt;
  const double d = v.number(-1);
  if (!(d >= 0 && d < kTwoPow53) || d != std::floor(d)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::variant<Request, RequestError> parseRequest(std::string_view line) {
  json::Document doc(line);
  if (!doc.ok()) return RequestError{std::nullopt, "invalid", "Not JSON: " + doc.error()};
  json::Value root = doc.root();
  if (!root.isObject()) {
    return RequestError{std::nullopt, "invalid", "A message is a JSON object."};
  }
  // Read before the op, so that the refusals below can still be matched to their request. A bad id
  // is no error here; it just leaves the id empty.
  const std::optional<std::int64_t> id = requestId(root["id"]);
  json::Value opValue = root["op"];
  std::string op = opValue.isString() ? opValue.string("") : std::string();
  for (const OpReader& reader : kReaders) {
    if (reader.op != op) continue;
    BodyOrError body = reader.read(root);
    if (const char* const* message = std::get_if<const char*>(&body)) {
      return RequestError{id, "invalid", *message};
    }
    // The op may be moved out because the loop ends here.
    return Request{std::move(op), id, std::move(std::get<RequestBody>(body))};
  }
  // Reached when no table entry matched. A missing op, one that is not a string and an empty one
  // all share the first message.
  if (op.empty()) return RequestError{id, "unknown_op", "A message needs an op."};
  return RequestError{id, "unknown_op", "Unknown op " + op + "."};
}

// The fields are pasted in unescaped, so the caller must pass finished JSON members without a
// leading comma: 7 with "n":1 gives {"re":7,"ok":true,"n":1}.
std::string okResponse(std::int64_t re, std::string_view fields) {
  std::string out = "{\"re\":" + std::to_string(re) + ",\"ok\":true";
  if (!fields.empty()) {
    out += ',';
    out += fields;
  }
  out += '}';
  return out;
}

// Goes through the writer rather than joining strings, because the message can contain text from
// the request, such as an unknown op.
std::string errorResponse(std::optional<std::int64_t> re, std::string_view code,
                          std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("re");
  if (re) {
    w.value(*re);
  } else {
    w.null();
  }
  w.key("ok");
  w.value(false);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.value(code);
  w.key("message");
  w.value(message);
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace tarnel::audio
