#pragma once
// An engine server run in the test's own thread: a Host on scripted ports and a manual clock,
// the server's passes driven one by one, and line clients on its real loopback ports. Waiting
// for bytes is bounded by a number of passes, never judged by wall time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"
#include "program_support.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio::test {

// A clock that moves only when the test advances it. Sleepers wait for the time or for
// release (the end of a test, so that stopping the Host's thread never waits for time).
class ReleasableClock final : public ClockPort {
 public:
  explicit ReleasableClock(double startMs) : now_(startMs) {}
  double nowMs() const override { return now_.load(); }
  void sleepUntilMs(double timeMs) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_ || now_.load() >= timeMs; });
  }
  bool makeRealtime(double) override { return false; }
  void advance(double ms) {
    {
      std::lock_guard lock(mutex_);
      now_.store(now_.load() + ms);
    }
    changed_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::atomic<double> now_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  static constexpr int kPassGuard = 2000;

  void SetUp() override {
    char name[] = "/tmp/tarnel-server-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    err = std::tmpfile();
    ServerOptions options;
    options.rendezvousPath = (dir / "engine.json").string();
    options.lingerMs = 60000;
    options.platform = "linux";
    options.version = "0.1.0";
    options.fingerprint = "0123456789abcdef";
    configure(options);
    server = std::make_unique<EngineServer::Impl>(host, clock, std::move(options), stop);
    server->err = err;
    ASSERT_EQ(server->start(), 0);
  }
  void TearDown() override {
    clock.release();
    if (server) server->shutdown();
    server.reset();
    std::fclose(err);
    std::filesystem::remove_all(dir);
  }
  // Lets a test change the Host or the options before the server starts.
  virtual void configure(ServerOptions&) {}

  // Runs passes while the loop wants to go on; false when it ended.
  bool passes(int n) {
    for (int i = 0; i < n; ++i) {
      if (!server->pass()) return false;
    }
    return true;
  }
  // Runs passes until the condition holds (bounded by a number of passes).
  template <typename F>
  bool passUntil(F done) {
    for (int i = 0; i < kPassGuard && !done(); ++i) server->pass();
    return done();
  }

  // Sends bytes that the socket cannot hold at once, running passes so the server reads them.
  bool feed(LineClient& client, const std::string& bytes) {
    std::size_t done = 0;
    for (int i = 0; i < 100 * kPassGuard && done < bytes.size() && !client.peerClosed(); ++i) {
      done += client.sendSome(bytes.data() + done, bytes.size() - done);
      server->pass();
    }
    return done == bytes.size();
  }

  std::unique_ptr<LineClient> connect(bool control = true) {
    const std::size_t before = server->conns.size();
    auto client = std::make_unique<LineClient>(control ? server->controlPort : server->streamPort);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(passUntil([&] { return server->conns.size() > before; }));
    return client;
  }
  // The next line the client receives, running passes meanwhile.
  std::optional<std::string> next(LineClient& client) {
    for (int i = 0; i < kPassGuard; ++i) {
      server->pass();
      if (auto line = client.line(0)) return line;
      if (client.peerClosed()) return std::nullopt;
    }
    return std::nullopt;
  }
  // True when the server closed the client's connection (after running passes).
  bool closedByServer(LineClient& client) {
    for (int i = 0; i < kPassGuard; ++i) {
      server->pass();
      if (client.peerClosed()) return true;
    }
    return false;
  }
  std::string attachLine(int id, const std::string& extra = ",\"protocol\":1") {
    return "{\"op\":\"attach\",\"id\":" + std::to_string(id) + ",\"ticket\":\"" + server->ticket +
           "\"" + extra + "}\n";
  }
  // Attaches and reads the attach reply and the first status event.
  std::unique_ptr<LineClient> controller() {
    auto client = connect();
    client->send(attachLine(1));
    auto reply = next(*client);
    EXPECT_TRUE(reply && reply->rfind("{\"re\":1,\"ok\":true,\"engine\":", 0) == 0);
    auto status = next(*client);
    EXPECT_TRUE(status && status->rfind("{\"ev\":\"status\",\"status\":", 0) == 0);
    return client;
  }
  std::string errors() {
    std::fflush(err);
    std::rewind(err);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) text.append(buf, n);
    return text;
  }

  std::filesystem::path dir;
  std::FILE* err = nullptr;
  ReleasableClock clock{1'700'000'000'000.0};
  ScriptedDevices devices;
  Host host{devices, clock, nullptr, nullptr, nullptr};
  std::atomic<bool> stop{false};
  std::unique_ptr<EngineServer::Impl> server;
};

}  // namespace tarnel::audio::test
