// The engine server on loopback, in real time: the round trip of a "status" request, the sink
// packets upkeep assembles for several sinks (channels x frames per second), and the time from
// sending an "apply" that raises one fader to the first sink packet that carries the louder
// tone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/document/audio_packet.h"
#include "audio/host/host.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/stream_tap.h"
#include "audio/server/engine_server_impl.h"

namespace {

using namespace tarnel::audio;

class NoDevices final : public DevicePort {
 public:
  std::vector<DeviceInfo> list() override { return {}; }
  void setChangeListener(std::function<void()>) override {}
  OpenResult openInput(std::string const&, bool, int, InputSink&) override {
    return {nullptr, OpenCode::notThere, "The device is not there."};
  }
  OpenResult openOutput(std::string const&, bool, int, OutputSource&) override {
    return {nullptr, OpenCode::notThere, "The device is not there."};
  }
  AccessState inputAccess() override { return AccessState::granted; }
  std::string accessHolder() override { return "Bench"; }
  void requestInputAccess() override {}
};

// A blocking loopback client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads more bytes into `buffer`; false at the end or after 5 s without any.
  bool receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // The next line that starts with prefix; other lines are dropped.
  bool lineStarting(const std::string& prefix) {
    for (;;) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const bool match = buffer.compare(0, prefix.size(), prefix) == 0;
        buffer.erase(0, end + 1);
        if (match) return true;
      }
      if (!receive()) return false;
    }
  }
  std::string buffer;

 private:
  int fd_ = -1;
};

// A server with its loop on its own thread and a real block thread.
class RunningServer {
 public:
  RunningServer() : dir_(makeDir()) {
    ServerOptions options;
    options.rendezvousPath = (dir_ / "engine.json").string();
    options.lingerMs = 600000;
    options.platform = "linux";
    options.version = "0.1.0";
    options.fingerprint = "0123456789abcdef";
    server_ = std::make_unique<EngineServer::Impl>(host_, clock_, std::move(options), stop_);
    server_->err = std::fopen("/dev/null", "w");
    server_->start();
    loop_ = std::thread([this] {
      while (server_->pass()) {
      }
    });
  }
  ~RunningServer() {
    stop_.store(true);
    loop_.join();
    server_->shutdown();
    std::fclose(server_->err);
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  int controlPort() const { return server_->controlPort; }
  int streamPort() const { return server_->streamPort; }
  const std::string& ticket() const { return server_->ticket; }
  std::unique_ptr<Client> controller() {
    auto c = std::make_unique<Client>(controlPort());
    c->send("{\"op\":\"attach\",\"id\":1,\"ticket\":\"" + ticket() + "\",\"protocol\":1}\n");
    c->lineStarting("{\"re\":1,");
    return c;
  }

 private:
  static std::filesystem::path makeDir() {
    char name[] = "/tmp/tarnel-bench-XXXXXX";
    return ::mkdtemp(name) ? std::filesystem::path(name) : std::filesystem::temp_directory_path();
  }
  std::filesystem::path dir_;
  SystemClock clock_;
  NoDevices devices_;
  Host host_{devices_, clock_, nullptr, nullptr, nullptr};
  std::atomic<bool> stop_{false};
  std::unique_ptr<EngineServer::Impl> server_;
  std::thread loop_;
};

void BM_StatusRoundTrip(benchmark::State& state) {
  RunningServer server;
  auto c = server.controller();
  std::int64_t id = 10;
  for (auto _ : state) {
    const std::string n = std::to_string(++id);
    c->send("{\"op\":\"status\",\"id\":" + n + "}\n");
    if (!c->lineStarting("{\"re\":" + n + ",")) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// Upkeep's sink packets for `sinks` stereo sinks, each given one 256-frame block per pass; the
// pending output is dropped as a socket that keeps up would take it.
void BM_SinkPackets(benchmark::State& state) {
  const int sinks = static_cast<int>(state.range(0));
  SystemClock clock;
  NoDevices devices;
  Host host(devices, clock, nullptr, nullptr, nullptr);
  std::atomic<bool> stop{false};
  ServerOptions options{"/nonexistent/engine.json", 60000, "linux", "0.1.0", "0123456789abcdef"};
  EngineServer::Impl server(host, clock, std::move(options), stop);
  std::vector<EngineServer::Impl::Conn*> conns;
  for (int i = 0; i < sinks; ++i) {
    auto conn = std::make_unique<EngineServer::Impl::Conn>();
    conn->control = false;
    conn->role = kSink;
    conn->stream = "out" + std::to_string(i);
    conn->streamId = static_cast<std::uint32_t>(i + 1);
    conn->tap = host.tap(conn->stream);
    conns.push_back(conn.get());
    server.conns.push_back(std::move(conn));
  }
  std::vector<float> left(256, 0.25f);
  std::vector<float> right(256, -0.25f);
  const float* planes[] = {left.data(), right.data()};
  const double now = clock.nowMs();
  for (auto _ : state) {
    for (EngineServer::Impl::Conn* conn : conns) {
      conn->tap->fill(planes, 2, 256, now, false, 1.0f, 1.0f);
    }
    server.upkeep(now);
    for (EngineServer::Impl::Conn* conn : conns) {
      benchmark::DoNotOptimize(conn->out.data());
      conn->out.clear();
    }
  }
  // Items are channel-frames.
  state.SetItemsProcessed(state.iterations() * sinks * 2 * 256);
  server.conns.clear();
}
BENCHMARK(BM_SinkPackets)->Arg(1)->Arg(4)->Arg(16);

// One fader of a tone goes from -60 dB to 0 dB: the time from sending the "apply" to the first
// sink packet whose peak is above -30 dBFS, through the control read, compile, hand-over, the
// next blocks, the tap, upkeep and the socket.
void BM_ApplyToAudible(benchmark::State& state) {
  RunningServer server;
  auto c = server.controller();
  auto document = [](int rev, int faderDb) {
    return "{\"protocol\":1,\"rev\":" + std::to_string(rev) +
           ",\"sources\":[{\"id\":\"tone\",\"enabled\":true,\"kind\":{\"type\":\"generator\","
           "\"frequency\":1000,\"levelDb\":-6}}],\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":"
           "\"c\",\"source\":{\"ref\":\"tone\"},\"muted\":false,\"gainDb\":" +
           std::to_string(faderDb) +
           "}]}],\"streamOutputs\":[{\"id\":\"out\",\"from\":{\"mix\":\"m\",\"view\":\"program\","
           "\"bus\":\"program\"}}]}";
  };
  int rev = 1;
  std::int64_t id = 100;
  auto apply = [&](int faderDb) {
    const std::string n = std::to_string(++id);
    c->send("{\"op\":\"apply\",\"id\":" + n + ",\"state\":" + document(++rev, faderDb) + "}\n");
  };
  apply(-60);
  c->lineStarting("{\"re\":" + std::to_string(id) + ",");
  Client sink(server.streamPort());
  sink.send("{\"ticket\":\"" + server.ticket() + "\",\"role\":\"sink\",\"stream\":\"out\"}\n");
  sink.lineStarting("{\"ok\":true");
  // Peak of the packets received from now on until one is louder than the threshold.
  auto waitLoud = [&](bool loud) {
    for (;;) {
      AudioPacketHeader h;
      std::uint32_t size = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(sink.buffer.data());
      while (decodeAudioPacketHeader({data, sink.buffer.size()}, h, size) == FrameError::none &&
             sink.buffer.size() >= kAudioPacketHeaderBytes + size) {
        float peak = 0;
        std::vector<float> samples(size / 4);
        decodeSamples(data + kAudioPacketHeaderBytes, samples.size(), samples.data());
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        sink.buffer.erase(0, kAudioPacketHeaderBytes + size);
        data = reinterpret_cast<const std::uint8_t*>(sink.buffer.data());
        if ((peak > 0.0316f) == loud) return true;
      }
      if (!sink.receive()) return false;
    }
  };
  for (auto _ : state) {
    apply(-60);
    if (!waitLoud(false)) state.SkipWithError("the tone did not go quiet");
    const auto start = std::chrono::steady_clock::now();
    apply(0);
    if (!waitLoud(true)) state.SkipWithError("the tone did not come up");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ApplyToAudible)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
