/*
 * Runs the server from opening its listeners to closing them, with all connections handled by one
 * loop. Each pass polls, accepts, reads, does upkeep, flushes and reaps, in that order. Answers
 * and events are not sent where they arise: they are appended to a connection's output, which the
 * flush step sends. Likewise a connection is only marked closed while a pass works on it and is
 * destroyed in the reap step, so pointers to it hold until then. The ticket and JSON helpers used
 * by the request code are here too.
 */
#include "audio/server/engine_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"
#include "audio/server/rendezvous.h"

namespace tarnel::audio {

EngineServer::EngineServer(Host& host, ClockPort& clock, ServerOptions options)
    : impl_(std::make_unique<Impl>(host, clock, std::move(options), stop)) {}

// Defined here because Impl must be a complete type where the unique_ptr destroys it.
EngineServer::~EngineServer() = default;

int EngineServer::run() {
  return impl_->run();
}

std::string drawTicket() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[32] = {};
  std::FILE* random = std::fopen("/dev/urandom", "rb");
  const std::size_t got = random ? std::fread(bytes, 1, sizeof bytes, random) : 0;
  if (random) std::fclose(random);
  if (got != sizeof bytes) {
    // No random device: the ticket must still be unguessable, so refuse to make a weak one.
    std::fputs("[tarnel-audio] cannot read /dev/urandom\n", stderr);
    std::abort();
  }
  std::string ticket;
  ticket.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
    ticket += kHex[b >> 4];
    ticket += kHex[b & 15];
  }
  return ticket;
}

bool sameTicket(std::string_view given, std::string_view expected) {
  // Every byte of the expected ticket is compared, whatever the given one holds, so the time
  // tells nothing about how many leading bytes were right.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A shorter ticket reads as zeros past its end. It cannot match that way, since diff already
    // began at 1 and bits are only ever added to it.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::string members(json::Writer&& writer) {
  std::string text = writer.take();
  // Guards the subtraction below, which would wrap around for a text shorter than two characters.
  // {"rev":3} gives "rev":3, and {} gives an empty string.
  if (text.size() < 2) return std::string();
  return text.substr(1, text.size() - 2);
}

EngineServer::Impl::Impl(Host& host, ClockPort& clock, ServerOptions options,
                         std::atomic<bool>& stop)
    : host(host), clock(clock), options(std::move(options)), stop(stop), ticket(drawTicket()) {}

EngineServer::Impl::~Impl() = default;

int EngineServer::Impl::run() {
  // A failed start has already closed what it opened, so shutdown is not run after it.
  if (const int failed = start()) return failed;
  if (!stop.load()) {
    while (pass()) {
    }
  }
  shutdown();
  return 0;
}

int EngineServer::Impl::start() {
  // Linux has no per-socket SIGPIPE switch: sends use MSG_NOSIGNAL and the signal stays ignored.
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  controlFd = net::listenLoopback(controlPort, error);
  if (controlFd < 0) {
    std::fprintf(err, "[tarnel-audio] %s\n", error.c_str());
    std::fflush(err);
    return 1;
  }
  streamFd = net::listenLoopback(streamPort, error);
  if (streamFd < 0) {
    std::fprintf(err, "[tarnel-audio] %s\n", error.c_str());
    std::fflush(err);
    ::close(controlFd);
    controlFd = -1;
    return 1;
  }
  host.threadEnabled = true;
  host.readPermissions(host.clock.nowMs());
  if (!host.engine) {
    host.rebuildEngine(host.settings);
  } else {
    host.startThread();
  }
  pid = static_cast<std::int64_t>(::getpid());
  json::Writer w;
  w.beginObject();
  w.key("pid");
  w.value(pid);
  w.key("controlPort");
  w.value(controlPort);
  w.key("streamPort");
  w.value(streamPort);
  w.key("ticket");
  w.value(ticket);
  w.key("fingerprint");
  w.value(options.fingerprint);
  w.key("protocol");
  w.value(1);
  w.key("startedAt");
  w.value(clock.nowMs());
  w.key("version");
  w.value(options.version);
  w.endObject();
  // Written last, when both ports are listening and the host is running: whoever reads the file
  // can connect at once, and waits in the backlog until the first pass.
  if (!net::writeRendezvous(options.rendezvousPath, w.take(), error)) {
    std::fprintf(err, "[tarnel-audio] %s\n", error.c_str());
    std::fflush(err);
    host.stop();
    ::close(controlFd);
    ::close(streamFd);
    controlFd = streamFd = -1;
    return 1;
  }
  rendezvousWritten = true;
  std::fprintf(err, "[tarnel-audio] %s listening (control %d, stream %d), pid %ld\n",
               options.version.c_str(), controlPort, streamPort, static_cast<long>(pid));
  std::fflush(err);
  lingerSinceMs = clock.nowMs();
  return 0;
}

bool EngineServer::Impl::pass() {
  if (stopRequested) return false;
  std::vector<net::PollItem>& items = pollScratch;
  items.clear();
  // A paused listener keeps its slot with descriptor -1, so the listeners stay at indexes 0 and 1
  // and connection i is at i + 2.
  items.push_back({controlPausedUntilMs > nowMs ? -1 : controlFd});
  items.push_back({streamPausedUntilMs > nowMs ? -1 : streamFd});
  for (const auto& conn : conns) items.push_back({conn->fd, !conn->out.empty()});
  net::pollSockets(items, 4);
  const double now = clock.nowMs();
  nowMs = now;
  // Connections accepted below are appended to conns but have no poll item, so the read loop must
  // stop at the old count.
  const std::size_t polled = conns.size();
  if (items[0].readable) accept(controlFd, true, now, controlPausedUntilMs);
  if (items[1].readable) accept(streamFd, false, now, streamPausedUntilMs);
  for (std::size_t i = 0; i < polled; ++i) {
    Conn& conn = *conns[i];
    if (items[i + 2].failed) conn.closed = true;
    if (items[i + 2].readable && !conn.closed) readFrom(conn);
  }
  upkeep(now);
  // Flushing after the reads and upkeep sends what they queued within the same pass.
  for (const auto& conn : conns) {
    if (!conn->closed) flush(*conn);
  }
  reap();
  // Reap sets lingerSinceMs from a fresh clock reading, not before now, so a controller lost in
  // this pass leaves the full linger time to run.
  if (!attached && now - lingerSinceMs >= options.lingerMs) {
    std::fprintf(err, "[tarnel-audio] nobody attached in %.0f s; stopping\n",
                 options.lingerMs / 1000.0);
    std::fflush(err);
    return false;
  }
  return !stop.load();
}

void EngineServer::Impl::accept(std::int32_t listener, bool control, double now,
                                double& pausedUntilMs) {
  // Takes every pending connection until accept4 fails, normally because none is left. Running out
  // of descriptors or memory also pauses this listener: at 500 ms it rests until 600.
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pausedUntilMs = now + kAcceptPauseMs;
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->control = control;
    conn->acceptedMs = now;
    conns.push_back(std::move(conn));
  }
}

void EngineServer::Impl::queue(Conn& conn, std::string_view bytes) {
  // Restarts the stall clock when output begins. Otherwise a connection that last sent at 1000 and
  // gets a line at 50000 would look stalled for 49000 ms and be closed.
  if (conn.out.empty()) conn.outProgressMs = nowMs;
  conn.out.append(bytes);
}

void EngineServer::Impl::closeWhenFlushed(Conn& conn) {
  // Only the first call sets the deadline; repeated calls cannot extend it.
  if (!conn.closeAfterFlush) conn.flushDeadlineMs = nowMs + kCloseFlushMs;
  conn.closeAfterFlush = true;
}

void EngineServer::Impl::flush(Conn& conn) {
  std::size_t sent = 0;
  while (sent < conn.out.size()) {
    const ssize_t n = ::send(conn.fd, conn.out.data() + sent, conn.out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // The socket takes no more for now; the unsent rest stays in out for a later pass.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    conn.closed = true;
    break;
  }
  if (sent > 0) {
    conn.out.erase(0, sent);
    conn.outProgressMs = nowMs;
  }
  if (conn.closed) return;
  if (conn.out.empty()) {
    // Also closes a connection that was told to close with nothing queued.
    if (conn.closeAfterFlush) conn.closed = true;
    return;
  }
  // Output that does not drain: a connection told to close gets a short grace, a control
  // connection that stopped reading is dropped rather than left to grow.
  if (conn.closeAfterFlush && nowMs > conn.flushDeadlineMs) conn.closed = true;
  if (conn.control &&
      (nowMs - conn.outProgressMs > kStalledOutputMs || conn.out.size() > kControllerOutLimit)) {
    conn.closed = true;
  }
}

void EngineServer::Impl::reap() {
  for (std::size_t i = 0; i < conns.size();) {
    Conn& conn = *conns[i];
    if (!conn.closed) {
      ++i;
      continue;
    }
    // Must come before the erase below, which frees the connection these entries point to.
    std::erase_if(devicesWaiters, [&](const DevicesWaiter& w) { return w.conn == &conn; });
    if (attached == &conn) {
      // Cleared before logging, so that the log event is not queued on the connection being
      // removed.
      attached = nullptr;
      lingerSinceMs = clock.nowMs();
      log("info", "the server is gone; the engine carries on");
    }
    if (conn.role == kSink) releaseTap(conn);
    if (conn.fd >= 0) ::close(conn.fd);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void EngineServer::Impl::releaseTap(const Conn& conn) {
  // Sinks already marked closed do not count. When the last two sinks of a stream close in one
  // pass, the first one reaped removes the tap and the second finds none.
  for (const auto& other : conns) {
    if (other.get() != &conn && !other->closed && other->role == kSink &&
        other->stream == conn.stream) {
      return;
    }
  }
  auto found = host.taps.find(conn.stream);
  if (found == host.taps.end()) return;
  host.taps.erase(found);
  host.rebuildOutTable();
}

void EngineServer::Impl::shutdown() {
  // One last attempt without waiting: what the sockets do not take now is lost.
  for (const auto& conn : conns) flush(*conn);
  host.stop();
  for (const auto& conn : conns) {
    if (conn->fd >= 0) ::close(conn->fd);
  }
  attached = nullptr;
  devicesWaiters.clear();
  conns.clear();
  if (controlFd >= 0) ::close(controlFd);
  if (streamFd >= 0) ::close(streamFd);
  controlFd = streamFd = -1;
  if (rendezvousWritten) net::removeRendezvous(options.rendezvousPath, pid);
  std::fputs("[tarnel-audio] stopped\n", err);
  std::fflush(err);
}

void EngineServer::Impl::log(const char* level, const std::string& line) {
  std::fprintf(err, "[tarnel-audio] %s\n", line.c_str());
  std::fflush(err);
  if (!attached) return;
  json::Writer w;
  w.beginObject();
  w.key("level");
  w.value(level);
  w.key("line");
  w.value(line);
  w.endObject();
  event("log", members(std::move(w)));
}

// Splices ready-made members into the event object: the name "log" with "level":"info" gives
// {"ev":"log","level":"info"}. Without a controller the event is dropped, not kept for the next
// one.
void EngineServer::Impl::event(std::string_view name, std::string_view fields) {
  if (!attached) return;
  std::string line = "{\"ev\":";
  json::appendEscaped(line, name);
  if (!fields.empty()) {
    line += ',';
    line += fields;
  }
  line += "}\n";
  queue(*attached, line);
}

}  // namespace tarnel::audio
