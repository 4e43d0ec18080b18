// The desired-state document's outputs: device outputs, stream outputs, the monitor and the cue
// output, and the check of the bus each of them plays.

#include "audio/document/parse_helpers.h"

namespace tarnel::audio::detail {

namespace {

constexpr double kMaxDelayMs = 10000;

void report(const std::string& path, const char* message, Ctx& ctx) {
  ctx.add(path, message);
}

}  // namespace

BusRef readBusRef(json::Value object) {
  if (!object.isObject() || object.size() == 0) return {};
  return {readString(object, "mix"), readString(object, "view"), readString(object, "bus")};
}

void checkBusRef(const BusRef& ref, const DesiredState& state, const std::string& path, Ctx& ctx) {
  const Mix* mix = nullptr;
  for (const Mix& m : state.mixes) {
    if (m.id == ref.mix) {
      mix = &m;
      break;
    }
  }
  if (ref.bus == "cue") return;
  if (ref.bus.starts_with("profile:")) {
    for (const ProfileBus& p : state.profiles) {
      if (p.id == ref.bus) return;
    }
    return report(path, "Unknown profile bus; the output is silent.", ctx);
  }
  if (!mix) return report(path, "Unknown mix; the output is silent.", ctx);
  bool viewFound = false;
  for (const View& v : mix->views) viewFound = viewFound || v.id == ref.view;
  if (!viewFound) return report(path, "Unknown view; the output is silent.", ctx);
  if (ref.bus == "program") return;
  bool busFound = false;
  for (const Bus& b : mix->buses) busFound = busFound || b.id == ref.bus;
  if (!busFound) return report(path, "Unknown bus; the output is silent.", ctx);
  if (ref.view != "program") {
    report(path, "Aux buses exist only in the program view; the output is silent.", ctx);
  }
}

void parseDeviceOutputs(json::Value list, const DesiredState& state, std::vector<DeviceOutput>& out,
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
                 if (!layout.isAbsent()) {
                   o.layout = parseLayout(layout, at(path, "layout"), ctx, Layout{}, false);
                 }
                 checkBusRef(o.from, state, at(path, "from"), ctx);
                 out.push_back(std::move(o));
               });
}

void parseStreamOutputs(json::Value list, const DesiredState& state, std::vector<StreamOutput>& out,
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
                 checkBusRef(o.from, state, at(path, "from"), ctx);
                 out.push_back(std::move(o));
               });
}

std::optional<Monitor> parseMonitor(json::Value value, const DesiredState& state, Ctx& ctx) {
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
  checkBusRef(m.from, state, "monitor", ctx);
  return m;
}

std::optional<CueOutput> parseCue(json::Value value) {
  if (!value.isObject()) return std::nullopt;
  return CueOutput{readString(value, "device"), parseMatrix(value["routing"], 0),
                   readNumber(value, "levelDb", 0, -120, 24)};
}

}  // namespace tarnel::audio::detail
