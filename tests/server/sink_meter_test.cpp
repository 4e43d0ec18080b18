// What upkeep sends on stream connections: sink packets from the stream tap (header fields,
// samples, contiguous sequence numbers, the backlog limit, replacement, a remade tap) and meter
// frames (layout, newest snapshot only, pacing by the connection's rate, backlog).
//
// The block thread sleeps on the test's clock, which these tests do not move (but for the
// rebuild); the test itself fills the tap and renders the engine's blocks in its place.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/document/meter_frame.h"
#include "audio/engine/engine.h"
#include "audio/host/stream_tap.h"
#include "stream_fixture.h"

namespace tarnel::audio {
namespace {

using Conn = EngineServer::Impl::Conn;

class SinksAndMeters : public test::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    apply(test::streamDocument(5));
  }
  // A stream connection whose hello with these members was answered.
  std::unique_ptr<test::LineClient> join(const std::string& members, Conn*& conn) {
    auto client = connect(false);
    conn = server->conns.back().get();
    client->send(hello(members));
    EXPECT_TRUE(next(*client));
    return client;
  }
  // One block of the tap's width in its `filled` ring, every sample `value` (silent: none).
  void fillTap(StreamTap& tap, double timeMs, float value, bool silent = false) {
    std::vector<std::vector<float>> planes(tap.channels, std::vector<float>(256, value));
    std::vector<const float*> ptrs;
    for (const auto& p : planes) ptrs.push_back(p.data());
    tap.fill(silent ? nullptr : ptrs.data(), tap.channels, 256, timeMs, false, 1.0f, 1.0f);
  }
  // Packets received by the client, running passes until `count` have come.
  std::vector<test::Packet> receive(test::LineClient& client, std::size_t count) {
    std::vector<test::Packet> got;
    for (int i = 0; i < kPassGuard && got.size() < count; ++i) {
      server->pass();
      client.peerClosed();  // reads what is waiting
      received += client.pending().substr(consumed);
      consumed = client.pending().size();
      for (test::Packet& p : test::cutPackets(received)) got.push_back(std::move(p));
    }
    return got;
  }
  // Renders blocks as the block thread would, closing `snapshots` meter snapshots (one per
  // 1600 frames at 30 Hz and 48000 Hz); returns the time of the last one.
  double render(int snapshots) {
    double last = 0;
    int closed = 0;
    while (closed < snapshots) {
      const double t = static_cast<double>(position) * 1000.0 / 48000.0;
      host.engine->process(256, position, t);
      position += 256;
      framesSinceSnapshot += 256;
      if (framesSinceSnapshot >= 1600) {
        framesSinceSnapshot -= 1600;
        last = t + 256 * 1000.0 / 48000.0;
        ++closed;
      }
    }
    return last;
  }
  static std::vector<MeterFrame> frames(std::string out) { return test::cutMeterFrames(out); }

  std::string received;
  std::size_t consumed = 0;
  std::int64_t position = 0;
  std::int64_t framesSinceSnapshot = 0;
};

TEST_F(SinksAndMeters, SinkPacketsCarryTheTapsChunksInOrder) {
  Conn* conn = nullptr;
  auto sink = join("\"role\":\"sink\",\"stream\":\"out\"", conn);
  ASSERT_NE(conn->tap, nullptr);
  StreamTap& tap = *conn->tap;
  fillTap(tap, 100.0, 0.5f);
  fillTap(tap, 105.5, 0.0f, true);
  fillTap(tap, 111.0, -0.25f);
  const std::vector<test::Packet> got = receive(*sink, 3);
  ASSERT_EQ(got.size(), 3u);
  const double times[] = {100.0, 105.5, 111.0};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const AudioPacketHeader& h = got[i].header;
    EXPECT_EQ(h.sequence, i);
    EXPECT_EQ(h.sampleRate, 48000u);
    EXPECT_EQ(h.channels, tap.channels);
    EXPECT_EQ(h.frames, 256);
    EXPECT_EQ(h.timeMs, times[i]);
    EXPECT_EQ(h.streamId, conn->streamId);
  }
  EXPECT_EQ(got[1].header.flags & AudioPacketHeader::silent, AudioPacketHeader::silent);
  EXPECT_TRUE(got[1].samples.empty());
  ASSERT_EQ(got[0].samples.size(), std::size_t(tap.channels) * 256);
  EXPECT_EQ(got[0].samples.front(), 0.5f);
  EXPECT_EQ(got[2].samples.back(), -0.25f);
}

TEST_F(SinksAndMeters, ABackloggedSinkLosesWholeChunksAndKeepsItsNumbering) {
  Conn* conn = nullptr;
  auto sink = join("\"role\":\"sink\",\"stream\":\"out\"", conn);
  StreamTap& tap = *conn->tap;
  fillTap(tap, 1.0, 0.1f);
  ASSERT_EQ(receive(*sink, 1).size(), 1u);

  // Upkeep alone, so that nothing is flushed: more than 2 MiB pending drops the chunks and
  // hands them back to the block thread.
  conn->out.assign(2097153, 'x');
  for (int i = 0; i < 3 * StreamTap::chunkCount; ++i) {
    fillTap(tap, 2.0 + i, 0.2f);
    server->upkeep(clock.nowMs());
    ASSERT_EQ(conn->out.size(), 2097153u);
  }
  // At exactly 2 MiB pending a chunk is still sent.
  conn->out.assign(2097152, 'x');
  fillTap(tap, 500.0, 0.3f);
  server->upkeep(clock.nowMs());
  std::string pending = conn->out.substr(2097152);
  conn->out.clear();
  std::vector<test::Packet> got = test::cutPackets(pending);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.sequence, 1u);
  fillTap(tap, 501.0, 0.4f);
  got = receive(*sink, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.sequence, 2u);
  EXPECT_EQ(got[0].header.timeMs, 501.0);
}

TEST_F(SinksAndMeters, ASinkFollowsTheTapOfARebuiltEngine) {
  Conn* conn = nullptr;
  auto sink = join("\"role\":\"sink\",\"stream\":\"out\"", conn);
  const std::shared_ptr<StreamTap> before = conn->tap;
  test::ClockTicker ticker(clock);
  apply(test::atRate(test::streamDocument(6), 44100));
  // Blocks of the old engine may come first; then the new engine's block thread fills the new
  // tap, and the numbering goes on.
  std::vector<test::Packet> got;
  for (int i = 0; i < 100 && (got.empty() || got.back().header.sampleRate != 44100); ++i) {
    for (test::Packet& p : receive(*sink, 1)) got.push_back(std::move(p));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().header.sampleRate, 44100u);
  EXPECT_NE(conn->tap, before);
  EXPECT_EQ(conn->tap, host.taps.at("out"));
  for (std::uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].header.sequence, i);
}

TEST_F(SinksAndMeters, TheReplacedSinkLeavesTheTapToTheNewer) {
  Conn* older = nullptr;
  auto a = join("\"role\":\"sink\",\"stream\":\"out\"", older);
  Conn* newer = nullptr;
  auto b = join("\"role\":\"sink\",\"stream\":\"out\"", newer);
  EXPECT_TRUE(closedByServer(*a));
  ASSERT_EQ(host.taps.count("out"), 1u);
  EXPECT_EQ(newer->tap, host.taps.at("out"));
  fillTap(*newer->tap, 9.0, 0.5f);
  const std::vector<test::Packet> got = receive(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.streamId, newer->streamId);
}

TEST_F(SinksAndMeters, MeterFramesAreTheNewestSnapshotPacedByTheRate) {
  Conn* conn = nullptr;
  auto meters = join("\"role\":\"meters\",\"hz\":30", conn);
  Conn* slow = nullptr;
  auto slowClient = join("\"role\":\"meters\",\"hz\":1", slow);
  const double t0 = clock.nowMs() + 10;

  // No snapshot since the last pass: nothing, and the pacing does not start.
  server->upkeep(t0);
  EXPECT_EQ(conn->out, "");
  EXPECT_EQ(conn->nextMeterMs, 0);

  // Of two snapshots only the newer is sent, to each connection once.
  render(1);
  const double newest = render(1);
  server->upkeep(t0);
  std::vector<MeterFrame> got = frames(conn->out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timeMs, newest);
  EXPECT_EQ(got[0].revision, 5u);
  EXPECT_FALSE(got[0].entries.empty());
  EXPECT_EQ(conn->out.size(), meterFrameBytes(got[0]));
  EXPECT_EQ(slow->out, conn->out);
  const double due = t0 + 1000.0 / 30 - 2;
  EXPECT_EQ(conn->nextMeterMs, due);
  conn->out.clear();
  slow->out.clear();

  // A snapshot before the connection is due is not sent, nor kept for later.
  render(1);
  server->upkeep(due - 0.01);
  EXPECT_EQ(conn->out, "");
  server->upkeep(due);
  EXPECT_EQ(conn->out, "");
  render(1);
  server->upkeep(due);
  EXPECT_EQ(frames(conn->out).size(), 1u);
  EXPECT_EQ(slow->out, "");

  // A backlog skips the frame but the pacing moves on.
  conn->out.assign(262145, 'x');
  render(1);
  server->upkeep(due + 40);
  EXPECT_EQ(conn->out.size(), 262145u);
  EXPECT_EQ(conn->nextMeterMs, due + 40 + 1000.0 / 30 - 2);
  conn->out.clear();
}

}  // namespace
}  // namespace tarnel::audio
