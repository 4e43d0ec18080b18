// The periodic half of the loop: the Host's upkeep, device lists, problems, status and player
// events, talkback holders and connections that never introduced themselves.
#include "audio/compiler/state_keys.h"
#include "audio/engine/engine.h"
#include "audio/engine/state_store.h"
#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"
#include "audio/server/wire_names.h"

namespace tarnel::audio {

namespace {

constexpr double kStatusEveryMs = 1000.0;
constexpr double kSignatureEveryMs = 100.0;
constexpr double kPlayersEveryMs = 250.0;
constexpr double kHolderLapseMs = 2500.0;
constexpr double kIntroductionMs = 2000.0;

// What of the status must reach the controller at once when it changes.
std::string signature(const HostStatus& status) {
  // Holds only what changes in steps. Positions, loudness and load are left out, since they would
  // alter the text on nearly every check. At revision 7, a player p in state 2 with 2 channels
  // adds "|p=playing:2" after the "7".
  std::string s = std::to_string(status.rev);
  for (const auto& [id, source] : status.sources) {
    s += '|';
    s += id;
    s += '=';
    s += wireName(source.state);
    s += ':';
    s += std::to_string(source.channels);
  }
  for (const auto& [id, output] : status.outputs) {
    s += '|';
    s += id;
    s += '=';
    s += wireName(output.state);
  }
  for (const auto& [id, player] : status.players) {
    s += '|';
    s += id;
    s += '=';
    s += playerStateName(player.state);
    s += ':';
    s += std::to_string(player.channels);
  }
  s += "|access=";
  s += wireName(status.microphone);
  s += ',';
  s += wireName(status.systemAudio);
  return s;
}

}  // namespace

// One pass of periodic work. The Host ticks first, so what follows reports its fresh state.
void EngineServer::Impl::upkeep(double now) {
  host.tick();
  // Sink packets and meter frames belong to the stream connections.
  sendStreams(now);

  // Parked requests are answered before the event below, so a requester gets its response first.
  answerDevices();
  const bool devicesUpdated = host.devicesUpdated;
  // Cleared even when no controller is attached, so the update is not announced to one that
  // attaches later.
  host.devicesUpdated = false;
  if (devicesUpdated && attached) event("devices", devicesFields());

  for (const Problem& problem : host.takeProblems()) {
    json::Writer w;
    w.beginObject();
    w.key("problem");
    w.beginObject();
    w.key("path");
    w.value(problem.path);
    w.key("code");
    w.value(wireName(problem.code));
    w.key("message");
    w.value(problem.message);
    w.endObject();
    w.endObject();
    event("problem", members(std::move(w)));
  }

  if (now >= nextSignatureMs) {
    nextSignatureMs = now + kSignatureEveryMs;
    std::string current = signature(host.status());
    if (current != statusSignature) {
      statusSignature = std::move(current);
      // Makes the status due in this same pass. With no controller attached the 0 stays, so the
      // first pass after one attaches sends it.
      nextStatusMs = 0;
    }
  }

  if (attached && now >= nextStatusMs) {
    nextStatusMs = now + kStatusEveryMs;
    event("status", statusFields());
  }
  if (attached && now >= nextPlayerMs) {
    nextPlayerMs = now + kPlayersEveryMs;
    const HostStatus status = host.status();
    for (const auto& [id, player] : status.players) {
      if (!enginePlayers.contains(id)) continue;
      PlayerSeen& seen = lastPlayers[id];
      // A playing player is reported every 250 ms. One that stops gets a last event, because
      // seen.playing is still true, and is then quiet until its state changes.
      if (!player.playing && !seen.playing && player.state == seen.state) continue;
      seen.playing = player.playing;
      seen.state = player.state;
      json::Writer w;
      w.beginObject();
      w.key("player");
      w.value(id);
      w.key("positionMs");
      w.value(player.positionMs);
      w.key("playing");
      w.value(player.playing);
      w.key("durationMs");
      w.value(player.durationMs);
      w.key("state");
      w.value(playerStateName(player.state));
      w.endObject();
      event("player", members(std::move(w)));
    }
  }

  // A holder silent for more than 2500 ms loses its talkbacks, so a vanished client cannot leave
  // one switched on. Its entry is erased even when there is no engine to switch them off in.
  for (auto it = holders.begin(); it != holders.end();) {
    if (now - it->second.lastBeatMs <= kHolderLapseMs) {
      ++it;
      continue;
    }
    if (host.engine) {
      auto& states = host.engine->store().talkbackStates;
      for (const auto& [mix, talkback] : it->second.talkbacks) {
        auto found = states.find(k2(mix, talkback));
        if (found != states.end()) found->second->on.store(false, std::memory_order_release);
      }
    }
    it = holders.erase(it);
  }

  for (const auto& conn : conns) {
    // Connections are only marked here, which keeps the list unchanged while it is walked.
    if (conn->role == kRoleNone && now - conn->acceptedMs > kIntroductionMs) conn->closed = true;
  }
}

}  // namespace tarnel::audio
