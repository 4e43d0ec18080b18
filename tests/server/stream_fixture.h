#pragma once
// A server with an applied document for stream connections: hello lines, audio packets of any
// header, and an attached controller that applies documents and waits for their replies.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/document/audio_packet.h"
#include "audio/document/meter_frame.h"
#include "server_fixture.h"

namespace tarnel::audio::test {

struct Packet {
  AudioPacketHeader header;
  std::vector<float> samples;
};

// Cuts the complete packets from the front of bytes.
inline std::vector<Packet> cutPackets(std::string& bytes) {
  std::vector<Packet> packets;
  for (;;) {
    Packet p;
    std::uint32_t size = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (decodeAudioPacketHeader({data, bytes.size()}, p.header, size) != FrameError::none) break;
    if (bytes.size() < kAudioPacketHeaderBytes + size) break;
    p.samples.resize(size / 4);
    decodeSamples(data + kAudioPacketHeaderBytes, p.samples.size(), p.samples.data());
    bytes.erase(0, kAudioPacketHeaderBytes + size);
    packets.push_back(std::move(p));
  }
  return packets;
}

// Cuts the complete meter frames from the front of bytes: the entry count (offset 16) and each
// entry's channel count (its byte 2) give a frame's size.
inline std::vector<MeterFrame> cutMeterFrames(std::string& bytes) {
  std::vector<MeterFrame> frames;
  for (;;) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() < kMeterFrameHeaderBytes) break;
    std::size_t size = kMeterFrameHeaderBytes;
    const std::size_t entries = data[16] | (data[17] << 8);
    for (std::size_t i = 0; i < entries && size + 8 <= bytes.size(); ++i) {
      size += 8 + 8 * std::size_t{data[size + 2]};
    }
    MeterFrame f;
    if (size > bytes.size() || decodeMeterFrame({data, size}, f) != FrameError::none) break;
    frames.push_back(std::move(f));
    bytes.erase(0, size);
  }
  return frames;
}

// A generator "tone" through mix "m" to the stream output "out", and an embedded source "s"
// taking the stream "cam" through mix "e" to the stream output "back".
inline std::string streamDocument(int rev, const std::string& camTaker = "s") {
  return "{\"rev\":" + std::to_string(rev) +
         ",\"sources\":[{\"id\":\"tone\",\"enabled\":true,\"kind\":{\"type\":\"generator\","
         "\"frequency\":1000,\"levelDb\":-20}},{\"id\":\"" +
         camTaker +
         "\",\"enabled\":true,\"kind\":{\"type\":\"embedded\",\"stream\":\"cam\"}}],"
         "\"mixes\":[{\"id\":\"m\",\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"tone\"},"
         "\"muted\":false}]},{\"id\":\"e\",\"channels\":[{\"key\":\"c\",\"source\":{\"ref\":\"" +
         camTaker +
         "\"},\"muted\":false}]}],\"streamOutputs\":[{\"id\":\"out\",\"from\":{\"mix\":\"m\","
         "\"view\":\"program\",\"bus\":\"program\"}},{\"id\":\"back\",\"from\":{\"mix\":\"e\","
         "\"view\":\"program\",\"bus\":\"program\"}}]}";
}

// Moves the test's clock on from another thread while it lives, so that the block thread runs
// (and an engine rebuild, which waits for that thread, can finish).
// The same document at another engine sample rate: applying it rebuilds the engine.
inline std::string atRate(std::string document, int sampleRate) {
  return document.insert(1, "\"engine\":{\"sampleRate\":" + std::to_string(sampleRate) + "},");
}

class ClockTicker {
 public:
  explicit ClockTicker(ReleasableClock& clock)
      : thread_([this, &clock] {
          while (!done_.load()) {
            clock.advance(1.0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~ClockTicker() {
    done_.store(true);
    thread_.join();
  }
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class StreamTest : public ServerTest {
 protected:
  std::string hello(const std::string& members) {
    return "{\"ticket\":\"" + server->ticket + "\"," + members + "}\n";
  }
  // Applies a document through the attached controller and waits for its reply.
  void apply(const std::string& document) {
    if (!controllerClient) controllerClient = controller();
    const int id = ++requestId;
    controllerClient->send("{\"op\":\"apply\",\"id\":" + std::to_string(id) +
                           ",\"state\":" + document + "}\n");
    const std::string prefix = "{\"re\":" + std::to_string(id) + ",\"ok\":true";
    for (auto line = next(*controllerClient); line; line = next(*controllerClient)) {
      if (line->rfind(prefix, 0) == 0) return;
    }
    ADD_FAILURE() << "no reply to the apply";
  }
  // A packet whose payload holds `value` in every sample (none when silent).
  static std::string packet(std::uint16_t frames, std::uint8_t flags = 0,
                            std::uint16_t channels = 2, std::uint32_t rate = 48000,
                            float value = 0.5f) {
    AudioPacketHeader h;
    h.flags = flags;
    h.sampleRate = rate;
    h.channels = channels;
    h.frames = frames;
    h.timeMs = 1000;
    std::string bytes(kAudioPacketHeaderBytes, '\0');
    encodeAudioPacketHeader(h, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (!(flags & AudioPacketHeader::silent)) {
      std::vector<float> samples(std::size_t{channels} * frames, value);
      std::string payload(samples.size() * 4, '\0');
      encodeSamples(samples.data(), samples.size(),
                    reinterpret_cast<std::uint8_t*>(payload.data()));
      bytes += payload;
    }
    return bytes;
  }
  // A source connection on "cam" (stereo, 48000 Hz) whose hello was answered.
  std::unique_ptr<LineClient> source(EngineServer::Impl::Conn*& conn,
                                     const std::string& withHello = {}) {
    auto client = connect(false);
    conn = server->conns.back().get();
    client->send(hello("\"role\":\"source\",\"stream\":\"cam\",\"channels\":2,\"sampleRate\":"
                       "48000") +
                 withHello);
    auto reply = next(*client);
    EXPECT_TRUE(reply && reply->rfind("{\"ok\":true,", 0) == 0);
    return client;
  }

  std::unique_ptr<LineClient> controllerClient;
  int requestId = 100;
};

}  // namespace tarnel::audio::test
