// The periodic half of the loop: the order of what one pass sends, the status timer and the
// signature that forces it, device lists and problems that reach only an attached controller,
// a talkback held by two holders, and connections that never introduce themselves.
#include <gtest/gtest.h>

#include "audio/compiler/state_keys.h"
#include "audio/engine/engine.h"
#include "audio/engine/state_store.h"
#include "stream_fixture.h"

namespace tarnel::audio {
namespace {

using test::LineClient;

const char kTalkbackDocument[] =
    "{\"rev\":2,\"sources\":[{\"id\":\"mic\",\"enabled\":true,\"kind\":{\"type\":\"generator\"}}],"
    "\"mixes\":[{\"id\":\"m\",\"buses\":[{\"id\":\"mon\"}],\"channels\":[],"
    "\"talkbacks\":[{\"id\":\"tb\",\"source\":\"mic\",\"targets\":[\"mon\"]}]}]}";

class Upkeep : public test::StreamTest {
 protected:
  // The lines the controller receives in one pass at the current time.
  std::vector<std::string> onePass() {
    server->pass();
    std::vector<std::string> lines;
    // The server flushed before the pass ended; what it sent is already on the socket.
    while (auto line = controllerClient->line(50)) lines.push_back(*line);
    return lines;
  }
  static bool isEvent(const std::string& line, const std::string& name) {
    return line.rfind("{\"ev\":\"" + name + "\"", 0) == 0;
  }
  int count(const std::vector<std::string>& lines, const std::string& name) {
    int n = 0;
    for (const auto& l : lines) n += isEvent(l, name);
    return n;
  }
};

TEST_F(Upkeep, TheStatusEventComesEverySecondAndAtOnceAfterAChange) {
  controllerClient = controller();
  // Attach checked the signature in its own pass: no second status follows.
  EXPECT_EQ(count(onePass(), "status"), 0);
  // The first permission reading may change the signature; after it the status only keeps
  // time.
  clock.advance(1000);
  ASSERT_EQ(count(onePass(), "status"), 1);
  clock.advance(999);
  EXPECT_EQ(count(onePass(), "status"), 0);
  clock.advance(1);
  EXPECT_EQ(count(onePass(), "status"), 1);

  // An applied document changes the revision: its reply, then the status in the same pass.
  clock.advance(10);
  controllerClient->send("{\"op\":\"apply\",\"id\":7,\"state\":" + test::streamDocument(3) + "}\n");
  std::vector<std::string> lines;
  for (int i = 0; i < kPassGuard && count(lines, "status") == 0; ++i) {
    for (auto& l : onePass()) lines.push_back(l);
  }
  std::size_t reply = lines.size();
  std::size_t status = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("{\"re\":7,\"ok\":true", 0) == 0) reply = i;
    if (isEvent(lines[i], "status") && status == lines.size()) status = i;
  }
  ASSERT_LT(reply, lines.size());
  ASSERT_LT(status, lines.size());
  EXPECT_LT(reply, status);
  EXPECT_NE(lines[status].find("\"rev\":3,"), std::string::npos) << lines[status];

  // The same document again is not taken and changes nothing: no extra status.
  clock.advance(10);
  controllerClient->send("{\"op\":\"apply\",\"id\":8,\"state\":" + test::streamDocument(3) + "}\n");
  lines = onePass();
  for (int i = 0; i < 3; ++i) {
    clock.advance(100);
    for (auto& l : onePass()) lines.push_back(l);
  }
  EXPECT_EQ(count(lines, "status"), 0);
}

TEST_F(Upkeep, DevicesThenProblemsThenStatusInOnePass) {
  controllerClient = controller();
  host.devicesUpdated = true;
  host.report("sources.x", ProblemCode::busy, "Taken \"elsewhere\".");
  server->nextStatusMs = 0;
  const std::vector<std::string> lines = onePass();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"ev\":\"devices\"," + server->devicesFields() + "}");
  EXPECT_EQ(lines[1],
            "{\"ev\":\"problem\",\"problem\":{\"path\":\"sources.x\",\"code\":\"busy\","
            "\"message\":\"Taken \\\"elsewhere\\\".\"}}");
  EXPECT_TRUE(isEvent(lines[2], "status"));
  EXPECT_FALSE(host.devicesUpdated);
}

TEST_F(Upkeep, AnAnsweredDevicesRequestComesBeforeTheDevicesEvent) {
  controllerClient = controller();
  server->devicesWaiters.push_back({server->attached, 42, host.deviceListSerial});
  host.devicesUpdated = true;
  const std::vector<std::string> lines = onePass();
  ASSERT_GE(lines.size(), 2u);
  const std::string fields = server->devicesFields();
  EXPECT_EQ(lines[0], "{\"re\":42,\"ok\":true," + fields + "}");
  EXPECT_EQ(lines[1], "{\"ev\":\"devices\"," + fields + "}");
}

TEST_F(Upkeep, WhatHappensWhileNobodyIsAttachedIsNotSentLater) {
  host.devicesUpdated = true;
  host.report("sources.x", ProblemCode::busy, "Taken.");
  passes(2);
  EXPECT_FALSE(host.devicesUpdated);
  controllerClient = controller();
  clock.advance(100);
  const std::vector<std::string> lines = onePass();
  EXPECT_EQ(count(lines, "devices"), 0);
  EXPECT_EQ(count(lines, "problem"), 0);
}

TEST_F(Upkeep, ATalkbackHeldByTwoGoesOffWhenEitherLapses) {
  apply(kTalkbackDocument);
  auto on = [&](const std::string& holder, int id) {
    controllerClient->send("{\"op\":\"talkback\",\"id\":" + std::to_string(id) +
                           ",\"mix\":\"m\",\"talkback\":\"tb\",\"holder\":\"" + holder +
                           "\",\"on\":true}\n");
    for (auto line = next(*controllerClient); line; line = next(*controllerClient)) {
      if (line->rfind("{\"re\":" + std::to_string(id) + ",", 0) == 0) return;
    }
  };
  auto talkbackOn = [&] {
    auto& states = host.engine->store().talkbackStates;
    auto found = states.find(k2("m", "tb"));
    return found != states.end() && found->second->on.load();
  };
  on("a", 20);
  clock.advance(1000);
  on("b", 21);
  ASSERT_TRUE(talkbackOn());
  // "a" lapses while "b" still beats: the talkback goes off all the same.
  clock.advance(1500.5);
  passes(2);
  EXPECT_EQ(server->holders.count("a"), 0u);
  EXPECT_EQ(server->holders.count("b"), 1u);
  EXPECT_FALSE(talkbackOn());
}

TEST_F(Upkeep, ConnectionsThatNeverIntroduceThemselvesAreClosedAfterTwoSeconds) {
  auto stream = connect(false);
  auto control = connect(true);
  auto speaking = connect(false);
  speaking->send(hello("\"role\":\"meters\""));
  ASSERT_TRUE(next(*speaking));
  clock.advance(2000);
  passes(3);
  EXPECT_FALSE(stream->peerClosed());
  EXPECT_FALSE(control->peerClosed());
  clock.advance(0.001);
  EXPECT_TRUE(closedByServer(*stream));
  EXPECT_TRUE(closedByServer(*control));
  EXPECT_EQ(stream->pending(), "");
  EXPECT_EQ(control->pending(), "");
  EXPECT_FALSE(speaking->peerClosed());
}

}  // namespace
}  // namespace tarnel::audio
