// The members texts the server sends: the engine, devices and status snapshots, and the
// answers to parked "devices" requests.
#include <cmath>

#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"
#include "audio/server/wire_names.h"

namespace tarnel::audio {

// Reads the sample rate and block size from the Host's settings on each call, so a text kept from
// before a settings change would be stale.
std::string EngineServer::Impl::engineFields() {
  json::Writer w;
  w.beginObject();
  w.key("engine");
  w.beginObject();
  w.key("version");
  w.value(options.version);
  w.key("fingerprint");
  w.value(options.fingerprint);
  w.key("protocol");
  w.value(1);
  w.key("platform");
  w.value(options.platform);
  w.key("sampleRate");
  w.value(host.settings.sampleRate);
  w.key("blockFrames");
  w.value(host.settings.blockFrames);
  w.key("features");
  w.beginArray();
  // The two capture features appear together or not at all. Without an available capture port the
  // array is still written, as [].
  if (host.capturePort && host.capturePort->available(nullptr)) {
    w.value("systemAudio");
    w.value("applicationAudio");
  }
  w.endArray();
  w.endObject();
  w.endObject();
  return members(std::move(w));
}

// Joins data of different age: the devices come from the list the Host already holds, while the
// applications are asked of the capture port on every call. answerDevices therefore builds this
// text at most once per pass.
std::string EngineServer::Impl::devicesFields() {
  json::Writer w;
  w.beginObject();
  w.key("devices");
  w.beginArray();
  for (const DeviceInfo& d : host.deviceList) {
    w.beginObject();
    w.key("key");
    w.value(d.key);
    w.key("name");
    w.value(d.name);
    w.key("driver");
    w.value(d.driver);
    w.key("inputs");
    w.value(d.inputs);
    w.key("outputs");
    w.value(d.outputs);
    w.key("sampleRates");
    w.beginArray();
    for (std::int32_t rate : d.sampleRates) w.value(rate);
    w.endArray();
    w.key("defaultSampleRate");
    w.value(d.defaultSampleRate);
    w.key("isDefaultInput");
    w.value(d.isDefaultInput);
    w.key("isDefaultOutput");
    w.value(d.isDefaultOutput);
    w.key("exclusiveCapable");
    w.value(d.exclusiveCapable);
    // Left out rather than written as 0, so a reader must expect the member to be missing.
    if (d.exclusiveChannels > 0) {
      w.key("exclusiveChannels");
      w.value(d.exclusiveChannels);
    }
    w.endObject();
  }
  w.endArray();
  w.key("applications");
  w.beginArray();
  // Without a capture port "applications" is still present, as an empty array.
  if (host.capturePort) {
    for (const AppInfo& app : host.capturePort->applications(host.ownProcesses)) {
      w.beginObject();
      w.key("key");
      w.value(app.key);
      w.key("name");
      w.value(app.name);
      w.key("playing");
      w.value(app.playing);
      w.endObject();
    }
  }
  w.endArray();
  w.endObject();
  return members(std::move(w));
}

// Settles parked requests against the serial of the Host's device list. A waiter's generation is
// the serial it needs: with the serial at 5, a waiter of generation 5 is due now, and one of
// generation 6 stays parked for a later pass.
void EngineServer::Impl::answerDevices() {
  if (devicesWaiters.empty()) return;
  const std::uint64_t serial = host.deviceListSerial;
  std::string fields;
  bool built = false;
  std::vector<DevicesWaiter> parked;
  for (const DevicesWaiter& waiter : devicesWaiters) {
    if (waiter.generation > serial) {
      parked.push_back(waiter);
      continue;
    }
    // A due request whose connection is no longer the attached one is dropped, neither answered
    // nor parked again. The waiter's own connection is only compared here; the answer goes through
    // attached.
    if (!attached || waiter.conn != attached) continue;
    // Built on first need and shared by the later answers, so a pass with no due request asks for
    // no application list.
    if (!built) {
      fields = devicesFields();
      built = true;
    }
    queue(*attached, okResponse(waiter.id, fields) + "\n");
  }
  // Replaces the whole list: answered and dropped waiters vanish, and those still parked keep
  // their order.
  devicesWaiters = std::move(parked);
}

namespace {

// A loudness reading to two decimals, halves away from zero.
double hundredths(float reading) {
  // Widened to double before scaling, so the product is not first rounded to float. A reading of
  // -23.456 becomes about -2345.6, then -2346, then -23.46.
  return std::round(static_cast<double>(reading) * 100.0) / 100.0;
}

}  // namespace

// Takes the status and the counters once at the top, so the members from either one agree with
// each other. They come from two separate calls, so the counters may be slightly newer than the
// status.
std::string EngineServer::Impl::statusFields() {
  const HostStatus status = host.status();
  const HostCounters counters = host.counters();
  json::Writer w;
  w.beginObject();
  w.key("status");
  w.beginObject();
  w.key("rev");
  w.value(static_cast<std::int64_t>(status.rev));
  w.key("dspLoad");
  w.value(status.dspLoad);
  w.key("xruns");
  w.value(static_cast<std::int64_t>(status.xruns));
  w.key("latePackets");
  w.value(static_cast<std::int64_t>(status.latePackets));
  w.key("sampleRate");
  w.value(status.sampleRate);
  w.key("blockFrames");
  w.value(status.blockFrames);
  w.key("sources");
  w.beginObject();
  for (const auto& [id, source] : status.sources) {
    w.key(id);
    w.beginObject();
    w.key("state");
    w.value(wireName(source.state));
    w.key("channels");
    w.value(source.channels);
    // The detail member exists only when there is text to show, here and for the outputs below.
    if (!source.detail.empty()) {
      w.key("detail");
      w.value(source.detail);
    }
    w.endObject();
  }
  w.endObject();
  w.key("players");
  w.beginObject();
  for (const auto& [id, player] : status.players) {
    w.key(id);
    w.beginObject();
    w.key("state");
    w.value(playerStateName(player.state));
    w.key("positionMs");
    w.value(player.positionMs);
    w.key("offsetMs");
    w.value(player.offsetMs);
    w.key("channels");
    w.value(player.channels);
    // Written only when true; a missing member means the player is not silent.
    if (player.silent) {
      w.key("silent");
      w.value(true);
    }
    w.endObject();
  }
  w.endObject();
  w.key("outputs");
  w.beginObject();
  for (const auto& [key, output] : status.outputs) {
    w.key(key);
    w.beginObject();
    w.key("state");
    w.value(wireName(output.state));
    w.key("latencyMs");
    w.value(output.latencyMs);
    if (!output.detail.empty()) {
      w.key("detail");
      w.value(output.detail);
    }
    w.endObject();
  }
  w.endObject();
  w.key("loudness");
  w.beginObject();
  for (const auto& [key, reading] : status.loudness) {
    w.key(key);
    w.beginObject();
    w.key("momentary");
    w.value(hundredths(reading.momentary));
    w.key("shortTerm");
    w.value(hundredths(reading.shortTerm));
    w.key("integrated");
    w.value(hundredths(reading.integrated));
    w.key("truePeak");
    w.value(hundredths(reading.truePeak));
    w.endObject();
  }
  w.endObject();
  w.key("permissions");
  w.beginObject();
  w.key("holder");
  w.value(status.holder);
  w.key("microphone");
  w.value(wireName(status.microphone));
  w.key("systemAudio");
  w.value(wireName(status.systemAudio));
  w.endObject();
  w.key("counters");
  w.beginObject();
  w.key("blocks");
  w.value(static_cast<std::int64_t>(counters.blocks));
  w.key("lateBlocks");
  w.value(static_cast<std::int64_t>(counters.lateBlocks));
  w.key("skips");
  w.value(static_cast<std::int64_t>(counters.skips));
  w.key("outputUnderruns");
  w.value(static_cast<std::int64_t>(counters.outputUnderruns));
  w.key("inputUnderruns");
  w.value(static_cast<std::int64_t>(counters.inputUnderruns));
  w.endObject();
  w.endObject();
  w.endObject();
  return members(std::move(w));
}

}  // namespace tarnel::audio
