// The control connection on real loopback sockets, the server's passes driven by the test:
// line cutting and its limits, attaching with the ticket, replacing a controller, and every
// request with its reply or refusal.
#include <gtest/gtest.h>

#include "audio/document/json.h"
#include "server_fixture.h"

namespace tarnel::audio {
namespace {

using test::LineClient;
using test::ServerTest;

using Control = ServerTest;

std::string pad(std::size_t n) {
  return std::string(n, ' ');
}

TEST_F(Control, LinesAreCutWhereverTheyAreSplit) {
  auto c = controller();
  // One line in three pieces, then two lines and a half in one piece.
  c->send("{\"op\":\"ti");
  passes(3);
  c->send("me\",\"id\":2,");
  passes(3);
  c->send("\"t0\":5}\r\n{\"op\":\"time\",\"id\":3,\"t0\":6}\n\r\n\n{\"op\":\"time\",");
  auto first = next(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("{\"re\":2,\"ok\":true,\"t0\":5,\"t1\":", 0), 0u) << *first;
  auto second = next(*c);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind("{\"re\":3,\"ok\":true,\"t0\":6,", 0), 0u) << *second;
  c->send("\"id\":4,\"t0\":7}\n");
  auto third = next(*c);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rfind("{\"re\":4,", 0), 0u) << *third;
  EXPECT_EQ(*first,
            "{\"re\":2,\"ok\":true,\"t0\":5,\"t1\":" + json::formatNumber(clock.nowMs()) + "}");
}

TEST_F(Control, PendingTextOfAControllerIsLimited) {
  auto c = controller();
  EngineServer::Impl::Conn& conn = *server->conns.back();
  const std::size_t limit = EngineServer::Impl::kAttachedLineLimit;
  ASSERT_TRUE(feed(*c, pad(limit)));
  ASSERT_TRUE(passUntil([&] { return conn.lineBuffer.size() == limit; }));
  EXPECT_FALSE(conn.closed);
  EXPECT_EQ(server->attached, &conn);
  c->send(" ");
  EXPECT_TRUE(closedByServer(*c));
  EXPECT_EQ(server->attached, nullptr);
}

TEST_F(Control, PendingTextOfAnUnattachedPeerIsShort) {
  auto c = connect();
  EngineServer::Impl::Conn& conn = *server->conns.back();
  const std::size_t limit = EngineServer::Impl::kUnattachedLineLimit;
  ASSERT_TRUE(feed(*c, pad(limit)));
  ASSERT_TRUE(passUntil([&] { return conn.lineBuffer.size() == limit; }));
  EXPECT_FALSE(conn.closed);
  c->send(" ");
  EXPECT_TRUE(closedByServer(*c));
  EXPECT_EQ(c->pending(), "");
}

TEST_F(Control, AttachNeedsTheWholeTicket) {
  struct Case {
    std::string line;
    std::string reply;  // empty: closed without any output
  };
  const std::string unauthorized =
      "{\"re\":9,\"ok\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"The ticket is "
      "wrong.\"}}";
  const std::string t = server->ticket;
  std::string upper = t;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"{\"op\":\"attach\",\"id\":9,\"ticket\":\"" + t.substr(0, 63) + "\"}", unauthorized},
      {"{\"op\":\"attach\",\"id\":9,\"ticket\":\"" + t + "0\"}", unauthorized},
      {"{\"op\":\"attach\",\"id\":9,\"ticket\":\"" + upper + "\"}", unauthorized},
      {"{\"op\":\"attach\",\"id\":9,\"ticket\":\"wrong\"}", unauthorized},
      {"{\"op\":\"attach\",\"ticket\":\"wrong\"}", ""},    // no id: no answer, closed all the same
      {"{\"op\":\"attach\",\"id\":9,\"ticket\":64}", ""},  // not a ticket: a bad request
      {"{\"op\":\"status\",\"id\":9}", unauthorized},
      {"{\"op\":\"apply\",\"id\":9,\"state\":{\"rev\":1}}", unauthorized},
      {"{\"op\":\"apply\",\"id\":9}", ""},
      {"{\"op\":\"nothing\",\"id\":9}", ""},
      {"not json", ""},
      {"[1,2]", ""},
  };
  for (const Case& c : cases) {
    auto client = connect();
    // The right attach right behind a refused line is never read.
    client->send(c.line + "\n" + attachLine(1));
    EXPECT_TRUE(closedByServer(*client)) << c.line;
    EXPECT_EQ(client->pending(), c.reply.empty() ? "" : c.reply + "\n") << c.line;
    EXPECT_EQ(server->attached, nullptr) << c.line;
  }
  EXPECT_EQ(host.engine->lastRevision(), ~std::uint64_t{0});  // the refused apply did nothing
}

TEST_F(Control, AttachRepliesWithTheEngineAndSendsStatusAtOnce) {
  auto c = connect();
  c->send(attachLine(1));
  server->pass();
  server->pass();
  auto reply = c->line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            "{\"re\":1,\"ok\":true,\"engine\":{\"version\":\"0.1.0\",\"fingerprint\":"
            "\"0123456789abcdef\",\"protocol\":1,\"platform\":\"linux\",\"sampleRate\":48000,"
            "\"blockFrames\":256,\"features\":[]}}");
  auto status = c->line(0);
  ASSERT_TRUE(status);  // in the same pass
  EXPECT_EQ(status->rfind("{\"ev\":\"status\",\"status\":{\"rev\":0,\"dspLoad\":", 0), 0u)
      << *status;
  EXPECT_NE(status->find("\"sources\":{},\"players\":{},\"outputs\":{},\"loudness\":{},"
                         "\"permissions\":{\"holder\":"),
            std::string::npos)
      << *status;
  EXPECT_EQ(errors().find("protocol"), std::string::npos);
}

TEST_F(Control, AttachWithAnotherProtocolWarns) {
  const std::pair<std::string, std::string> cases[] = {{",\"protocol\":2", "2"}, {"", "0"}};
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const auto& [extra, number] : cases) {
    clients.push_back(connect());
    LineClient* c = clients.back().get();
    c->send(attachLine(1, extra));
    auto reply = next(*c);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("{\"re\":1,\"ok\":true,\"engine\":", 0), 0u);
    const std::string line = "the server speaks protocol " + number + ", this engine 1";
    EXPECT_EQ(next(*c), "{\"ev\":\"log\",\"level\":\"warn\",\"line\":\"" + line + "\"}");
    EXPECT_NE(errors().find("[tarnel-audio] " + line + "\n"), std::string::npos);
  }
}

TEST_F(Control, ASecondControllerReplacesTheFirst) {
  auto first = controller();
  auto second = connect();
  second->send(attachLine(7));
  auto reply = next(*second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("{\"re\":7,\"ok\":true,\"engine\":", 0), 0u);
  auto status = second->line(0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("{\"ev\":\"status\",", 0), 0u);

  const std::string text = "another server attached; the previous one was told it was replaced";
  EXPECT_EQ(first->line(), "{\"ev\":\"replaced\"}");
  EXPECT_EQ(first->line(), "{\"ev\":\"log\",\"level\":\"info\",\"line\":\"" + text + "\"}");
  EXPECT_TRUE(closedByServer(*first));
  EXPECT_EQ(first->pending(), "");
  EXPECT_NE(errors().find("[tarnel-audio] " + text + "\n"), std::string::npos);
  EXPECT_EQ(second->pending().find("replaced"), std::string::npos);

  // The new controller is the one that is heard.
  second->send("{\"op\":\"time\",\"id\":8,\"t0\":1}\n");
  auto time = next(*second);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->rfind("{\"re\":8,\"ok\":true,", 0), 0u);

  // Its departure is logged on standard error only.
  second.reset();
  ASSERT_TRUE(passUntil([&] { return server->attached == nullptr; }));
  EXPECT_NE(errors().find("[tarnel-audio] the server is gone; the engine carries on\n"),
            std::string::npos);
}

TEST_F(Control, RequestsAndTheirReplies) {
  auto c = controller();
  const double now = clock.nowMs();
  const std::string nowText = json::formatNumber(now);
  struct Case {
    std::string request;
    std::string reply;  // exact, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"{\"op\":\"attach\",\"id\":2,\"ticket\":\"anything\"}",
       "{\"re\":2,\"ok\":true,\"engine\":{\"version\":\"0.1.0\",*"},
      {"{\"op\":\"apply\",\"id\":3,\"state\":{\"rev\":5}}",
       "{\"re\":3,\"ok\":true,\"rev\":5,\"problems\":[*"},
      {"{\"op\":\"devices\",\"id\":4}",
       "{\"re\":4,\"ok\":true,\"devices\":[],\"applications\":[]}"},
      {"{\"op\":\"transport\",\"id\":5,\"player\":\"p\",\"cmd\":\"play\"}",
       "{\"re\":5,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"No player has this "
       "id.\"}}"},
      {"{\"op\":\"transport\",\"id\":6,\"player\":\"p\",\"cmd\":\"play\",\"at\":" +
           json::formatNumber(now + 2000.001) + "}",
       "{\"re\":6,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"The time is too far "
       "ahead.\"}}"},
      {"{\"op\":\"transport\",\"id\":7,\"player\":\"p\",\"cmd\":\"seek\",\"positionMs\":1,\"at\":" +
           json::formatNumber(now + 2000) + "}",
       "{\"re\":7,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"No player has this "
       "id.\"}}"},
      {"{\"op\":\"talkback\",\"id\":8,\"mix\":\"m\",\"talkback\":\"t\",\"holder\":\"h\",\"on\":"
       "true}",
       "{\"re\":8,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"No such "
       "talkback.\"}}"},
      {"{\"op\":\"loudness\",\"id\":9,\"key\":\"none\"}", "{\"re\":9,\"ok\":true}"},
      {"{\"op\":\"loudness\",\"id\":10,\"key\":\"none\",\"reset\":true}",
       "{\"re\":10,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"No bus measures "
       "loudness under this key.\"}}"},
      {"{\"op\":\"loudness\",\"id\":11,\"reset\":true}", "{\"re\":11,\"ok\":true}"},
      {"{\"op\":\"time\",\"id\":12,\"t0\":1.5}",
       "{\"re\":12,\"ok\":true,\"t0\":1.5,\"t1\":" + nowText + "}"},
      {"{\"op\":\"status\",\"id\":13}", "{\"re\":13,\"ok\":true,\"status\":{\"rev\":5,*"},
      {"{\"op\":\"access\",\"id\":14,\"what\":\"microphone\"}", "{\"re\":14,\"ok\":true}"},
      {"{\"op\":\"access\",\"id\":15,\"what\":\"camera\"}",
       "{\"re\":15,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"access needs what: "
       "microphone or systemAudio.\"}}"},
      {"{\"op\":\"fly\",\"id\":16}",
       "{\"re\":16,\"ok\":false,\"error\":{\"code\":\"unknown_op\",\"message\":\"Unknown op "
       "fly.\"}}"},
      {"{\"id\":17}",
       "{\"re\":17,\"ok\":false,\"error\":{\"code\":\"unknown_op\",\"message\":\"A message needs "
       "an op.\"}}"},
      {"{\"op\":\"transport\",\"id\":18,\"player\":\"p\",\"cmd\":\"rewind\"}",
       "{\"re\":18,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"transport cmd is "
       "play, pause, stop or seek.\"}}"},
  };
  for (const Case& k : cases) {
    c->send(k.request + "\n");
    std::optional<std::string> reply;
    // Events (status after an apply) may come in between; replies are what is asked for.
    for (int i = 0; i < 4; ++i) {
      reply = next(*c);
      if (!reply || reply->rfind("{\"ev\":", 0) != 0) break;
    }
    ASSERT_TRUE(reply) << k.request;
    if (k.reply.back() == '*') {
      EXPECT_EQ(reply->rfind(k.reply.substr(0, k.reply.size() - 1), 0), 0u) << *reply;
    } else {
      EXPECT_EQ(*reply, k.reply) << k.request;
    }
  }
  EXPECT_EQ(devices.accessRequests(), 1);
}

TEST_F(Control, RequestsWithoutAnIdAndTheNeverAnsweredOnes) {
  auto c = controller();
  c->send(
      "{\"op\":\"time\",\"t0\":1}\n"
      "{\"op\":\"status\"}\n"
      "{\"op\":\"fly\"}\n"
      "not json at all\n"
      "{\"op\":\"listen\",\"id\":1,\"mix\":\"m\",\"owner\":\"o\"}\n"
      "{\"op\":\"holder\",\"id\":2,\"holder\":\"h\"}\n"
      "{\"op\":\"pictureClock\",\"id\":3,\"player\":\"p\",\"mediaTimeMs\":0,\"at\":0}\n"
      "{\"op\":\"apply\",\"state\":{\"rev\":9}}\n"
      "{\"op\":\"time\",\"id\":4,\"t0\":2}\n");
  std::optional<std::string> reply;
  do {
    reply = next(*c);
  } while (reply && reply->rfind("{\"ev\":", 0) == 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("{\"re\":4,\"ok\":true,\"t0\":2,", 0), 0u) << *reply;
  EXPECT_EQ(host.engine->lastRevision(), 9u);  // executed without an answer
}

TEST_F(Control, StopAnswersThenLogsThenEndsTheLoop) {
  auto c = controller();
  c->send("{\"op\":\"stop\",\"id\":5}\n");
  bool going = true;
  for (int i = 0; i < kPassGuard && going && c->pending().empty(); ++i) {
    going = server->pass();
    c->peerClosed();
  }
  EXPECT_FALSE(server->pass());
  EXPECT_EQ(c->line(), "{\"re\":5,\"ok\":true}");
  EXPECT_EQ(c->line(), "{\"ev\":\"log\",\"level\":\"info\",\"line\":\"asked to stop\"}");
  EXPECT_NE(errors().find("[tarnel-audio] asked to stop\n"), std::string::npos);
}

TEST_F(Control, NobodyAttachedForTheLingerTimeEndsTheLoop) {
  clock.advance(59999);
  EXPECT_TRUE(server->pass());
  clock.advance(1);
  EXPECT_FALSE(server->pass());
  EXPECT_NE(errors().find("[tarnel-audio] nobody attached in 60 s; stopping\n"), std::string::npos);
}

TEST_F(Control, DevicesAreListedAtOnceWithoutBackgroundScans) {
  DeviceInfo mic;
  mic.key = "sim:mic";
  mic.name = "Mic \"1\"";
  mic.driver = "sim";
  mic.inputs = 2;
  mic.sampleRates = {44100, 48000};
  mic.defaultSampleRate = 48000;
  mic.isDefaultInput = true;
  mic.exclusiveChannels = 2;
  devices.setDevices({mic});
  auto c = controller();
  c->send("{\"op\":\"devices\",\"id\":2,\"refresh\":true}\n");
  EXPECT_EQ(next(*c),
            "{\"re\":2,\"ok\":true,\"devices\":[{\"key\":\"sim:mic\",\"name\":\"Mic \\\"1\\\"\","
            "\"driver\":\"sim\",\"inputs\":2,\"outputs\":0,\"sampleRates\":[44100,48000],"
            "\"defaultSampleRate\":48000,\"isDefaultInput\":true,\"isDefaultOutput\":false,"
            "\"exclusiveCapable\":false,\"exclusiveChannels\":2}],\"applications\":[]}");
  EXPECT_EQ(host.deviceListSerial, 1u);
  EXPECT_FALSE(host.devicesUpdated);
}

}  // namespace
}  // namespace tarnel::audio
