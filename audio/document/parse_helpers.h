#pragma once
// Private to the desired-state parser (the parse_*.cpp files): member readers with defaults and
// clamps, the rule of keyed lists, and the readers of each area of the document. Everything
// runs on the server thread inside one `parseDesired` call.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "audio/document/desired_state.h"
#include "audio/document/json.h"
#include "audio/document/problem.h"

namespace tarnel::audio::detail {

// Ids looked up while reading: hashed, so that a large document does not cost quadratic time.
// The views point into the document or into records that stay put while the set is used.
using IdSet = std::unordered_set<std::string_view>;

template <typename T>
IdSet idsOf(const std::vector<T>& records, std::string T::*member) {
  IdSet ids;
  for (const T& r : records) ids.insert(r.*member);
  return ids;
}

// The ids that mix channels and talkbacks name as their source, gathered once after the
// sources, players and profile buses are read. Points into the state, which must not change
// those lists while the index is used.
struct SourceIndex {
  IdSet sources;
  IdSet players;
  IdSet profiles;

  explicit SourceIndex(const DesiredState& state);
};

// What output bus references are checked against: the views and aux buses of each mix and the
// profile bus ids, gathered once all mixes are in. Points into the state, which must not change
// its mixes or profiles while the index is used.
struct BusIndex {
  struct MixIds {
    IdSet views;
    IdSet buses;
  };
  std::unordered_map<std::string_view, MixIds> mixes;  // the first mix with each id
  IdSet profiles;

  explicit BusIndex(const DesiredState& state);
};

// clamp(x, lo, hi) = lo below lo, hi above hi, else x.
double clampTo(double x, double lo, double hi);

// The number of the member (its default when absent, not a number or not finite), clamped.
inline double readNumber(json::Value object, std::string_view key, double fallback, double lo,
                         double hi) {
  return clampTo(object[key].number(fallback), lo, hi);
}

// True only for the JSON literal true.
inline bool readFlag(json::Value object, std::string_view key) {
  return object[key].isTrue();
}

// The member's string, or empty when absent or not a string.
inline std::string readString(json::Value object, std::string_view key) {
  return object[key].string("");
}

// The member's string when it is a string, else nothing.
std::optional<std::string> readOptionalString(json::Value object, std::string_view key);

// How one keyed list names and checks its ids.
struct KeyedListRule {
  std::string_view idMember = "id";
  std::string_view missing = "Missing or invalid id.";
  std::string_view duplicate = "Duplicate id; the first one is kept.";
  // Channel keys may not begin with "bus:": such keys would collide with the engine's bus
  // state and meter keys.
  bool refuseBusPrefix = false;
};

inline constexpr KeyedListRule kIdRule{};
inline constexpr KeyedListRule kChannelKeyRule{"key", "Missing or invalid key.",
                                               "Duplicate key; the first one is kept.", true};

// Visits the elements of a keyed list in order: an element that is not an object or has no
// usable id is reported at listPath[i]; a repeated id at listPath[id]; every other element is
// handed to read(element, id, elementPath). An id counts as seen once its element passes the
// first check, whatever read then does with it. Absent, non-array or empty lists do nothing.
template <typename Read>
void forEachKeyed(json::Value list, const std::string& listPath, Ctx& ctx,
                  const KeyedListRule& rule, Read&& read) {
  if (!list.isArray()) return;
  std::unordered_set<std::string_view> seen;
  std::size_t index = 0;
  for (json::Value element : list.elements()) {
    const std::size_t i = index++;
    json::Value idValue = element[rule.idMember];
    if (!element.isObject() || !validId(idValue) ||
        (rule.refuseBusPrefix && idValue.stringView().starts_with("bus:"))) {
      ctx.add(item(listPath, std::to_string(i)), std::string(rule.missing));
      continue;
    }
    // The view points into the document, which outlives this walk.
    std::string_view id = idValue.stringView();
    if (!seen.insert(id).second) {
      ctx.add(item(listPath, id), std::string(rule.duplicate));
      continue;
    }
    std::string idText(id);
    read(element, idText, item(listPath, idText));
  }
}

// Keeps the ids for which `refuse` gives an empty message; each other id is reported at path
// with its message.
template <typename Refuse>
std::vector<std::string> filterIds(std::vector<std::string> ids, Refuse&& refuse,
                                   const std::string& path, Ctx& ctx) {
  std::vector<std::string> kept;
  for (std::string& id : ids) {
    if (std::string message = refuse(id); !message.empty()) {
      ctx.add(path, std::move(message));
    } else {
      kept.push_back(std::move(id));
    }
  }
  return kept;
}

// Reads {"mix","view","bus"} of an object; all three empty when it is not an object with members.
BusRef readBusRef(json::Value object);

// Area readers, in the order parseDesired calls them.
void parseEngine(json::Value engine, EngineSettings& out, Ctx& ctx);
void parseSources(json::Value list, std::vector<Source>& out, Ctx& ctx);
void parsePlayers(json::Value list, std::vector<Player>& out, Ctx& ctx);
void parseProfiles(json::Value list, std::vector<ProfileBus>& out, Ctx& ctx);
Mix parseMix(json::Value value, const std::string& path, const std::string& id,
             const SourceIndex& sources, Ctx& ctx);
// Views, Program view placement, Program bus, talkbacks and cue of one mix; needs the mix's
// scenes, buses and channels already read.
void parseMixRest(json::Value value, const std::string& path, const SourceIndex& sources, Mix& mix,
                  Ctx& ctx);
void parseDeviceOutputs(json::Value list, const BusIndex& buses, std::vector<DeviceOutput>& out,
                        Ctx& ctx);
void parseStreamOutputs(json::Value list, const BusIndex& buses, std::vector<StreamOutput>& out,
                        Ctx& ctx);
std::optional<Monitor> parseMonitor(json::Value value, const BusIndex& buses, Ctx& ctx);
std::optional<CueOutput> parseCue(json::Value value);
std::optional<OwnProcesses> parseOwnProcesses(json::Value value);

// A "strip" value (absent or not an object: the default strip).
Strip parseStrip(json::Value v, const std::string& path, Ctx& ctx);

// Appends at most one problem at path when ref names nothing in the state the index was built
// from (whose mixes and profiles are complete).
void checkBusRef(const BusRef& ref, const BusIndex& buses, const std::string& path, Ctx& ctx);

}  // namespace tarnel::audio::detail
