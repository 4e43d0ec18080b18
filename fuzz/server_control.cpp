// Arbitrary bytes on a control connection of the engine server: line cutting in chunks of a
// size the input chooses, the ticket test, every request kind with its Host and Engine
// operations (apply with its document), events and upkeep. The server runs without sockets on
// a Host with no devices; each input gets a fresh Host and server. Checks the bounds the
// server keeps: pending text, one attached controller, and well-formed output lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audio/document/json.h"
#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"

namespace audio = tarnel::audio;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Time moves by one millisecond per reading, so timers and timeouts come due.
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

// The ticket the seeds attach with.
constexpr char kTicket[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::FILE* sink() {
  static std::FILE* null = std::fopen("/dev/null", "w");
  return null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the receive size; the rest arrives in receives of that size.
  const std::size_t chunk = 1 + (data[0] % 128) * 37;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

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
  server.attached = nullptr;
  server.devicesWaiters.clear();
  server.conns.clear();
  host.stop();
  return 0;
}
