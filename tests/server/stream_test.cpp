// Stream connections: the hello with its ticket, roles, clamps, refusals and stream ids;
// source packets written with the hello and malformed ones; sinks sharing the Host's tap.
#include <gtest/gtest.h>

#include "audio/document/audio_packet.h"
#include "audio/document/json.h"
#include "server_fixture.h"

namespace tarnel::audio {
namespace {

using test::LineClient;
using test::ServerTest;

// Each test opens a raw connection, sends a hello line carrying the server's ticket, reads the
// replies through next, and then checks the server's connection objects and the Host's maps
// directly. The source test must apply a document first, because a source hello is refused while
// the engine has none.
class Streams : public ServerTest {
 protected:
  // The members are raw JSON text placed behind the ticket's comma, so pass at least one. The
  // newline ends the hello; bytes appended after it are packet data.
  std::string hello(const std::string& members) {
    return "{\"ticket\":\"" + server->ticket + "\"," + members + "}\n";
  }
  // Applies a document with an embedded source that takes the stream "cam".
  void applyDocument() {
    auto c = controller();
    c->send(
        "{\"op\":\"apply\",\"id\":2,\"state\":{\"rev\":1,\"sources\":[{\"id\":\"s\",\"enabled\":"
        "true,\"kind\":{\"type\":\"embedded\",\"stream\":\"cam\"}}],\"mixes\":[{\"id\":\"m\","
        "\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"s\"},\"muted\":false}]}]}}\n");
    // Other lines may reach the controller before the reply to request 2; they are read and
    // skipped.
    for (auto line = next(*c); line; line = next(*c)) {
      if (line->rfind("{\"re\":2,\"ok\":true", 0) == 0) break;
    }
    // Moving the client into the fixture keeps the controller connected after this method returns.
    controllerClient = std::move(c);
  }
  std::string packet(std::uint16_t frames, std::uint8_t flags = 0, std::uint16_t channels = 2) {
    AudioPacketHeader h;
    h.flags = flags;
    h.sampleRate = 48000;
    h.channels = channels;
    h.frames = frames;
    h.timeMs = clock.nowMs();
    std::string bytes(kAudioPacketHeaderBytes, '\0');
    encodeAudioPacketHeader(h, reinterpret_cast<std::uint8_t*>(bytes.data()));
    // Zero bytes decode as 0.0f samples. A stereo packet of 256 frames carries 256 * 2 * 4 = 2048
    // payload bytes; a silent one is the header alone.
    if (!(flags & AudioPacketHeader::silent))
      bytes.append(std::size_t{channels} * frames * 4, '\0');
    return bytes;
  }
  std::unique_ptr<LineClient> controllerClient;
};

TEST_F(Streams, MetersHelloClampsTheRate) {
  // 0 is raised to 1, 500 is lowered to 60, text falls back to 30, and 12.5 lies inside the range
  // and keeps its fraction.
  const std::pair<const char*, double> cases[] = {
      {"\"hz\":0", 1}, {"\"hz\":500", 60}, {"\"hz\":\"fast\"", 30}, {"\"hz\":12.5", 12.5}};
  std::uint32_t id = 0;
  // Holding the clients keeps the earlier connections open while later ones are made.
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const auto& [member, hz] : cases) {
    clients.push_back(connect(false));
    // Taken right after connect, while the newest connection is still the last in the list.
    EngineServer::Impl::Conn& conn = *server->conns.back();
    clients.back()->send(hello(std::string("\"role\":\"meters\",") + member));
    auto reply = next(*clients.back());
    ASSERT_TRUE(reply);
    ++id;
    // An exact match needs the clock to read the same here as when the server answered. Ids start
    // at 1 and rise by one with each accepted hello.
    EXPECT_EQ(*reply, "{\"ok\":true,\"streamId\":" + std::to_string(id) +
                          ",\"now\":" + json::formatNumber(clock.nowMs()) + "}");
    EXPECT_EQ(conn.meterHz, hz) << member;
    EXPECT_EQ(conn.role, kMeters);
  }
}

TEST_F(Streams, RefusalsAndWhatTheyCost) {
  struct Case {
    std::string line;
    std::string reply;  // empty: closed without a reply, and no stream id used
  };
  const std::string t = server->ticket;
  // No document is applied in this test, so the fifth hello, valid in itself, gets as far as the
  // engine's refusal. The last four fail on the ticket or the JSON: a ticket missing its first
  // character, a number as ticket, an array, and plain text.
  const Case cases[] = {
      {"{\"ticket\":\"" + t + "\",\"role\":\"speaker\"}",
       "{\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"role is source, sink or "
       "meters.\"}}"},
      {"{\"ticket\":\"" + t + "\",\"role\":\"sink\"}",
       "{\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"A sink needs a stream.\"}}"},
      {"{\"ticket\":\"" + t + "\",\"role\":\"source\",\"stream\":\"cam\",\"channels\":65," +
           "\"sampleRate\":48000}",
       "{\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"A source needs stream, "
       "sampleRate and channels (1..64).\"}}"},
      {"{\"ticket\":\"" + t + "\",\"role\":\"source\",\"stream\":\"cam\",\"channels\":2," +
           "\"sampleRate\":7999}",
       "{\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"A source needs stream, "
       "sampleRate and channels (1..64).\"}}"},
      {"{\"ticket\":\"" + t + "\",\"role\":\"source\",\"stream\":\"cam\",\"channels\":2," +
           "\"sampleRate\":48000}",
       "{\"ok\":false,\"error\":{\"code\":\"invalid\",\"message\":\"The engine has no document "
       "yet.\"}}"},
      {"{\"ticket\":\"" + t.substr(1) + "\",\"role\":\"meters\"}", ""},
      {"{\"ticket\":64,\"role\":\"meters\"}", ""},
      {"[\"" + t + "\"]", ""},
      {"not json", ""},
  };
  std::uint32_t used = 0;
  for (const Case& c : cases) {
    auto client = connect(false);
    client->send(c.line + "\n");
    EXPECT_TRUE(closedByServer(*client)) << c.line;
    // The whole output is compared, so an extra line after the refusal fails too.
    EXPECT_EQ(client->pending(), c.reply.empty() ? "" : c.reply + "\n") << c.line;
    if (!c.reply.empty()) ++used;
  }
  // Five of the nine cases are answered and each uses an id, so the next id is 6. The four closed
  // without a reply leave the counter alone.
  EXPECT_EQ(server->nextStreamId, used + 1);
}

TEST_F(Streams, SourcePacketsThatCameWithTheHelloAreUsed) {
  applyDocument();
  auto source = connect(false);
  EngineServer::Impl::Conn& conn = *server->conns.back();
  // Hello and packets go out in one send, so packet bytes can sit behind the newline when the
  // server reads the line. The 2.9 channels are cut to 2, which matches the stereo packets.
  source->send(hello("\"role\":\"source\",\"stream\":\"cam\",\"channels\":2.9,\"sampleRate\":"
                     "48000") +
               packet(256) + packet(128, AudioPacketHeader::silent));
  auto reply = next(*source);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"ok\":true,\"streamId\":1,\"now\":" + json::formatNumber(clock.nowMs()) +
                        ",\"latencyMs\":60}");
  EXPECT_EQ(conn.role, kSource);
  EXPECT_EQ(conn.sourceChannels, 2);
  // An empty buffer means both packets were consumed whole: the one with 2048 payload bytes and
  // the silent one with none.
  ASSERT_TRUE(passUntil([&] { return conn.packetBuffer.empty(); }));
  EXPECT_FALSE(conn.closed);
  // The connection holds the very buffer the Host lists for the stream, not one of its own.
  EXPECT_EQ(conn.source, host.streamSources.at("cam"));

  // A frame count beyond 4096 closes the connection at once.
  source->send(packet(256) + packet(4097));
  EXPECT_TRUE(closedByServer(*source));
}

TEST_F(Streams, TheLastSinkOfAStreamReleasesTheTap) {
  auto a = connect(false);
  a->send(hello("\"role\":\"sink\",\"stream\":\"out\""));
  // Waiting for the reply makes sure this sink is registered before the second one arrives.
  ASSERT_TRUE(next(*a));
  auto b = connect(false);
  b->send(hello("\"role\":\"sink\",\"stream\":\"out\""));
  ASSERT_TRUE(next(*b));
  // The newer sink of a stream replaces the older one.
  EXPECT_TRUE(closedByServer(*a));
  // The tap is still there after the handover, since the newer sink uses it.
  EXPECT_EQ(host.taps.count("out"), 1u);
  // Destroying the client closes its socket; the server notices only in a later pass, hence the
  // wait for an empty connection list.
  b.reset();
  ASSERT_TRUE(passUntil([&] { return server->conns.empty(); }));
  EXPECT_EQ(host.taps.count("out"), 0u);
}

}  // namespace
}  // namespace tarnel::audio
