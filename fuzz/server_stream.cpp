// Arbitrary bytes on a stream connection of the engine server: the hello line of each role (or
// none), then whatever follows, in receives of a size the input chooses, with the packet intake
// after each receive and upkeep between them. The server runs without sockets on a Host with no
// devices, whose document has a source taking the stream "cam" and a stream output "out".
// Checks the bounds the intake keeps: at most one unfinished packet pending, a valid header at
// the front of what stays, finite samples, the format-change budget, and a hello reply that is
// one JSON object.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/document/audio_packet.h"
#include "audio/document/json.h"
#include "audio/server/engine_server_impl.h"
#include "fuzz/server_doubles.h"

namespace audio = tarnel::audio;
using tarnel::fuzz::check;
using tarnel::fuzz::kTicket;

namespace {

constexpr char kDocument[] =
    "{\"rev\":1,\"sources\":[{\"id\":\"s\",\"enabled\":true,\"kind\":{\"type\":\"embedded\","
    "\"stream\":\"cam\"}}],\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":\"c\",\"source\":"
    "{\"ref\":\"s\"},\"muted\":false}]}],\"streamOutputs\":[{\"id\":\"out\",\"from\":{\"mix\":"
    "\"m\",\"view\":\"program\",\"bus\":\"program\"}}]}";

std::string helloFor(std::uint8_t selector) {
  const std::string start = std::string("{\"ticket\":\"") + kTicket + "\",";
  switch (selector % 4) {
    case 1:
      return start +
             "\"role\":\"source\",\"stream\":\"cam\",\"channels\":2,\"sampleRate\":48000}\n";
    case 2:
      return start + "\"role\":\"sink\",\"stream\":\"out\"}\n";
    case 3:
      return start + "\"role\":\"meters\",\"hz\":60}\n";
    default:
      return std::string();  // the input writes its own hello, or none
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string hello = helloFor(data[0]);
  // The second byte sets the receive size; the rest arrives in receives of that size.
  const std::size_t chunk = 1 + std::size_t{data[1]} * 67;
  const std::string bytes = hello + std::string(reinterpret_cast<const char*>(data) + 2, size - 2);

  tarnel::fuzz::ServerRig rig;
  tarnel::fuzz::SteppingClock& clock = rig.clock;
  audio::EngineServer::Impl& server = rig.server;

  // A controller applies the document the stream connections use.
  auto controller = std::make_unique<audio::EngineServer::Impl::Conn>();
  audio::EngineServer::Impl::Conn& control = *controller;
  server.conns.push_back(std::move(controller));
  server.nowMs = clock.nowMs();
  server.receive(
      control, std::string("{\"op\":\"attach\",\"id\":1,\"ticket\":\"") + kTicket +
                   "\",\"protocol\":1}\n{\"op\":\"apply\",\"id\":2,\"state\":" + kDocument + "}\n");
  check(server.attached == &control);

  auto owned = std::make_unique<audio::EngineServer::Impl::Conn>();
  audio::EngineServer::Impl::Conn& conn = *owned;
  conn.control = false;
  conn.acceptedMs = clock.nowMs();
  server.conns.push_back(std::move(owned));
  constexpr std::size_t kLargestPacket = audio::kAudioPacketHeaderBytes + 64 * 4096 * 4;
  for (std::size_t at = 0; at < bytes.size() && !conn.closed; at += chunk) {
    server.nowMs = clock.nowMs();
    server.receive(conn, std::string_view(bytes).substr(at, chunk));
    if (!conn.closed && conn.role == audio::kSource) server.consumePackets(conn);
    if (!conn.closed && !conn.closeAfterFlush) {
      check(conn.packetBuffer.size() < kLargestPacket);
      if (conn.packetBuffer.size() >= audio::kAudioPacketHeaderBytes) {
        audio::AudioPacketHeader header;
        std::uint32_t payload = 0;
        check(audio::decodeAudioPacketHeader(conn.packetBuffer, header, payload) ==
              audio::FrameError::none);
      }
    }
    for (float s : server.sampleScratch) check(std::isfinite(s));
    check(conn.formatChanges <= audio::EngineServer::Impl::kFormatChangesPerSecond);
    check(conn.role == audio::kRoleNone || conn.role == audio::kSource ||
          conn.role == audio::kSink || conn.role == audio::kMeters);
    server.upkeep(clock.nowMs());
  }

  // The first line a stream connection got, if any, is its hello reply: one JSON object.
  const std::size_t end = conn.out.find('\n');
  if (!conn.out.empty() && (conn.role == audio::kRoleNone || conn.out[0] == '{')) {
    check(end != std::string::npos);
    const audio::json::Document reply(std::string_view(conn.out).substr(0, end));
    check(reply.root().isObject());
  }
  return 0;
}
