#pragma once
// The engine server's state and its operations: start-up, one pass of the loop, shutdown, the
// reading and line handling of connections, the control requests, log lines and events, the
// snapshots and upkeep. Everything runs on the server thread, one call at a time; no lock is
// taken. `start`, `pass` and `shutdown` are what `run` is made of, so tests drive passes one by
// one against a manual clock.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/document/json.h"
#include "audio/document/request.h"
#include "audio/server/engine_server.h"
#include "audio/server/loopback.h"

namespace tarnel::audio {

class SyncBuffer;
struct StreamTap;

enum ConnRole : std::int32_t {
  kRoleNone = 0,
  kController = 1,
  kSource = 2,
  kSink = 3,
  kMeters = 4
};

class EngineServer::Impl {
 public:
  // Received bytes a connection may hold before its line is cut: generous for an attached
  // controller's documents, small for a peer that has not shown the ticket yet.
  static constexpr std::size_t kAttachedLineLimit = 16777216;
  static constexpr std::size_t kUnattachedLineLimit = 65536;
  // Bytes received from one connection in one pass; the rest waits for the next pass, so a
  // peer that never stops sending cannot hold the loop away from upkeep.
  static constexpr std::size_t kReadPerPass = 1048576;
  // A controller whose pending output stays unsent this long, or grows past this size, has
  // stopped reading and is closed; a connection told to close after its output gives it this
  // long to drain.
  static constexpr double kStalledOutputMs = 10000.0;
  static constexpr std::size_t kControllerOutLimit = 67108864;
  static constexpr double kCloseFlushMs = 2000.0;
  // Accepting is paused this long when the process has no descriptor left, so that a pending
  // connection does not keep the listener readable and the loop spinning.
  static constexpr double kAcceptPauseMs = 100.0;

  struct Conn {
    std::int32_t fd = -1;
    bool control = true;
    std::int32_t role = kRoleNone;
    double acceptedMs = 0.0;
    std::string lineBuffer;
    std::vector<std::uint8_t> packetBuffer;
    std::string out;
    bool closeAfterFlush = false;
    bool closed = false;
    std::string stream;
    std::uint32_t streamId = 0;
    std::uint32_t packetSeq = 0;
    std::shared_ptr<SyncBuffer> source;
    std::uint64_t sourceGeneration = 0;
    std::int32_t sourceChannels = 0;
    double sourceRate = 0.0;
    std::shared_ptr<StreamTap> tap;
    double meterHz = 30.0;
    double nextMeterMs = 0.0;
    // Output bookkeeping: when `out` last went from empty to pending or last lost bytes to the
    // socket, and the latest time a close-after-flush may wait (0: none).
    double outProgressMs = 0.0;
    double flushDeadlineMs = 0.0;
  };

  struct DevicesWaiter {
    Conn* conn = nullptr;
    std::int64_t id = 0;
    std::uint64_t generation = 0;
  };

  struct Holder {
    double lastBeatMs = 0.0;
    std::set<std::pair<std::string, std::string>> talkbacks;  // (mix id, talkback id)
  };

  struct PlayerSeen {
    bool playing = false;
    std::int32_t state = 0;
  };

  Impl(Host& host, ClockPort& clock, ServerOptions options, std::atomic<bool>& stop);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int run();

  // Start-up steps up to the listening line: 0, or 1 after reporting a failure.
  int start();
  // One pass of the loop; false when the loop is to end (stop request, linger, stop flag).
  bool pass();
  // The final flush, Host stop, closing every socket and removing the rendezvous file.
  void shutdown();

  // Reads what the socket has for this pass and hands it to `receive`.
  void readFrom(Conn& conn);
  // Routes one received chunk by role and cuts and handles the complete lines in it. The whole
  // line handling of a connection, without the socket.
  void receive(Conn& conn, std::string_view chunk);
  void onControlLine(Conn& conn, const std::string& line);
  void onStreamLine(Conn& conn, const std::string& line);
  void upkeep(double now);

  void log(const char* level, const std::string& line);
  void event(std::string_view name, std::string_view members);

  std::string engineFields();
  std::string devicesFields();
  std::string statusFields();
  void answerDevices();

  // Appends bytes to a connection's output, noting when pending output began.
  void queue(Conn& conn, std::string_view bytes);
  // Marks the connection to close once its output is sent, within kCloseFlushMs.
  void closeWhenFlushed(Conn& conn);
  void flush(Conn& conn);

  Host& host;
  ClockPort& clock;
  ServerOptions options;
  std::atomic<bool>& stop;
  std::string ticket;
  std::int32_t controlFd = -1;
  std::int32_t streamFd = -1;
  std::int32_t controlPort = 0;
  std::int32_t streamPort = 0;
  std::vector<std::unique_ptr<Conn>> conns;
  Conn* attached = nullptr;
  double lingerSinceMs = 0.0;
  std::uint32_t nextStreamId = 1;
  double nextStatusMs = 0.0;
  double nextSignatureMs = 0.0;
  double nextPlayerMs = 0.0;
  std::map<std::string, PlayerSeen> lastPlayers;
  std::set<std::string> enginePlayers;
  std::string statusSignature;
  std::map<std::string, Holder> holders;
  bool stopRequested = false;
  std::vector<DevicesWaiter> devicesWaiters;
  std::vector<float> sampleScratch;
  std::vector<std::uint8_t> packetScratch;

  // Where the standard-error lines go; tests point it elsewhere.
  std::FILE* err = stderr;
  // The pid written into the rendezvous file, for its removal.
  std::int64_t pid = 0;
  bool rendezvousWritten = false;
  // Accepting on each listener resumes at this time (see kAcceptPauseMs).
  double controlPausedUntilMs = 0.0;
  double streamPausedUntilMs = 0.0;
  // The time of the current pass.
  double nowMs = 0.0;
  std::vector<net::PollItem> pollScratch;

 private:
  void accept(std::int32_t listener, bool control, double now, double& pausedUntilMs);
  void reap();
  // Erases the Host's tap of a sink connection's stream when no other sink uses it.
  void releaseTap(const Conn& conn);
  void cutLines(Conn& conn, std::size_t searchFrom);
  void attach(Conn& conn, std::optional<std::int64_t> id, const AttachRequest& request);
  void handleRequest(Conn& conn, Request& request);
  void requestDevices(Conn& conn, std::optional<std::int64_t> id, bool refresh);
  void helloFailed(Conn& conn, const char* code, const std::string& message);
  void consumePackets(Conn& conn);
  // Upkeep's sink packets and meter frames.
  void sendStreams(double now);
};

// The members of one object written with a Writer: its text without the outer braces.
std::string members(json::Writer&& writer);

// True when both strings have the same bytes; the time taken depends only on their lengths.
bool sameTicket(std::string_view given, std::string_view expected);

// 64 lowercase hex digits from the system's random device.
std::string drawTicket();

}  // namespace tarnel::audio
