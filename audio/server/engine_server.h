#pragma once
// The engine server: the program's only control surface. It listens on two loopback ports,
// publishes them with a per-run ticket in the rendezvous file, lets one controller attach and
// drive the Host, carries stream audio and meters, and stops in order. `run` is the whole
// single-threaded loop on the calling (main) thread; only `stop` is touched from elsewhere (the
// signal handler stores into it).

#include <atomic>
#include <memory>
#include <string>

namespace tarnel::audio {

class ClockPort;
class Host;

struct ServerOptions {
  std::string rendezvousPath;  // never empty in server mode
  double lingerMs = 60000.0;   // run this long without a controller; never below 1000
  std::string platform;        // "linux" on this build
  std::string version;         // "0.1.0"
  std::string fingerprint;     // 16 lowercase hex digits
};

class EngineServer {
 public:
  class Impl;

  // Draws the ticket; opens nothing. The Host and the clock must outlive the server.
  EngineServer(Host& host, ClockPort& clock, ServerOptions options);
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Main thread: start-up, the loop and the shutdown. 0 after an orderly stop, 1 when a
  // listener or the rendezvous file failed.
  int run();

  // Raised (any thread, or a signal handler) to end the loop at the end of its current pass.
  std::atomic<bool> stop{false};

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::audio
