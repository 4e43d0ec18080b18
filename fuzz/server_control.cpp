// Arbitrary bytes on a control connection of the engine server: line cutting in chunks of a
// size the input chooses, the ticket test, every request kind with its Host and Engine
// operations (apply with its document), events and upkeep. The server runs without sockets on
// a Host with no devices; each input gets a fresh Host and server. Checks the bounds the
// server keeps: pending text, one attached controller, and well-formed output lines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/document/json.h"
#include "audio/server/engine_server_impl.h"
#include "fuzz/server_doubles.h"

namespace audio = tarnel::audio;
using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the receive size; the rest arrives in receives of that size.
  const std::size_t chunk = 1 + (data[0] % 128) * 37;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  tarnel::fuzz::ServerRig rig;
  tarnel::fuzz::SteppingClock& clock = rig.clock;
  audio::EngineServer::Impl& server = rig.server;

  // Two connections: what the first leaves pending stays there while the second speaks.
  for (int round = 0; round < 2; ++round) {
    auto owned = std::make_unique<audio::EngineServer::Impl::Conn>();
    audio::EngineServer::Impl::Conn& conn = *owned;
    conn.acceptedMs = clock.nowMs();
    server.conns.push_back(std::move(owned));
    for (std::size_t at = 0; at < bytes.size() && !conn.closed; at += chunk) {
      server.nowMs = clock.nowMs();
      server.receive(conn, bytes.substr(at, chunk));
      const std::size_t limit = conn.role == audio::kController
                                    ? audio::EngineServer::Impl::kAttachedLineLimit
                                    : audio::EngineServer::Impl::kUnattachedLineLimit;
      check(conn.lineBuffer.size() <= limit);
      server.upkeep(clock.nowMs());
    }
    check(server.attached == nullptr || server.attached->role == audio::kController);
    check(!(conn.role == audio::kRoleNone && server.attached == &conn));
  }

  // Every queued line of a control connection is one JSON object.
  for (const auto& conn : server.conns) {
    std::string_view out = conn->out;
    while (!out.empty()) {
      const std::size_t end = out.find('\n');
      check(end != std::string_view::npos);
      const tarnel::audio::json::Document line(out.substr(0, end));
      check(line.root().isObject());
      out.remove_prefix(end + 1);
    }
  }
  return 0;
}
