// Requests against an applied document: the apply reply, transport of "engine" and "follow"
// players, talkbacks kept on by holder beats and switched off when the beats stop, loudness
// resets, and log lines that need escaping.
#include <gtest/gtest.h>

#include "audio/compiler/state_keys.h"
#include "audio/document/json.h"
#include "audio/engine/state_store.h"
#include "server_fixture.h"

namespace tarnel::audio {
namespace {

using test::LineClient;
using test::ServerTest;

// Drives the server with JSON lines over a control connection and checks the replies, the events
// and the server's own state. Each Requests test starts with a controller attached and this
// document applied as request 2, and reply() then runs passes until the wanted id answers, keeping
// the lines it skips. Time moves only through the manual clock, so holder expiry and player
// reports are stepped exactly. In the document only "clip" has the mode "engine"; "pic" has no
// mode and stands for a player that the server may not move. The last test needs no server and
// calls the ticket and writer helpers directly.
const char kDocument[] =
    "{\"rev\":3,"
    "\"sources\":[{\"id\":\"tone\",\"enabled\":true,\"kind\":{\"type\":\"generator\"}},"
    "{\"id\":\"mic\",\"enabled\":true,\"kind\":{\"type\":\"generator\"}}],"
    "\"players\":[{\"id\":\"clip\",\"file\":{\"path\":\"/nonexistent/clip.wav\"},\"mode\":"
    "\"engine\"},{\"id\":\"pic\",\"file\":{\"path\":\"/nonexistent/pic.wav\"}}],"
    "\"mixes\":[{\"id\":\"m\",\"layout\":\"stereo\",\"buses\":[{\"id\":\"mon\"}],"
    "\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"tone\"},\"muted\":false},"
    "{\"key\":\"p\",\"source\":{\"player\":\"clip\"},\"muted\":false}],"
    "\"talkbacks\":[{\"id\":\"tb\",\"source\":\"mic\",\"targets\":[\"mon\"]}]}]}";

class Requests : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    c = controller();
    c->send(std::string("{\"op\":\"apply\",\"id\":2,\"state\":") + kDocument + "}\n");
    applyReply = reply(2);
  }
  // The reply to request id, skipping events.
  std::string reply(int id) {
    // The comma after the number keeps request 3 from matching a reply to 30.
    const std::string prefix = "{\"re\":" + std::to_string(id) + ",";
    // Gives up after 50 other lines; next() has its own limit on passes and returns nothing when
    // the connection closes.
    for (int i = 0; i < 50; ++i) {
      std::optional<std::string> line = next(*c);
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      events.push_back(*line);
    }
    ADD_FAILURE() << "no reply to " << id;
    return std::string();
  }
  // Reads the engine's store rather than the reply, so it shows what the request really changed. A
  // talkback without a state counts as off.
  bool talkbackOn() {
    auto& states = host.engine->store().talkbackStates;
    auto found = states.find(k2("m", "tb"));
    return found != states.end() && found->second->on.load();
  }

  std::unique_ptr<LineClient> c;
  std::string applyReply;
  // Lines that reply() skipped. Replies to other ids land here too, which lets a test prove that a
  // request was never answered.
  std::vector<std::string> events;
};

TEST_F(Requests, ApplyRepliesWithRevisionProblemsAndMetersInKeyOrder) {
  // rfind with position 0 can only match at the start, so this is a prefix test; the problems
  // themselves are left open.
  ASSERT_EQ(applyReply.rfind("{\"re\":2,\"ok\":true,\"rev\":3,\"problems\":[", 0), 0u)
      << applyReply;
  json::Document doc(applyReply);
  ASSERT_TRUE(doc.ok()) << applyReply;
  json::Value meters = doc.root()["meters"];
  ASSERT_TRUE(meters.isObject());
  EXPECT_GT(meters.size(), 0u);
  // Starting from the empty string, the strict comparison also rules out repeated keys and an
  // empty key.
  std::string previous;
  for (json::Member m : meters.members()) {
    EXPECT_LT(previous, std::string(m.key));
    previous = std::string(m.key);
    EXPECT_TRUE(m.value.isNumber());
  }
  EXPECT_EQ(server->enginePlayers, (std::set<std::string>{"clip"}));
  // The changed signature is noticed in the pass of the apply.
  std::optional<std::string> status;
  // Problem events may come first, in any number; the first other event has to be the status with
  // the new revision.
  do {
    status = next(*c);
  } while (status && status->rfind("{\"ev\":\"problem\",", 0) == 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("{\"ev\":\"status\",\"status\":{\"rev\":3,", 0), 0u) << *status;

  // The same revision again is not applied and leaves the players that report as they were.
  c->send(
      "{\"op\":\"apply\",\"id\":3,\"state\":{\"rev\":3,\"players\":[{\"id\":\"x\",\"file\":{"
      "\"path\":\"/a.wav\"},\"mode\":\"engine\"}]}}\n");
  EXPECT_EQ(reply(3).rfind("{\"re\":3,\"ok\":true,\"rev\":3,", 0), 0u);
  // Player "x" of the repeated document would be in this set had it been taken over.
  EXPECT_EQ(server->enginePlayers, (std::set<std::string>{"clip"}));
}

TEST_F(Requests, TransportMovesEnginePlayersOnly) {
  // Puts the next player report far beyond the clock, so only the seek can bring it back to the
  // value checked below.
  server->nextPlayerMs = 1e300;
  c->send(
      "{\"op\":\"transport\",\"id\":3,\"player\":\"clip\",\"cmd\":\"seek\",\"positionMs\":250}\n");
  EXPECT_EQ(reply(3), "{\"re\":3,\"ok\":true,\"positionMs\":250}");
  EXPECT_EQ(server->nextPlayerMs, clock.nowMs() + 250);  // due at once, then rescheduled
  c->send("{\"op\":\"transport\",\"id\":4,\"player\":\"pic\",\"cmd\":\"play\"}\n");
  EXPECT_EQ(reply(4),
            "{\"re\":4,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"This player "
            "follows its picture; the window that draws it moves it.\"}}");
}

TEST_F(Requests, TalkbacksFollowTheirHolders) {
  c->send(
      "{\"op\":\"talkback\",\"id\":3,\"mix\":\"m\",\"talkback\":\"tb\",\"holder\":\"h\",\"on\":"
      "true}\n");
  EXPECT_EQ(reply(3), "{\"re\":3,\"ok\":true,\"on\":true}");
  EXPECT_TRUE(talkbackOn());
  // Beats keep it on; a beat exactly 2500 ms old is still fresh.
  for (int i = 0; i < 3; ++i) {
    // Three steps add up to 3000 ms, longer than a holder lasts without beats, so the talkback
    // stays on only because the beats renew it.
    clock.advance(1000);
    // The beat itself gets no reply. The time request behind it on the same connection does, and
    // its reply shows that the beat has been read.
    c->send("{\"op\":\"holder\",\"id\":9,\"holder\":\"h\"}\n{\"op\":\"time\",\"id\":4,\"t0\":0}\n");
    reply(4);
    EXPECT_TRUE(talkbackOn());
  }
  clock.advance(2500);
  passes(2);
  EXPECT_TRUE(talkbackOn());
  EXPECT_EQ(server->holders.count("h"), 1u);
  // Near 1.7e12 doubles lie 1/4096 ms apart, so 0.001 is added as 4/4096 and the age becomes about
  // 2500.00098 ms, just past the limit. A much smaller step would be rounded away.
  clock.advance(0.001);
  passes(2);
  EXPECT_FALSE(talkbackOn());
  EXPECT_EQ(server->holders.count("h"), 0u);
  // A beat for a forgotten holder does nothing.
  c->send("{\"op\":\"holder\",\"holder\":\"h\"}\n{\"op\":\"time\",\"id\":5,\"t0\":0}\n");
  reply(5);
  EXPECT_EQ(server->holders.count("h"), 0u);

  // Off removes the pair and keeps the holder until it lapses.
  c->send("{\"op\":\"talkback\",\"id\":6,\"mix\":\"m\",\"talkback\":\"tb\",\"holder\":\"g\"}\n");
  // The request leaves out "on", which counts as off. Holder "g" was not known before, yet it is
  // registered with an empty set of talkbacks.
  EXPECT_EQ(reply(6), "{\"re\":6,\"ok\":true,\"on\":false}");
  ASSERT_EQ(server->holders.count("g"), 1u);
  EXPECT_TRUE(server->holders.at("g").talkbacks.empty());
  // Covers every line skipped since SetUp, so an answer to one of the beats with id 9 would show
  // up here.
  for (const std::string& e : events) EXPECT_EQ(e.find("\"re\":9"), std::string::npos) << e;
}

TEST_F(Requests, PlayerEventsForEnginePlayersOnChange) {
  // The clip's file is missing: once the media worker marks it, its state changes once.
  std::vector<std::string> players;
  // The worker marks the file in its own time, so the number of passes before the event is not
  // fixed; the loop stops at the first event or after 400 passes.
  for (int i = 0; i < 400 && players.empty(); ++i) {
    clock.advance(250);
    server->pass();
    // Takes only lines that have already arrived and runs no further pass.
    while (auto line = c->line(0)) {
      if (line->rfind("{\"ev\":\"player\",", 0) == 0) players.push_back(*line);
    }
  }
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].rfind("{\"ev\":\"player\",\"player\":\"clip\",\"positionMs\":0,"
                             "\"playing\":false,\"durationMs\":",
                             0),
            0u)
      << players[0];
  EXPECT_NE(players[0].find(",\"state\":\"error\"}"), std::string::npos) << players[0];
  // Two more seconds of clock time with the state unchanged must bring no second event.
  for (int i = 0; i < 8; ++i) {
    clock.advance(250);
    server->pass();
    while (auto line = c->line(0)) {
      EXPECT_EQ(line->find("\"ev\":\"player\""), std::string::npos) << *line;
    }
  }
}

TEST_F(Requests, LoudnessResetByKey) {
  c->send("{\"op\":\"loudness\",\"id\":3,\"key\":\"m/program/bus:program\",\"reset\":true}\n");
  EXPECT_EQ(reply(3), "{\"re\":3,\"ok\":true}");
  // Differs from the accepted key only in the bus name, which is enough to be refused.
  c->send("{\"op\":\"loudness\",\"id\":4,\"key\":\"m/program/bus:none\",\"reset\":true}\n");
  EXPECT_EQ(reply(4),
            "{\"re\":4,\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"No bus measures "
            "loudness under this key.\"}}");
}

TEST_F(Requests, StatusListsTheDocument) {
  c->send("{\"op\":\"status\",\"id\":3}\n");
  const std::string status = reply(3);
  EXPECT_EQ(status.rfind("{\"re\":3,\"ok\":true,\"status\":{\"rev\":3,", 0), 0u) << status;
  // "mic" comes first although the document lists "tone" before it: sources are written in key
  // order.
  EXPECT_NE(status.find("\"sources\":{\"mic\":{\"state\":"), std::string::npos) << status;
  EXPECT_NE(status.find("\"counters\":{\"blocks\":"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"counters\":{\"blocks\":0,\"lateBlocks\":0,\"skips\":0,"
                        "\"outputUnderruns\":0,\"inputUnderruns\":0,\"latePackets\""),
            std::string::npos);
  json::Document doc(status);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc.root()["status"]["players"]["clip"]["state"].isString());
}

TEST_F(Requests, LogLinesAreEscapedInEventsOnly) {
  // Empties what has already arrived, so that the next line read is the log event.
  while (c->line(0)) {
  }
  // Keeps a periodic status event from slipping in before the lines expected below.
  server->nextStatusMs = 1e300;
  server->log("info", "a \"quoted\" \\ line\twith a tab");
  EXPECT_EQ(next(*c),
            "{\"ev\":\"log\",\"level\":\"info\",\"line\":\"a \\\"quoted\\\" \\\\ line\\twith a "
            "tab\"}");
  // The error stream gets the raw text behind a prefix, with quotes, backslash and tab unescaped.
  EXPECT_NE(errors().find("[tarnel-audio] a \"quoted\" \\ line\twith a tab\n"), std::string::npos);
  // Without members the event must end right after its name, with no trailing comma.
  server->event("custom", "");
  EXPECT_EQ(next(*c), "{\"ev\":\"custom\"}");
}

TEST(ServerText, TicketsAndMembers) {
  const std::string t(64, 'a');
  struct Case {
    std::string given;
    bool same;
  };
  // One character short, one too long, empty, different only in the last place, and different only
  // in case: each must fail.
  const Case cases[] = {{t, true},
                        {t.substr(0, 63), false},
                        {t + "a", false},
                        {"", false},
                        {std::string(63, 'a') + "b", false},
                        {std::string(64, 'A'), false}};
  for (const Case& c : cases) EXPECT_EQ(sameTicket(c.given, t), c.same) << c.given;
  EXPECT_TRUE(sameTicket("", ""));

  json::Writer w;
  w.beginObject();
  w.key("a");
  w.value(1);
  w.endObject();
  // The outer braces are taken off, {"a":1} becoming "a":1, so the text can be placed inside
  // another object. A writer that wrote nothing gives an empty text.
  EXPECT_EQ(members(std::move(w)), "\"a\":1");
  json::Writer empty;
  EXPECT_EQ(members(std::move(empty)), "");

  const std::string drawn = drawTicket();
  // 64 lowercase hex digits carry 256 bits, so two equal draws in a row would mean that the ticket
  // is not drawn anew.
  EXPECT_EQ(drawn.size(), 64u);
  EXPECT_EQ(drawn.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(drawn, drawTicket());
}

}  // namespace
}  // namespace tarnel::audio
