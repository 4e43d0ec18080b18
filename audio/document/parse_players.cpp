// The desired-state document's media players and playout-profile buses.

#include <algorithm>

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

// Builds each player or profile bus as a local record and appends it only at the end of the
// callback, so an early return leaves the element out. A dropped entry has a later effect: the
// SourceIndex is gathered from these lists, so a channel that names it is reported too. Automation
// points and profile channels are sorted here, by time and by key, and unusable ones are skipped
// without a problem.
constexpr double kMaxMediaMs = 1e12;

std::vector<AutomationPoint> readAutomation(json::Value list) {
  std::vector<AutomationPoint> points;
  for (json::Value element : list.elements()) {
    // A point without a numeric time is skipped, because readNumber would otherwise place it at 0
    // ms.
    if (!element.isObject() || element.size() == 0 || !element["atMs"].isNumber()) continue;
    // A missing gain means 1. A point with atMs -5 and gain 9 is stored as time 0 and gain 8.
    points.push_back(
        {readNumber(element, "atMs", 0, 0, kMaxMediaMs), readNumber(element, "gain", 1, 0, 8)});
  }
  // Points at the same time keep their document order, so a step written as two points survives.
  // Clamping can create such ties: -5 and 0 both end up at 0.
  std::stable_sort(
      points.begin(), points.end(),
      [](const AutomationPoint& a, const AutomationPoint& b) { return a.atMs < b.atMs; });
  return points;
}

std::vector<ProfileChannel> readProfileChannels(json::Value channels) {
  std::vector<ProfileChannel> out;
  for (const json::Member& m : channels.members()) {
    // An empty object is enough to create an entry, with gain 0, pan 0 and not muted. Here a
    // missing "muted" means unmuted, unlike in the channels of a mix.
    if (m.key.empty() || !m.value.isObject()) continue;
    out.push_back({std::string(m.key), readNumber(m.value, "gainDb", 0, -120, 24),
                   readNumber(m.value, "pan", 0, -1, 1), readFlag(m.value, "muted")});
  }
  // std::string compares its bytes as unsigned char, a prefix first.
  std::sort(out.begin(), out.end(),
            [](const ProfileChannel& a, const ProfileChannel& b) { return a.key < b.key; });
  return out;
}

}  // namespace

void parsePlayers(json::Value list, std::vector<Player>& out, Ctx& ctx) {
  forEachKeyed(list, "players", ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 Player player;
                 player.id = id;
                 json::Value file = element["file"];
                 // A string url wins over a path when both are given, and only the url marks the
                 // player as remote.
                 if (file["url"].isString()) {
                   player.remote = true;
                   player.file = file["url"].string("");
                 } else if (file["path"].isString()) {
                   player.file = file["path"].string("");
                 } else {
                   ctx.add(at(path, "file"), "A player needs a path or a URL; left out.");
                   // The id already counts as seen, so a later player with the same id is reported
                   // as a duplicate and does not take this one's place.
                   return;
                 }
                 player.mode = oneOf(element["mode"], {"follow", "engine"}, "follow",
                                     at(path, "mode"), ctx) == "engine"
                                   ? Player::engine
                                   : Player::follow;
                 player.inMs = readNumber(element, "inMs", 0, 0, kMaxMediaMs);
                 // Without a number outMs stays unset. Otherwise it is raised to at least inMs,
                 // which must be read first: inMs 5000 with outMs 3000 gives 5000, an empty range
                 // instead of a reversed one.
                 if (element["outMs"].isNumber()) {
                   player.outMs =
                       std::max(readNumber(element, "outMs", 0, 0, kMaxMediaMs), player.inMs);
                 }
                 player.loop = readFlag(element, "loop");
                 // The lower limit keeps the rate above zero: 0 and negative values become 0.0625.
                 player.rate = readNumber(element, "rate", 1, 0.0625, 16);
                 player.automation = readAutomation(element["automation"]);
                 player.prepare = readFlag(element, "prepare");
                 out.push_back(std::move(player));
               });
}

void parseProfiles(json::Value list, std::vector<ProfileBus>& out, Ctx& ctx) {
  forEachKeyed(list, "profiles", ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 // checkBusRef chooses the profile lookup by this prefix, so a profile bus without
                 // it could not be found as an output's bus.
                 if (!id.starts_with("profile:")) {
                   ctx.add(path, "A profile bus id starts with profile:.");
                   return;
                 }
                 ProfileBus bus;
                 bus.id = id;
                 bus.layout =
                     parseLayout(element["layout"], at(path, "layout"), ctx, Layout{}, false);
                 bus.gainDb = readNumber(element, "gainDb", 0, -120, 24);
                 bus.muted = readFlag(element, "muted");
                 bus.strip = parseStrip(element["strip"], at(path, "strip"), ctx);
                 // These two stay unset when absent or not a string, and the names are not checked
                 // here.
                 bus.program = readOptionalString(element, "program");
                 bus.preview = readOptionalString(element, "preview");
                 bus.channels = readProfileChannels(element["channels"]);
                 out.push_back(std::move(bus));
               });
}

}  // namespace tarnel::audio::detail
