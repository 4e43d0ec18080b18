// The "strip" settings of a channel, aux bus, mix Program or profile bus. Forgiving: numbers
// default and clamp, blocks that are not objects are off; only an unknown band type is reported.

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

// Maps a strip object to a Strip, with parseStrip calling one helper for each larger block. For
// the gate, compressor, de-esser and limiter the presence of an object is the switch, so {} turns
// a gate on with the defaults below, while a missing one gives nullopt. EQ bands and plugin slots
// keep their document order, and unusable elements are skipped.
std::optional<GateSettings> readGate(json::Value v) {
  if (!v.isObject()) return std::nullopt;
  GateSettings g;
  g.thresholdDb = readNumber(v, "thresholdDb", -50, -120, 0);
  g.rangeDb = readNumber(v, "rangeDb", -80, -120, 0);
  g.attackMs = readNumber(v, "attackMs", 1, 0, 1000);
  g.holdMs = readNumber(v, "holdMs", 50, 0, 5000);
  g.releaseMs = readNumber(v, "releaseMs", 150, 0, 10000);
  return g;
}

// A filter corner is on only when the member is a number.
std::optional<double> readCorner(json::Value v, double hi) {
  if (!v.isNumber()) return std::nullopt;
  // Zero does not switch a filter off: it is clamped to 10 and the filter stays on. A value of
  // 30000 becomes 20000 for the high-pass and 24000 for the low-pass, as parseStrip passes
  // different limits.
  return clampTo(v.number(10), 10, hi);
}

std::vector<EqBand> readEq(json::Value list, const std::string& path, Ctx& ctx) {
  std::vector<EqBand> bands;
  for (json::Value element : list.elements()) {
    // Elements past the band limit are skipped before their type is read, so they add no problems.
    if (!element.isObject() || bands.size() >= Strip::maxEqBands) continue;
    EqBand b;
    // The path names the list and not the band, so all bad types in one strip are reported at the
    // same place. A band whose type is none of the three compared below is kept as a peak.
    const std::string type = oneOf(element["type"], {"peak", "lowshelf", "highshelf", "notch"},
                                   "peak", at(path, "eq"), ctx);
    b.type = type == "lowshelf"    ? EqBand::lowShelf
             : type == "highshelf" ? EqBand::highShelf
             : type == "notch"     ? EqBand::notch
                                   : EqBand::peak;
    b.frequency = readNumber(element, "frequency", 1000, 10, 24000);
    b.gainDb = readNumber(element, "gainDb", 0, -48, 48);
    // The lower limit keeps q above zero.
    b.q = readNumber(element, "q", 0.707, 0.05, 40);
    bands.push_back(b);
  }
  return bands;
}

std::optional<CompressorSettings> readCompressor(json::Value v) {
  if (!v.isObject()) return std::nullopt;
  CompressorSettings c;
  c.thresholdDb = readNumber(v, "thresholdDb", -18, -120, 0);
  // A ratio of 1 leaves the level unchanged; smaller values are raised to it, so the compressor
  // cannot act as an expander.
  c.ratio = readNumber(v, "ratio", 3, 1, 100);
  c.kneeDb = readNumber(v, "kneeDb", 6, 0, 48);
  c.attackMs = readNumber(v, "attackMs", 10, 0, 1000);
  c.releaseMs = readNumber(v, "releaseMs", 120, 0, 10000);
  c.makeupDb = readNumber(v, "makeupDb", 0, -24, 48);
  // An unusable id leaves the sidechain at its default without a report, and whether the id exists
  // is not checked here.
  if (validId(v["sidechain"])) c.sidechain = v["sidechain"].string("");
  return c;
}

std::vector<PluginSlot> readPlugins(json::Value list) {
  std::vector<PluginSlot> slots;
  for (json::Value element : list.elements()) {
    // A slot needs a valid id, while a missing path or state is stored as an empty string.
    if (!element.isObject() || !validId(element["id"])) continue;
    slots.push_back({element["id"].string(""), readString(element, "path"),
                     readFlag(element, "bypass"), readString(element, "state")});
  }
  return slots;
}

}  // namespace

Strip parseStrip(json::Value v, const std::string& path, Ctx& ctx) {
  Strip s;
  if (!v.isObject()) return s;
  s.trimDb = readNumber(v, "trimDb", 0, -120, 24);
  // Positions matter: an element that is not the literal true is stored as false and not skipped,
  // so later flags keep their index. Elements beyond maxInvert are ignored.
  for (json::Value e : v["invert"].elements()) {
    if (s.invert.size() >= Strip::maxInvert) break;
    s.invert.push_back(e.isTrue());
  }
  s.gate = readGate(v["gate"]);
  s.highpassHz = readCorner(v["highpassHz"], 20000);
  s.lowpassHz = readCorner(v["lowpassHz"], 24000);
  s.eq = readEq(v["eq"], path, ctx);
  s.compressor = readCompressor(v["compressor"]);
  json::Value deesser = v["deesser"];
  if (deesser.isObject()) {
    // An empty object gives 6500 Hz and -30 dB; a frequency of 500 is raised to 1000.
    s.deesser = DeesserSettings{readNumber(deesser, "frequency", 6500, 1000, 20000),
                                readNumber(deesser, "thresholdDb", -30, -120, 0)};
  }
  json::Value limiter = v["limiter"];
  // The ceiling cannot exceed 0 dB: 3 becomes 0, and a missing value gives -1.
  if (limiter.isObject()) s.limiter = LimiterSettings{readNumber(limiter, "ceilingDb", -1, -60, 0)};
  s.plugins = readPlugins(v["plugins"]);
  return s;
}

}  // namespace tarnel::audio::detail
