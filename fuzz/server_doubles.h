#pragma once
// The rig the engine-server fuzz targets share: a clock that steps on every reading, a device
// port with no devices, and a server without sockets over a Host built on them, with no block
// thread. Everything runs on the fuzzer's thread; each input builds a fresh ServerRig.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"

namespace tarnel::fuzz {

inline void check(bool condition) {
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

// The ticket the seeds attach with.
constexpr char kTicket[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Where the server's log lines go.
inline std::FILE* sink() {
  static std::FILE* null = std::fopen("/dev/null", "w");
  return null;
}

// The server and what it runs on. The destructor drops the connections before the Host stops.
struct ServerRig {
  SteppingClock clock;
  NoDevices devices;
  audio::Host host{devices, clock, nullptr, nullptr, nullptr};
  std::atomic<bool> stop{false};
  audio::EngineServer::Impl server{
      host, clock,
      audio::ServerOptions{"/nonexistent/engine.json", 1000, "linux", "0.1.0", "0123456789abcdef"},
      stop};

  ServerRig() {
    host.rebuildEngine(host.settings);  // no block thread: the thread is not enabled
    server.ticket = kTicket;
    server.err = sink();
  }
  ~ServerRig() {
    server.attached = nullptr;
    server.devicesWaiters.clear();
    server.conns.clear();
    host.stop();
  }
  ServerRig(ServerRig const&) = delete;
  ServerRig& operator=(ServerRig const&) = delete;
};

}  // namespace tarnel::fuzz
