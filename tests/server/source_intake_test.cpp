// Source packets after the hello: the header checks that close the connection, non-finite
// samples, the end flag, packets that arrive with the peer's close, attaching again after a
// document hands the stream to another source, and the budget of format changes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/engine.h"
#include "audio/engine/state_store.h"
#include "stream_fixture.h"

namespace tarnel::audio {
namespace {

using Conn = EngineServer::Impl::Conn;

class SourceIntake : public test::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    apply(test::streamDocument(1));
  }
  // True when the last converted payload held only this value.
  bool lastPayloadWas(float value) {
    if (server->sampleScratch.empty()) return false;
    for (float s : server->sampleScratch) {
      if (s != value) return false;
    }
    return true;
  }
  // Sends the bytes and then a short marker packet, and runs passes until the marker was
  // written: everything before it has been taken in.
  bool written(test::LineClient& client, const std::string& bytes) {
    const float marker = 0.001f * static_cast<float>(++markers);
    if (!feed(client, bytes + packet(2, 0, 2, 48000, marker))) return false;
    return passUntil([&] { return lastPayloadWas(marker); });
  }
  std::shared_ptr<SyncBuffer> feedOf(const std::string& sourceId) {
    auto& feeds = host.engine->store().feeds;
    auto found = feeds.find(sourceId);
    return found == feeds.end() ? nullptr : found->second;
  }
  int markers = 0;
};

std::string withByte(std::string packet, std::size_t at, std::uint8_t value) {
  packet[at] = static_cast<char>(value);
  return packet;
}

std::string withWord(std::string packet, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) packet[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return packet;
}

TEST_F(SourceIntake, EachBadHeaderFieldClosesAndDropsTheRest) {
  const auto good = packet(16);
  const std::pair<const char*, std::string> cases[] = {
      {"magic", withByte(good, 1, 'B')},
      {"version 2", withByte(good, 2, 2)},
      {"rate 7999", packet(16, 0, 2, 7999)},
      {"rate 384001", packet(16, 0, 2, 384001)},
      {"channels 0", packet(16, 0, 0)},
      {"channels 65", packet(16, 0, 65)},
      {"frames 0", packet(0)},
      {"frames 4097", packet(4097, 0, 1)},
      {"payload length short", withWord(good, 28, 16 * 2 * 4 - 4)},
      {"silent with a payload", withByte(good, 3, AudioPacketHeader::silent)},
  };
  for (const auto& [name, bad] : cases) {
    Conn* conn = nullptr;
    auto client = source(conn);
    server->sampleScratch.clear();
    client->send(bad + packet(16, 0, 2, 48000, 0.9f));
    EXPECT_TRUE(closedByServer(*client)) << name;
    EXPECT_FALSE(lastPayloadWas(0.9f)) << name;
  }
  // Limits that are still inside, and a stream id that is not the connection's.
  const std::pair<const char*, std::string> fine[] = {
      {"rate 384000", packet(4, 0, 2, 384000)},
      {"rate 8000", packet(4, 0, 2, 8000)},
      {"64 channels of 4096 frames", packet(4096, 0, 64)},
      {"another stream id", withWord(good, 24, 999)},
      {"silent without payload", packet(16, AudioPacketHeader::silent)},
  };
  std::vector<std::unique_ptr<test::LineClient>> kept;  // replaced by the next, not dropped
  for (const auto& [name, ok] : fine) {
    Conn* conn = nullptr;
    kept.push_back(source(conn));
    ASSERT_TRUE(written(*kept.back(), ok)) << name;
    EXPECT_FALSE(kept.back()->peerClosed()) << name;
    EXPECT_FALSE(conn->closed) << name;
  }
}

TEST_F(SourceIntake, NonFiniteSamplesBecomeZero) {
  Conn* conn = nullptr;
  auto client = source(conn);
  std::string p = packet(2);
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 0.25f};
  encodeSamples(values, 4, reinterpret_cast<std::uint8_t*>(p.data() + kAudioPacketHeaderBytes));
  client->send(p);
  ASSERT_TRUE(passUntil([&] { return server->sampleScratch.size() == 4; }));
  EXPECT_EQ(server->sampleScratch, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.25f}));
  EXPECT_FALSE(conn->closed);
}

TEST_F(SourceIntake, TheEndFlagWritesItsPacketAndIgnoresWhatFollows) {
  Conn* conn = nullptr;
  auto client = source(conn);
  client->send(packet(16, AudioPacketHeader::end, 2, 48000, 0.3f) + packet(16, 0, 2, 48000, 0.9f));
  EXPECT_TRUE(closedByServer(*client));
  EXPECT_TRUE(lastPayloadWas(0.3f));
}

TEST_F(SourceIntake, NothingIsWrittenAfterTheEndFlagWhileTheConnectionDrains) {
  // The line handling alone: a connection whose output has not drained yet.
  EngineServer::Impl::Conn conn;
  conn.control = false;
  server->receive(conn, hello("\"role\":\"source\",\"stream\":\"cam\",\"channels\":2,"
                              "\"sampleRate\":48000") +
                            packet(16, AudioPacketHeader::end, 2, 48000, 0.3f));
  ASSERT_EQ(conn.role, kSource);
  server->consumePackets(conn);
  EXPECT_TRUE(conn.closeAfterFlush);
  EXPECT_TRUE(lastPayloadWas(0.3f));
  server->receive(conn, packet(16, 0, 2, 48000, 0.9f));
  server->consumePackets(conn);
  EXPECT_TRUE(lastPayloadWas(0.3f));
  EXPECT_TRUE(conn.packetBuffer.empty());
  EXPECT_FALSE(conn.closed);
}

TEST_F(SourceIntake, PacketsThatArriveWithThePeersCloseAreWritten) {
  auto client = connect(false);
  client->send(hello("\"role\":\"source\",\"stream\":\"cam\",\"channels\":2,\"sampleRate\":"
                     "48000") +
               packet(64, 0, 2, 48000, 0.7f) + packet(8, 0, 2, 48000, 0.6f).substr(0, 40));
  ::shutdown(client->fd(), SHUT_WR);
  ASSERT_TRUE(passUntil([&] { return server->conns.size() == 1; }));  // the controller's
  // The whole packet is written; the torn one behind it is not.
  EXPECT_TRUE(lastPayloadWas(0.7f));
  EXPECT_EQ(server->sampleScratch.size(), 128u);
}

TEST_F(SourceIntake, ANewDocumentThatHandsTheStreamToAnotherSourceAttachesAgain) {
  Conn* conn = nullptr;
  auto client = source(conn);
  ASSERT_TRUE(written(*client, packet(16)));
  ASSERT_NE(conn->source, nullptr);
  EXPECT_EQ(conn->source, feedOf("s"));

  apply(test::streamDocument(2, "t"));
  ASSERT_TRUE(written(*client, packet(16)));
  ASSERT_NE(feedOf("t"), nullptr);
  EXPECT_EQ(conn->source, feedOf("t"));
  const std::shared_ptr<SyncBuffer> kept = conn->source;

  // A document that leaves the taker as it was keeps the buffer.
  apply(test::streamDocument(3, "t"));
  ASSERT_TRUE(written(*client, packet(16)));
  EXPECT_EQ(conn->source, kept);
  EXPECT_FALSE(conn->closed);
}

TEST_F(SourceIntake, ARebuiltEngineGetsTheNextPacket) {
  Conn* conn = nullptr;
  auto client = source(conn);
  ASSERT_TRUE(written(*client, packet(16)));
  const std::uint64_t generation = host.engineGeneration;
  {
    test::ClockTicker ticker(clock);
    apply(test::atRate(test::streamDocument(2), 44100));
  }
  ASSERT_NE(host.engineGeneration, generation);
  EXPECT_EQ(feedOf("s"), nullptr);  // the new engine has no feed until a packet comes
  ASSERT_TRUE(written(*client, packet(16)));
  EXPECT_EQ(conn->sourceGeneration, host.engineGeneration);
  ASSERT_NE(feedOf("s"), nullptr);
  EXPECT_EQ(conn->source, feedOf("s"));
}

TEST_F(SourceIntake, FormatChangesAreTakenAFewTimesASecond) {
  Conn* conn = nullptr;
  auto client = source(conn);
  // Four switches are taken; the fifth packet of another format is dropped.
  client->send(packet(16, 0, 1) + packet(16, 0, 2) + packet(16, 0, 1) +
               packet(16, 0, 2, 48000, 0.4f) + packet(16, 0, 1, 48000, 0.9f));
  ASSERT_TRUE(passUntil([&] { return lastPayloadWas(0.4f); }));
  passes(3);
  ASSERT_NE(conn->source, nullptr);
  EXPECT_EQ(conn->source->config().channels, 2);
  EXPECT_EQ(conn->sourceChannels, 2);
  EXPECT_TRUE(lastPayloadWas(0.4f));
  // Packets of the format in use still go through.
  client->send(packet(16, 0, 2, 48000, 0.2f));
  ASSERT_TRUE(passUntil([&] { return lastPayloadWas(0.2f); }));

  clock.advance(1000);
  client->send(packet(16, 0, 1, 48000, 0.9f));
  ASSERT_TRUE(passUntil([&] { return lastPayloadWas(0.9f); }));
  EXPECT_EQ(conn->source->config().channels, 1);
  EXPECT_FALSE(conn->closed);
}

TEST_F(SourceIntake, ANewerSourceOfTheStreamReplacesTheOlder) {
  Conn* first = nullptr;
  auto a = source(first);
  Conn* second = nullptr;
  auto b = source(second);
  EXPECT_TRUE(closedByServer(*a));
  passes(3);
  EXPECT_FALSE(b->peerClosed());
  EXPECT_EQ(second->source, host.streamSources.at("cam"));
}

}  // namespace
}  // namespace tarnel::audio
