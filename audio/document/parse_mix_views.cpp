// The rest of one mix: views with the Program view placed first, the Program bus, talkbacks and
// the cue. Runs after the mix's scenes, buses and channels are read.

#include <algorithm>

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

// Completes a Mix by resolving the names in its remaining members against the scenes, aux buses
// and channels already stored there. Open scenes, talkback targets and cue keys go through
// filterIds, which drops each unknown id with a problem and keeps the record around it. View ids
// are judged by form alone: "scene:" is refused because nothing follows the prefix, while
// "scene:a" passes whether or not scene a exists.
bool isViewId(std::string_view id) {
  return id == "program" || id == "preview" || (id.starts_with("scene:") && id.size() > 6) ||
         (id.starts_with("design:") && id.size() > 7);
}

void readViews(json::Value list, const std::string& mixPath, Mix& mix, Ctx& ctx) {
  const IdSet scenes = idsOf(mix.scenes, &Scene::id);
  forEachKeyed(list, at(mixPath, "views"), ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 if (!isViewId(id)) {
                   ctx.add(path, "A view is program, preview, scene:<id> or design:<owner>.");
                   return;
                 }
                 const std::string openPath = at(path, "open");
                 View view{id, filterIds(
                                   idList(element["open"], openPath, ctx),
                                   [&](const std::string& s) {
                                     return scenes.contains(s)
                                                ? std::string()
                                                : "Unknown scene " + s + "; left out.";
                                   },
                                   openPath, ctx)};
                 mix.views.push_back(std::move(view));
               });
  // forEachKeyed lets each id through once, so there is at most one match.
  auto program = std::find_if(mix.views.begin(), mix.views.end(),
                              [](const View& v) { return v.id == "program"; });
  if (program == mix.views.end()) {
    // Reached also when the document has no view list at all; the added view has no open scenes.
    mix.views.insert(mix.views.begin(), View{"program", {}});
  } else {
    // Rotating keeps the order of the other views, which a swap would not: preview, scene:a,
    // program, scene:b becomes program, preview, scene:a, scene:b. A Program view already in front
    // stays put.
    std::rotate(mix.views.begin(), program, program + 1);
  }
}

ProgramSettings readProgram(json::Value v, const std::string& mixPath, Ctx& ctx) {
  ProgramSettings p;
  const std::string stripPath = at(at(mixPath, "program"), "strip");
  // An absent, non-object or empty value still gets its strip from parseStrip, but parseMatrix is
  // not run, so routing and the other fields keep their ProgramSettings defaults.
  if (!v.isObject() || v.size() == 0) {
    p.strip = parseStrip(json::Value(), stripPath, ctx);
    return p;
  }
  p.gainDb = readNumber(v, "gainDb", 0, -120, 24);
  p.muted = readFlag(v, "muted");
  p.strip = parseStrip(v["strip"], stripPath, ctx);
  p.routing = parseMatrix(v["routing"], -8);
  // Only a number counts here. The object form that readPan accepts for channels reads as 0.
  p.pan = readNumber(v, "pan", 0, -1, 1);
  p.delayMs = readNumber(v, "delayMs", 0, 0, 10000);
  p.faderDb = readNumber(v, "faderDb", 0, -120, 24);
  return p;
}

void readTalkbacks(json::Value list, const std::string& mixPath, const SourceIndex& index, Mix& mix,
                   Ctx& ctx) {
  // Saves building the bus id set when there is nothing to read.
  if (!list.isArray() || list.size() == 0) return;
  const IdSet buses = idsOf(mix.buses, &Bus::id);
  forEachKeyed(list, at(mixPath, "talkbacks"), ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 Talkback tb;
                 tb.id = id;
                 tb.source = readString(element, "source");
                 // Only the sources list is searched, so the id of a player or a profile bus is
                 // reported as unknown. The talkback is kept either way.
                 if (!index.sources.contains(tb.source)) {
                   ctx.add(at(path, "source"), "Unknown source; the talkback is silent.");
                 }
                 tb.routing = parseMatrix(element["routing"], 0);
                 tb.gainDb = readNumber(element, "gainDb", 0, -120, 24);
                 const std::string targetsPath = at(path, "targets");
                 // "program" is tested first to get its own message; no aux bus is lost by that,
                 // since readBuses refuses the id. With one bus b1, targets program, b1 and zz
                 // leave b1 and add two problems.
                 tb.targets = filterIds(
                     idList(element["targets"], targetsPath, ctx),
                     [&](const std::string& t) -> std::string {
                       if (t == "program") return "Talkback never reaches Program; left out.";
                       if (buses.contains(t)) return {};
                       return "Unknown bus " + t + "; left out.";
                     },
                     targetsPath, ctx);
                 // The upper limit of 0 means a dim cannot raise the level: 6 becomes 0, and a
                 // missing value gives -12.
                 tb.dimDb = readNumber(element, "dimDb", -12, -120, 0);
                 mix.talkbacks.push_back(std::move(tb));
               });
}

void readCue(json::Value cue, const std::string& mixPath, Mix& mix, Ctx& ctx) {
  // Without a cue object, cueAfl and cueKeys keep their Mix defaults.
  if (!cue.isObject()) return;
  const std::string cuePath = at(mixPath, "cue");
  mix.cueAfl = oneOf(cue["mode"], {"pfl", "afl"}, "pfl", at(cuePath, "mode"), ctx) == "afl";
  const std::string keysPath = at(cuePath, "keys");
  const IdSet channels = idsOf(mix.channels, &Channel::key);
  mix.cueKeys = filterIds(
      idList(cue["keys"], keysPath, ctx),
      [&](const std::string& k) {
        return channels.contains(k) ? std::string() : "Unknown channel " + k + "; left out.";
      },
      keysPath, ctx);
}

}  // namespace

void parseMixRest(json::Value value, const std::string& path, const SourceIndex& sources, Mix& mix,
                  Ctx& ctx) {
  // None of these four readers uses what another one stores, so their order decides only the order
  // in which problems are added.
  readViews(value["views"], path, mix, ctx);
  mix.program = readProgram(value["program"], path, ctx);
  readTalkbacks(value["talkbacks"], path, sources, mix, ctx);
  readCue(value["cue"], path, mix, ctx);
}

}  // namespace tarnel::audio::detail
