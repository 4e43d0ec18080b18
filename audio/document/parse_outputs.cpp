// The desired-state document's outputs: device outputs, stream outputs, the monitor and the cue
// output, and the check of the bus each of them plays.

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

// Turns the output sections of the document into records, each carrying the bus reference it
// plays, except the cue output, which names no bus. References are stored as written and then
// compared with the BusIndex by checkBusRef, which only adds a problem, so an output with a bad
// reference is still returned. The index has to be complete before any of these readers runs, or
// good references would be reported. Delays of device and stream outputs share the cap below.
constexpr double kMaxDelayMs = 10000;

void report(const std::string& path, const char* message, Ctx& ctx) {
  ctx.add(path, message);
}

}  // namespace

BusRef readBusRef(json::Value object) {
  // An empty reference is not refused here; checkBusRef looks up its empty ids like any others.
  if (!object.isObject() || object.size() == 0) return {};
  return {readString(object, "mix"), readString(object, "view"), readString(object, "bus")};
}

BusIndex::BusIndex(const DesiredState& state) : profiles(idsOf(state.profiles, &ProfileBus::id)) {
  // The loop variable must stay a reference: the map key and the sets view strings inside m, and a
  // copy would be gone after each pass.
  for (const Mix& m : state.mixes) {
    // try_emplace leaves an existing entry alone and returns fresh as false, so a later mix with
    // the same id does not replace the views and buses of the first.
    auto [it, fresh] = mixes.try_emplace(m.id);
    if (fresh) it->second = {idsOf(m.views, &View::id), idsOf(m.buses, &Bus::id)};
  }
}

// The tests run from the widest name to the narrowest and each failure returns, which keeps it to
// one problem per reference. For an existing mix with a preview view and aux bus b1, view preview
// with bus program passes, while view preview with bus b1 gets as far as the last test and is
// reported there.
void checkBusRef(const BusRef& ref, const BusIndex& buses, const std::string& path, Ctx& ctx) {
  // The cue bus is accepted whatever mix and view say.
  if (ref.bus == "cue") return;
  // Profile buses belong to no mix, so mix and view are not looked at. The profile ids keep their
  // prefix, hence the whole string is compared.
  if (ref.bus.starts_with("profile:")) {
    if (buses.profiles.contains(ref.bus)) return;
    return report(path, "Unknown profile bus; the output is silent.", ctx);
  }
  auto mix = buses.mixes.find(ref.mix);
  if (mix == buses.mixes.end()) return report(path, "Unknown mix; the output is silent.", ctx);
  // readViews puts a Program view into each mix, so "program" passes this test even if the
  // document lists no views.
  if (!mix->second.views.contains(ref.view)) {
    return report(path, "Unknown view; the output is silent.", ctx);
  }
  if (ref.bus == "program") return;
  if (!mix->second.buses.contains(ref.bus)) {
    return report(path, "Unknown bus; the output is silent.", ctx);
  }
  if (ref.view != "program") {
    report(path, "Aux buses exist only in the program view; the output is silent.", ctx);
  }
}

void parseDeviceOutputs(json::Value list, const BusIndex& buses, std::vector<DeviceOutput>& out,
                        Ctx& ctx) {
  forEachKeyed(list, "deviceOutputs", ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 DeviceOutput o;
                 o.id = id;
                 o.enabled = readFlag(element, "enabled");
                 o.device = readString(element, "device");
                 o.exclusive = readFlag(element, "exclusive");
                 o.from = readBusRef(element["from"]);
                 o.routing = parseMatrix(element["routing"], 0);
                 o.delayMs = readNumber(element, "delayMs", 0, 0, kMaxDelayMs);
                 json::Value layout = element["layout"];
                 // An absent layout leaves the DeviceOutput default in place. Stream outputs
                 // differ: they call parseLayout in either case.
                 if (!layout.isAbsent()) {
                   o.layout = parseLayout(layout, at(path, "layout"), ctx, Layout{}, false);
                 }
                 checkBusRef(o.from, buses, at(path, "from"), ctx);
                 out.push_back(std::move(o));
               });
}

void parseStreamOutputs(json::Value list, const BusIndex& buses, std::vector<StreamOutput>& out,
                        Ctx& ctx) {
  forEachKeyed(list, "streamOutputs", ctx, kIdRule,
               [&](json::Value element, const std::string& id, const std::string& path) {
                 StreamOutput o;
                 o.id = id;
                 o.from = readBusRef(element["from"]);
                 o.layout =
                     parseLayout(element["layout"], at(path, "layout"), ctx, Layout{}, false);
                 o.videoDelayMs = readNumber(element, "videoDelayMs", 0, 0, kMaxDelayMs);
                 o.delayMs = readNumber(element, "delayMs", 0, 0, kMaxDelayMs);
                 checkBusRef(o.from, buses, at(path, "from"), ctx);
                 out.push_back(std::move(o));
               });
}

std::optional<Monitor> parseMonitor(json::Value value, const BusIndex& buses, Ctx& ctx) {
  // A missing monitor and an empty one differ: {} still yields a Monitor with default values,
  // whose empty reference is then checked.
  if (!value.isObject()) return std::nullopt;
  Monitor m;
  // The monitor's bus is named by its own members; a "from" member is ignored.
  m.from = {readString(value, "mix"), readString(value, "view"), readString(value, "bus")};
  m.device = readString(value, "device");
  m.routing = parseMatrix(value["routing"], 0);
  m.levelDb = readNumber(value, "levelDb", 0, -120, 24);
  m.exclusive = readFlag(value, "exclusive");
  json::Value layout = value["layout"];
  if (!layout.isAbsent()) m.layout = parseLayout(layout, "monitor.layout", ctx, Layout{}, false);
  checkBusRef(m.from, buses, "monitor", ctx);
  return m;
}

// Has no Ctx and so reports nothing. An empty object gives a cue output with an empty device name
// and a level of 0 dB; a level of 30 is clamped to 24.
std::optional<CueOutput> parseCue(json::Value value) {
  if (!value.isObject()) return std::nullopt;
  return CueOutput{readString(value, "device"), parseMatrix(value["routing"], 0),
                   readNumber(value, "levelDb", 0, -120, 24)};
}

}  // namespace tarnel::audio::detail
