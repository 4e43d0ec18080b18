/*
 * Turns what the device and capture ports report into JSON text, one array per call and one object
 * per entry, in the order the port gives them. Neither function keeps state or adds a line end,
 * and an empty list gives an empty array.
 */
#include "audio/server/list_modes.h"

#include "audio/document/json.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

std::string deviceListLine(DevicePort& devices) {
  json::Writer w;
  w.beginArray();
  for (const DeviceInfo& d : devices.list()) {
    w.beginObject();
    w.key("key");
    w.value(d.key);
    w.key("name");
    w.value(d.name);
    w.key("inputs");
    w.value(d.inputs);
    w.key("outputs");
    w.value(d.outputs);
    w.key("defaultSampleRate");
    w.value(d.defaultSampleRate);
    w.key("isDefaultInput");
    w.value(d.isDefaultInput);
    w.key("isDefaultOutput");
    w.value(d.isDefaultOutput);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

std::string applicationListLine(CapturePort& captures) {
  json::Writer w;
  w.beginArray();
  // When capture is unavailable the applications are not asked for, and the result is still a
  // valid, empty array.
  if (captures.available(nullptr)) {
    for (const AppInfo& app : captures.applications(OwnProcesses{})) {
      w.beginObject();
      w.key("key");
      w.value(app.key);
      w.key("name");
      w.value(app.name);
      w.key("playing");
      w.value(app.playing);
      w.key("pids");
      w.beginArray();
      for (std::int32_t pid : app.pids) w.value(pid);
      w.endArray();
      w.endObject();
    }
  }
  w.endArray();
  return w.take();
}

}  // namespace tarnel::audio
