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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/document/audio_packet.h"
#include "audio/document/json.h"
#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"

namespace audio = tarnel::audio;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Time moves by one millisecond per reading, so timers, budgets and timeouts come due.
class SteppingClock final : public audio::ClockPort {
 public:
  double nowMs() const override { return now_ += 1.0; }
  void sleepUntilMs(double timeMs) override {
    if (timeMs > now_) now_ = timeMs;
  }
  bool makeRealtime(double) override { return false; }

 private:
  mutable double now_ = 1'700'000'000'000.0;
};

class NoDevices final : public audio::DevicePort {
 public:
  std::vector<audio::DeviceInfo> list() override { return {}; }
  void setChangeListener(std::function<void()>) override {}
  audio::OpenResult openInput(std::string const&, bool, int, audio::InputSink&) override {
    return {nullptr, audio::OpenCode::notThere, "The device is not there."};
  }
  audio::OpenResult openOutput(std::string const&, bool, int, audio::OutputSource&) override {
    return {nullptr, audio::OpenCode::notThere, "The device is not there."};
  }
  audio::AccessState inputAccess() override { return audio::AccessState::granted; }
  std::string accessHolder() override { return "Fuzz"; }
  void requestInputAccess() override {}
};

constexpr char kTicket[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

constexpr char kDocument[] =
    "{\"rev\":1,\"sources\":[{\"id\":\"s\",\"enabled\":true,\"kind\":{\"type\":\"embedded\","
    "\"stream\":\"cam\"}}],\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":\"c\",\"source\":"
    "{\"ref\":\"s\"},\"muted\":false}]}],\"streamOutputs\":[{\"id\":\"out\",\"from\":{\"mix\":"
    "\"m\",\"view\":\"program\",\"bus\":\"program\"}}]}";

std::FILE* sink() {
  static std::FILE* null = std::fopen("/dev/null", "w");
  return null;
}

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

  SteppingClock clock;
  NoDevices devices;
  audio::Host host(devices, clock, nullptr, nullptr, nullptr);
  host.rebuildEngine(host.settings);  // no block thread: the thread is not enabled
  std::atomic<bool> stop{false};
  audio::ServerOptions options{"/nonexistent/engine.json", 1000, "linux", "0.1.0",
                               "0123456789abcdef"};
  audio::EngineServer::Impl server(host, clock, std::move(options), stop);
  server.ticket = kTicket;
  server.err = sink();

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
  server.attached = nullptr;
  server.devicesWaiters.clear();
  server.conns.clear();
  host.stop();
  return 0;
}
