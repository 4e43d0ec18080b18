// What the loop does with connections that misbehave: silent or spamming peers that never
// attach, controllers that stop reading, a replaced controller that never drains, running out
// of descriptors at accept, and "devices" answers that wait for background scans.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "server_fixture.h"

namespace tarnel::audio {
namespace {

using test::LineClient;
using test::ServerTest;

using Connections = ServerTest;

// More than a loopback connection holds in its buffers when its peer does not read.
constexpr std::size_t kUnreadBytes = 48 << 20;

TEST_F(Connections, SilentPeerIsClosedAfterTwoSeconds) {
  auto c = connect();
  clock.advance(2000);
  passes(3);
  EXPECT_FALSE(c->peerClosed());
  clock.advance(1);
  EXPECT_TRUE(closedByServer(*c));
  EXPECT_EQ(c->pending(), "");
}

TEST_F(Connections, SpammingPeerStaysBoundedAndIsClosedAfterTwoSeconds) {
  auto c = connect();
  EngineServer::Impl::Conn& conn = *server->conns.back();
  std::atomic<bool> done{false};
  // Empty lines are skipped, never refused: the peer is only ever ended by the timeout.
  std::thread spammer([&] {
    const std::string chunk(65536, '\n');
    while (!done && c->send(chunk)) {
    }
  });
  std::size_t largest = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server->pass());  // every pass ends although the peer never stops
    largest = std::max(largest, conn.lineBuffer.capacity());
  }
  clock.advance(2001);
  const bool closed = passUntil([&] { return server->conns.empty(); });
  done = true;
  ::shutdown(c->fd(), SHUT_RDWR);
  spammer.join();
  EXPECT_TRUE(closed);
  EXPECT_LE(largest, 2 * EngineServer::Impl::kReadPerPass);
}

TEST_F(Connections, RefusedPeerIsNotReadAnyFurther) {
  // The line handling alone, on a connection without a socket: after the refusal nothing of
  // what follows is kept or acted on, not even the right attach.
  EngineServer::Impl::Conn conn;
  conn.fd = -1;
  server->receive(conn, "{\"op\":\"status\",\"id\":1}\n" + attachLine(2) + "{\"op\":");
  EXPECT_TRUE(conn.closeAfterFlush);
  EXPECT_TRUE(conn.lineBuffer.empty());
  server->receive(conn, std::string(200000, 'x') + "\n" + attachLine(3));
  EXPECT_TRUE(conn.lineBuffer.empty());
  EXPECT_EQ(conn.role, kRoleNone);
  EXPECT_EQ(server->attached, nullptr);
  EXPECT_EQ(conn.out,
            "{\"re\":1,\"ok\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"The ticket "
            "is wrong.\"}}\n");
}

TEST_F(Connections, ControllerThatStopsReadingIsClosed) {
  auto c = controller();
  EngineServer::Impl::Conn& conn = *server->conns.back();
  server->queue(conn, std::string(kUnreadBytes, 'e'));
  // Until the peer's buffers are full and the socket takes nothing more.
  std::size_t unchanged = 0;
  for (int i = 0; i < kPassGuard && unchanged < 100; ++i) {
    const std::size_t before = conn.out.size();
    server->pass();
    unchanged = conn.out.size() == before ? unchanged + 1 : 0;
  }
  ASSERT_FALSE(conn.out.empty());
  clock.advance(EngineServer::Impl::kStalledOutputMs);
  passes(3);
  EXPECT_EQ(server->attached, &conn);  // stalled, but not for long yet
  clock.advance(1);
  ASSERT_TRUE(passUntil([&] { return server->attached == nullptr; }));
  EXPECT_TRUE(server->conns.empty());
}

TEST_F(Connections, ControllerOutputHasACeiling) {
  auto c = controller();
  EngineServer::Impl::Conn& conn = *server->conns.back();
  server->queue(conn, std::string(EngineServer::Impl::kControllerOutLimit + (4 << 20), 'e'));
  ASSERT_TRUE(passUntil([&] { return server->attached == nullptr; }));
}

TEST_F(Connections, ReplacedControllerThatDoesNotDrainIsClosed) {
  auto first = controller();
  EngineServer::Impl::Conn* old = server->conns.back().get();
  server->queue(*old, std::string(kUnreadBytes, 'e'));
  auto second = connect();
  second->send(attachLine(2));
  ASSERT_TRUE(next(*second));
  ASSERT_EQ(server->conns.size(), 2u);
  EXPECT_TRUE(old->closeAfterFlush);
  clock.advance(EngineServer::Impl::kCloseFlushMs);
  passes(3);
  ASSERT_EQ(server->conns.size(), 2u);  // still draining
  clock.advance(1);
  ASSERT_TRUE(passUntil([&] { return server->conns.size() == 1; }));
  EXPECT_NE(server->attached, nullptr);
}

TEST_F(Connections, NoDescriptorsLeftPausesAcceptingInsteadOfSpinning) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  auto client = std::make_unique<LineClient>(server->controlPort);
  ASSERT_TRUE(client->connected());
  // No descriptor can be opened any more: the accept fails.
  int highest = ::dup(0);
  ::close(highest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const double now = clock.nowMs();
  server->pass();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(server->conns.empty());
  EXPECT_EQ(server->controlPausedUntilMs, now + EngineServer::Impl::kAcceptPauseMs);
  // While paused the listener is not polled, so the pending connection does not wake the loop.
  passes(3);
  EXPECT_TRUE(server->conns.empty());
  clock.advance(EngineServer::Impl::kAcceptPauseMs);
  EXPECT_TRUE(passUntil([&] { return server->conns.size() == 1; }));
}

TEST_F(Connections, AConnectionAcceptedInAPassIsFirstReadInTheNext) {
  // The bytes are there before the pass that accepts: that pass leaves them unread.
  LineClient c(server->controlPort);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("not json\n"));
  server->pass();
  ASSERT_EQ(server->conns.size(), 1u);
  EXPECT_FALSE(server->conns.back()->closed);
  EXPECT_TRUE(server->conns.back()->lineBuffer.empty());
  server->pass();
  EXPECT_TRUE(server->conns.empty());
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Connections, OutputLeftAfterTheLastPassGoesOutInTheFinalFlush) {
  auto c = controller();
  c->send("{\"op\":\"stop\",\"id\":5}\n");
  ASSERT_TRUE(passUntil([&] { return server->stopRequested; }));
  EXPECT_FALSE(server->pass());
  EXPECT_EQ(c->line(), "{\"re\":5,\"ok\":true}");
  EXPECT_EQ(c->line(), "{\"ev\":\"log\",\"level\":\"info\",\"line\":\"asked to stop\"}");
  // Queued after the loop's last flush: only the shutdown sends it, then closes.
  server->event("late", "");
  clock.release();  // the Host's stop waits on the clock
  server->shutdown();
  server.reset();
  EXPECT_EQ(c->line(), "{\"ev\":\"late\"}");
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_NE(errors().find("[tarnel-audio] stopped\n"), std::string::npos);
}

class BackgroundScans : public ServerTest {
 protected:
  void configure(ServerOptions&) override { host.scanInBackground = true; }
};

TEST_F(BackgroundScans, DevicesWaitForTheScanTheyAskedFor) {
  DeviceInfo speaker;
  speaker.key = "sim:out";
  speaker.name = "Speaker";
  speaker.outputs = 2;
  devices.setDevices({speaker});
  auto c = controller();
  // The first request starts a scan and waits for it; the second, sent while that scan runs
  // or after it was taken, waits for a further scan.
  c->send("{\"op\":\"devices\",\"id\":2,\"refresh\":true}\n");
  server->pass();
  c->send("{\"op\":\"devices\",\"id\":3,\"refresh\":true}\n");
  std::vector<std::string> lines;
  for (int i = 0; i < kPassGuard && lines.size() < 4; ++i) {
    server->pass();
    while (auto line = c->line(0)) {
      if (line->find("\"ev\":\"status\"") == std::string::npos) lines.push_back(*line);
    }
  }
  const std::string devicesText =
      "\"devices\":[{\"key\":\"sim:out\",\"name\":\"Speaker\",\"driver\":\"\",\"inputs\":0,"
      "\"outputs\":2,\"sampleRates\":[],\"defaultSampleRate\":0,\"isDefaultInput\":false,"
      "\"isDefaultOutput\":false,\"exclusiveCapable\":false}],\"applications\":[]}";
  const std::vector<std::string> expected = {
      "{\"re\":2,\"ok\":true," + devicesText, "{\"ev\":\"devices\"," + devicesText,
      "{\"re\":3,\"ok\":true," + devicesText, "{\"ev\":\"devices\"," + devicesText};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(host.deviceListSerial, 2u);
  EXPECT_EQ(devices.listCalls(), 2);
}

TEST_F(BackgroundScans, WaitingAnswersLeaveWithTheirConnection) {
  devices.holdList(true);  // the scan stays running
  struct Release {
    test::ScriptedDevices& d;
    ~Release() { d.holdList(false); }
  } release{devices};
  auto first = controller();
  first->send("{\"op\":\"devices\",\"id\":2,\"refresh\":true}\n");
  ASSERT_TRUE(passUntil([&] { return server->devicesWaiters.size() == 1; }));
  // A replacement leaves the waiter parked but unanswered; the reap of its connection drops it.
  auto second = connect();
  second->send(attachLine(3));
  ASSERT_TRUE(next(*second));
  ASSERT_TRUE(passUntil([&] { return server->devicesWaiters.empty(); }));
  devices.holdList(false);
  ASSERT_TRUE(passUntil([&] { return host.deviceListSerial == 1u; }));
  passes(3);
  while (auto line = second->line(0)) EXPECT_EQ(line->rfind("{\"re\":2", 0), std::string::npos);
}

TEST_F(BackgroundScans, AnsweredListIsKeptForRequestsWithoutRefresh) {
  auto c = controller();
  host.deviceList = {};
  host.devicesKnown = true;
  c->send("{\"op\":\"devices\",\"id\":2}\n");
  EXPECT_EQ(next(*c), "{\"re\":2,\"ok\":true,\"devices\":[],\"applications\":[]}");
  EXPECT_EQ(devices.listCalls(), 0);
}

}  // namespace
}  // namespace tarnel::audio
