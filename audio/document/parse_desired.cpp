// The desired-state document: top-level order, protocol, revision, time, engine settings,
// sources and own processes, and the readers shared by the other parse_*.cpp files.

#include <rapidjson/document.h>

#include <cmath>

#include "audio/document/desired_state.h"
#include "audio/document/parse_helpers.h"

namespace tarnel::audio {
namespace detail {

// NaN fails both comparisons and comes back unchanged, so the bounds hold only for a real number.
double clampTo(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Keeps "not given" apart from "given but empty": an empty JSON string yields an engaged optional
// holding "", while a missing member, null or a number yields nullopt.
std::optional<std::string> readOptionalString(json::Value object, std::string_view key) {
  json::Value v = object[key];
  if (!v.isString()) return std::nullopt;
  return v.string("");
}

namespace {

// The first member "protocol" must be the number 1; the document is read on either way.
void checkProtocol(json::Value document, Ctx& ctx) {
  json::Value v = document["protocol"];
  if (!v.isNumber()) {
    ctx.add("protocol", "The document names no protocol; this engine speaks protocol 1.");
    return;
  }
  // A number too large for a double reads as infinity; it is still a protocol other than 1.
  const double n = v.number(HUGE_VAL);
  if (n == 1.0) return;
  ctx.add("protocol", "Protocol " + json::formatNumber(n) + " is not 1.");
}

// floor(number), negatives as 0, clamped below the engine's "nothing applied yet" value.
// Integers are taken exactly, so two revisions above 2^53 stay distinct.
std::uint64_t readRev(json::Value v) {
  if (!v.isNumber()) return 0;
  const rapidjson::Value& raw = *v.raw();
  // Going through a double would merge neighbours: 9007199254740993 would become 9007199254740992.
  if (raw.IsUint64()) return std::min<std::uint64_t>(raw.GetUint64(), DesiredState::maxRev);
  // This test also holds for small non-negative integers, so it means "negative" only because the
  // unsigned test comes first.
  if (raw.IsInt64()) return 0;  // a negative integer
  const double d = std::floor(v.number(0));
  // What remains is a fraction or a number outside the integer types: 7.9 gives 7, while 0.7 and
  // -3.5 give 0.
  if (!(d > 0)) return 0;
  // 2^64 and above (and infinity) do not fit; the largest double below 2^64 converts exactly.
  if (d >= 18446744073709551616.0) return DesiredState::maxRev;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(d), DesiredState::maxRev);
}

// A number member truncated toward zero that must be one of `allowed`; the range test happens
// on the double, so no out-of-range conversion can occur.
std::int32_t readChoice(json::Value v, std::initializer_list<std::int32_t> allowed,
                        std::int32_t fallback, const char* path, const char* message, Ctx& ctx) {
  // A missing or non-numeric member takes the fallback silently; only a number outside the list is
  // reported.
  if (!v.isNumber()) return fallback;
  // 48000.7 becomes 48000 and is accepted, while 47999.9 becomes 47999 and is reported.
  const double t = std::trunc(v.number(0));
  for (std::int32_t a : allowed) {
    if (t == a) return a;
  }
  ctx.add(path, message);
  return fallback;
}

}  // namespace

void parseEngine(json::Value engine, EngineSettings& out, Ctx& ctx) {
  // Leaves the caller's settings as they were and reports nothing, so an absent or empty engine
  // object means the defaults.
  if (!engine.isObject() || engine.size() == 0) return;
  out.sampleRate =
      readChoice(engine["sampleRate"], {44100, 48000, 96000}, 48000, "engine.sampleRate",
                 "The sample rate is 44100, 48000 or 96000; using 48000.", ctx);
  out.blockFrames =
      readChoice(engine["blockFrames"], {64, 128, 256, 512, 1024}, 256, "engine.blockFrames",
                 "The block is 64, 128, 256, 512 or 1024 frames; using 256.", ctx);

  json::Value clock = engine["clock"];
  if (clock.isObject() && validId(clock["device"])) {
    // The device is stored only in this branch; in every other case clockDevice keeps the value it
    // came with. An absent clock or the string "internal" is accepted quietly, but a JSON null is
    // not absent and is reported.
    out.clockDevice = clock["device"].string("");
  } else if (!clock.isAbsent() && !(clock.isString() && clock.stringView() == "internal")) {
    ctx.add("engine.clock", "The clock is \"internal\" or { device }; using internal.");
  }

  const std::string profile = oneOf(engine["profile"], {"low-latency", "balanced", "safe"},
                                    "balanced", "engine.profile", ctx);
  out.profile = profile == "low-latency" ? EngineSettings::lowLatency
                : profile == "safe"      ? EngineSettings::safe
                                         : EngineSettings::balanced;
}

void parseSources(json::Value list, std::vector<Source>& out, Ctx& ctx) {
  forEachKeyed(
      list, "sources", ctx, kIdRule,
      [&](json::Value element, const std::string& id, const std::string& path) {
        json::Value kind = element["kind"];
        // A kind that is not an object and a type that is not a string both give an empty view
        // here, so they end in the unknown-type branch without separate checks.
        std::string_view type = kind.isObject() ? kind["type"].stringView() : "";
        Source source;
        source.id = id;
        if (type == "device") {
          source.kind = DeviceSourceKind{readString(kind, "device"), readFlag(kind, "exclusive")};
        } else if (type == "system") {
          source.kind = SystemSourceKind{};
        } else if (type == "application") {
          source.kind = ApplicationSourceKind{readString(kind, "appKey")};
        } else if (type == "embedded") {
          source.kind = EmbeddedSourceKind{readString(kind, "stream")};
        } else if (type == "generator") {
          GeneratorSourceKind g;
          g.pink = oneOf(kind["wave"], {"sine", "pink"}, "sine", at(at(path, "kind"), "wave"),
                         ctx) == "pink";
          g.frequency = readNumber(kind, "frequency", 1000, 1, 24000);
          g.levelDb = readNumber(kind, "levelDb", -20, -120, 0);
          source.kind = g;
        } else {
          ctx.add(at(path, "kind"), "Unknown source type; left out.");
          // Leaves only this callback, before the push_back, so nothing of the element is stored.
          return;
        }
        // The enabled flag sits on the element itself, whereas the type and its settings are read
        // from the nested kind object.
        source.enabled = readFlag(element, "enabled");
        out.push_back(std::move(source));
      });
}

// Returns nullopt only when the value is not an object. An object without usable entries still
// gives an engaged result with empty lists, so callers can tell the two apart. Unusable entries
// are skipped without a report, and repeats are kept.
std::optional<OwnProcesses> parseOwnProcesses(json::Value value) {
  if (!value.isObject()) return std::nullopt;
  OwnProcesses own;
  for (json::Value pid : value["pids"].elements()) {
    if (!pid.isNumber()) continue;
    const double d = pid.number(0);
    // The range is tested on the double before the cast, because converting a value that does not
    // fit the integer type is undefined. 1234 is kept; 0, 4.5 and 2147483648 are dropped.
    if (d >= 1 && d <= 2147483647.0 && d == std::floor(d)) {
      own.pids.push_back(static_cast<std::int32_t>(d));
    }
  }
  for (json::Value bundle : value["bundles"].elements()) {
    if (bundle.isString() && !bundle.stringView().empty()) own.bundles.push_back(bundle.string(""));
  }
  return own;
}

}  // namespace detail

// Reads the sections in dependency order: sources, players and profiles first, then the mixes that
// refer to them, then the outputs that refer to buses. Only a top value that is not an object sets
// ok to false here; the problems collected afterwards leave it alone, so a result can be ok and
// still carry problems.
ParseResult parseDesired(json::Value const& document) {
  using namespace detail;
  ParseResult result;
  Ctx ctx{&result.problems};
  if (!document.isObject()) {
    result.ok = false;
    ctx.add("", "The desired state is not an object.");
    return result;
  }
  DesiredState& state = result.state;
  checkProtocol(document, ctx);
  state.rev = readRev(document["rev"]);
  // Without a numeric member the state keeps its default time.
  if (document["at"].isNumber()) state.at = document["at"].number(0);
  parseEngine(document["engine"], state.engine, ctx);
  parseSources(document["sources"], state.sources, ctx);
  parsePlayers(document["players"], state.players, ctx);
  parseProfiles(document["profiles"], state.profiles, ctx);
  // Has to be built after the three lists above are filled and before the first mix is parsed,
  // since every mix is given this index.
  const SourceIndex sources(state);
  forEachKeyed(document["mixes"], "mixes", ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 Mix mix = parseMix(element, path, id, sources, ctx);
                 state.mixes.push_back(std::move(mix));
               });
  // Built only once all mixes are in the state, because the device outputs, stream outputs and
  // monitor below name their buses through it.
  const BusIndex buses(state);
  parseDeviceOutputs(document["deviceOutputs"], buses, state.deviceOutputs, ctx);
  parseStreamOutputs(document["streamOutputs"], buses, state.streamOutputs, ctx);
  state.monitor = parseMonitor(document["monitor"], buses, ctx);
  // Takes no bus index, as the cue output names no bus, and no context, so it cannot add to the
  // problem list; the same holds for the own processes.
  state.cue = parseCue(document["cue"]);
  state.ownProcesses = parseOwnProcesses(document["ownProcesses"]);
  return result;
}

}  // namespace tarnel::audio
