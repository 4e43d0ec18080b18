// One mix of the desired-state document: its layout, scenes, aux buses and channels, in the
// order whose problems the controller sees. Views, Program, talkbacks and cue follow in
// parse_mix_views.cpp.

#include <algorithm>
#include <unordered_set>

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

// Fills one Mix in stages, each relying on what earlier stages stored. The mix layout comes first
// because readBuses hands it to parseLayout for each bus, and scenes and buses precede channels
// because channels are checked against their ids. parseMix then prunes the minus lists and passes
// the same Mix on to parseMixRest. An unknown source or scene adds a problem through ctx but the
// channel stays in the list, whereas a send to an unknown or repeated bus is dropped.
Scene readScene(json::Value element, const std::string& id) {
  return {id, readNumber(element, "gainDb", 0, -120, 24), readFlag(element, "muted"),
          readNumber(element, "fadeMs", 0, 0, 60000)};
}

void readBuses(json::Value list, const std::string& mixPath, Mix& mix, Ctx& ctx) {
  forEachKeyed(list, at(mixPath, "buses"), ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 // checkBusRef answers for these names before it looks at a mix's aux buses, so an
                 // aux bus carrying one of them could not be reached by an output. The comparison
                 // is exact: "program" is refused, "Program" is not.
                 if (id == "program" || id == "cue" || id.starts_with("profile:")) {
                   ctx.add(path, "This bus id is reserved.");
                   return;
                 }
                 Bus bus;
                 bus.id = id;
                 // A bus without a string name shows its id as its name.
                 bus.name = element["name"].string(id);
                 bus.layout =
                     parseLayout(element["layout"], at(path, "layout"), ctx, mix.layout, false);
                 // Any result other than "mixMinus" becomes sends, which is also the fallback
                 // passed in.
                 bus.mode = oneOf(element["mode"], {"sends", "mixMinus"}, "sends", at(path, "mode"),
                                  ctx) == "mixMinus"
                                ? BusMode::mixMinus
                                : BusMode::sends;
                 bus.minus = idList(element["minus"], at(path, "minus"), ctx);
                 bus.gainDb = readNumber(element, "gainDb", 0, -120, 24);
                 bus.muted = readFlag(element, "muted");
                 bus.strip = parseStrip(element["strip"], at(path, "strip"), ctx);
                 mix.buses.push_back(std::move(bus));
               });
}

// Takes the first of ref, player and profile that holds a string, in table order, and ignores the
// rest: {"ref":"a","player":"b"} gives ref "a" even when "a" is unknown and "b" exists. A member
// of another type is passed over. Kind and id are stored before the lookup, so an unknown id is
// reported yet kept; with no string at all, ch keeps its default source fields.
void readChannelSource(json::Value source, const SourceIndex& index, const std::string& path,
                       Channel& ch, Ctx& ctx) {
  struct Choice {
    std::string_view member;
    SourceRefKind kind;
    const IdSet* ids;
    const char* unknown;
  };
  const Choice choices[] = {
      {"ref", SourceRefKind::ref, &index.sources, "Unknown source; the channel is silent."},
      {"player", SourceRefKind::player, &index.players, "Unknown player; the channel is silent."},
      {"profile", SourceRefKind::profile, &index.profiles,
       "Unknown profile; the channel is silent."},
  };
  for (const Choice& c : choices) {
    json::Value v = source[c.member];
    if (!v.isString()) continue;
    ch.sourceKind = c.kind;
    ch.source = v.string("");
    if (!c.ids->contains(ch.source)) ctx.add(path, c.unknown);
    return;
  }
  ctx.add(path, "A channel needs a source (ref, player or profile); the channel is silent.");
}

// The JSON type picks the pan form: a number is a plain pan, an object switches to surround, and
// anything else leaves the Channel defaults without a report. So -3 becomes -1, and {"x":2}
// becomes x 1, y 0, center 0, lfeDb -120.
void readPan(json::Value pan, Channel& ch) {
  if (pan.isNumber()) {
    ch.pan = clampTo(pan.number(0), -1, 1);
  } else if (pan.isObject()) {
    ch.panIsSurround = true;
    ch.surround = {readNumber(pan, "x", 0, -1, 1), readNumber(pan, "y", 0, -1, 1),
                   readNumber(pan, "center", 0, 0, 1), readNumber(pan, "lfeDb", -120, -120, 0)};
  }
}

void readSends(json::Value list, const IdSet& busIds, const std::string& path, Channel& ch,
               Ctx& ctx) {
  std::size_t j = 0;
  IdSet sent;  // views into the document's "bus" strings
  for (json::Value element : list.elements()) {
    // j advances for rejected elements too, so the path gives the position in the document and not
    // in ch.sends. With buses a and b, a list naming a, x, a keeps element 0, reports 1 as unknown
    // and 2 as a second send.
    const std::string sendPath = item(path, std::to_string(j++));
    Send send;
    send.bus = readString(element, "bus");
    if (!busIds.contains(send.bus)) {
      ctx.add(sendPath, "Unknown bus; the send is left out.");
      continue;
    }
    // The view is taken from the document and not from send.bus, because send lives for one pass
    // and is moved from below; a view of its string would dangle.
    if (!sent.insert(element["bus"].stringView()).second) {
      ctx.add(sendPath, "A second send to the same bus; the first one is kept.");
      continue;
    }
    send.on = readFlag(element, "on");
    send.gainDb = readNumber(element, "gainDb", 0, -120, 24);
    send.pre = readFlag(element, "pre");
    ch.sends.push_back(std::move(send));
  }
}

void readChannels(json::Value list, const std::string& mixPath, const SourceIndex& index, Mix& mix,
                  Ctx& ctx) {
  // Both sets hold views into strings of mix.scenes and mix.buses, so the callback below must not
  // alter those lists; it appends to mix.channels only.
  const IdSet sceneIds = idsOf(mix.scenes, &Scene::id);
  const IdSet busIds = idsOf(mix.buses, &Bus::id);
  forEachKeyed(list, at(mixPath, "channels"), ctx, kChannelKeyRule,
               [&](json::Value element, const std::string& key, const std::string& path) {
                 Channel ch;
                 ch.key = key;
                 ch.scene = readOptionalString(element, "scene");
                 // A channel that names no scene passes without a report. An unknown scene stays
                 // in ch.scene after the report.
                 if (ch.scene && !sceneIds.contains(*ch.scene)) {
                   ctx.add(at(path, "scene"), "Unknown scene; the channel is silent.");
                 }
                 readChannelSource(element["source"], index, at(path, "source"), ch, ctx);
                 ch.routing = parseMatrix(element["routing"], 0);
                 ch.layout =
                     parseLayout(element["layout"], at(path, "layout"), ctx, Layout{}, true);
                 ch.gainDb = readNumber(element, "gainDb", 0, -120, 24);
                 // Unlike readFlag, which the scenes and buses use, this treats a missing or
                 // malformed "muted" as muted: only the literal false opens a channel.
                 ch.muted = !element["muted"].isFalse();
                 ch.delayMs = readNumber(element, "delayMs", 0, 0, 10000);
                 readPan(element["pan"], ch);
                 ch.strip = parseStrip(element["strip"], at(path, "strip"), ctx);
                 readSends(element["sends"], busIds, at(path, "sends"), ch, ctx);
                 mix.channels.push_back(std::move(ch));
               });
}

// A bus may name channels that come after it, so its minus list is checked once all channels
// are in.
void filterMinus(const std::string& mixPath, Mix& mix, Ctx& ctx) {
  const IdSet keys = idsOf(mix.channels, &Channel::key);
  for (Bus& bus : mix.buses) {
    // filterIds takes the list by value, so the old list is moved out before the kept ids are
    // assigned back. With "mic" as the only channel, a minus list of mic and gone becomes just
    // mic, with one problem at this bus's minus path.
    bus.minus = filterIds(
        std::move(bus.minus),
        [&](const std::string& key) {
          return keys.contains(key) ? std::string() : "Unknown channel " + key + "; left out.";
        },
        at(item(at(mixPath, "buses"), bus.id), "minus"), ctx);
  }
}

}  // namespace

// The sets view strings inside the records, so appending to one of these vectors could move its
// records and leave the views dangling.
SourceIndex::SourceIndex(const DesiredState& state)
    : sources(idsOf(state.sources, &Source::id)),
      players(idsOf(state.players, &Player::id)),
      profiles(idsOf(state.profiles, &ProfileBus::id)) {}

// Absent lists are no error, as forEachKeyed returns at once for them. A mix with nothing but an
// id therefore comes back without channels, though with the Program view that parseMixRest adds.
Mix parseMix(json::Value value, const std::string& path, const std::string& id,
             const SourceIndex& sources, Ctx& ctx) {
  Mix mix;
  mix.id = id;
  mix.layout = parseLayout(value["layout"], at(path, "layout"), ctx, Layout{}, false);
  forEachKeyed(value["scenes"], at(path, "scenes"), ctx, kIdRule,
               [&](json::Value element, const std::string& sceneId, const std::string&) {
                 mix.scenes.push_back(readScene(element, sceneId));
               });
  readBuses(value["buses"], path, mix, ctx);
  readChannels(value["channels"], path, sources, mix, ctx);
  filterMinus(path, mix, ctx);
  parseMixRest(value, path, sources, mix, ctx);
  return mix;
}

}  // namespace tarnel::audio::detail
