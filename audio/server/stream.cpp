// Stream connections: the hello that gives a connection its role, source packets into the
// engine, and the sink packets and meter frames the upkeep sends.
#include <cmath>
#include <cstring>

#include "audio/document/audio_packet.h"
#include "audio/document/meter_frame.h"
#include "audio/engine/dsp/sync_buffer.h"
#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"

namespace tarnel::audio {

namespace {

// Limits in bytes on a connection's unsent output: 2 MiB for sinks, 256 KiB for meters.
// sendStreams tests them before it queues, so a backlog can pass its limit by one packet or frame.
// Beyond that, new data is dropped for the slow reader instead of piling up in memory.
constexpr std::size_t kSinkBacklog = 2097152;
constexpr std::size_t kMetersBacklog = 262144;

// A member that is not a string reads as empty text, which the checks on the stream name then
// refuse.
std::string stringMember(json::Value object, std::string_view key) {
  json::Value v = object[key];
  return v.isString() ? v.string("") : std::string();
}

}  // namespace

// Cuts the leading member off by length, without comparing it, so errorResponse must begin a
// refusal without an id with exactly these 11 characters. The connection closes only after the
// refusal has been flushed.
void EngineServer::Impl::helloFailed(Conn& conn, const char* code, const std::string& message) {
  // A control refusal without its leading "re" member.
  static constexpr std::string_view kNoId = "{\"re\":null,";
  const std::string refusal = errorResponse(std::nullopt, code, message);
  queue(conn, "{" + refusal.substr(kNoId.size()) + "\n");
  closeWhenFlushed(conn);
}

// Handles the first line of a stream connection; once a role is set, later lines are ignored. The
// role is assigned last, after every check, so a refused connection still has none and upkeep's
// introduction limit ends it even if its refusal is never read.
void EngineServer::Impl::onStreamLine(Conn& conn, const std::string& line) {
  if (conn.role != kRoleNone) return;
  json::Document doc(line);
  json::Value hello = doc.root();
  // A line that is not an object, or has the wrong ticket, closes the connection without any
  // answer.
  if (!hello.isObject() || !sameTicket(stringMember(hello, "ticket"), ticket)) {
    conn.closed = true;
    return;
  }
  conn.streamId = nextStreamId++;
  const std::string role = stringMember(hello, "role");
  if (role == "meters") {
    const double hz = hello["hz"].number(30);
    // Clamped to 1..60 frames a second: a request for 0.2 becomes 1, and one for 1000 becomes 60.
    conn.meterHz = hz < 1 ? 1 : (hz > 60 ? 60 : hz);
    conn.role = kMeters;
  } else if (role == "source") {
    conn.stream = stringMember(hello, "stream");
    const double channels = hello["channels"].number(0);
    const double rate = hello["sampleRate"].number(0);
    // The channel test is written as a negated range so that NaN fails it too. The bound is below
    // 65 because the cast that follows cuts fractions: 64.5 passes and becomes 64.
    if (conn.stream.empty() || !(channels >= 1 && channels < 65) || rate < 8000 || rate > 384000) {
      return helloFailed(conn, "invalid",
                         "A source needs stream, sampleRate and channels (1..64).");
    }
    conn.sourceChannels = static_cast<std::int32_t>(channels);
    conn.sourceRate = rate;
    std::string message;
    conn.source = host.openStreamSource(conn.stream, conn.sourceChannels, conn.sourceRate, message);
    if (!conn.source) return helloFailed(conn, "invalid", message);
    conn.sourceGeneration = host.engineGeneration;
    // The newest source of a stream name wins and the older one is closed. This comes after the
    // open has succeeded, so a refused hello does not evict a working source. Sinks follow the
    // same rule among themselves, so a source and a sink may share a name.
    for (const auto& other : conns) {
      if (other.get() != &conn && other->role == kSource && other->stream == conn.stream) {
        other->closed = true;
      }
    }
    conn.role = kSource;
  } else if (role == "sink") {
    conn.stream = stringMember(hello, "stream");
    if (conn.stream.empty()) return helloFailed(conn, "invalid", "A sink needs a stream.");
    conn.tap = host.tap(conn.stream);
    for (const auto& other : conns) {
      if (other.get() != &conn && other->role == kSink && other->stream == conn.stream) {
        other->closed = true;
      }
    }
    conn.role = kSink;
  } else {
    return helloFailed(conn, "invalid", "role is source, sink or meters.");
  }
  json::Writer w;
  w.beginObject();
  w.key("ok");
  w.value(true);
  w.key("streamId");
  w.value(conn.streamId);
  w.key("now");
  w.value(clock.nowMs());
  if (conn.role == kSource) {
    w.key("latencyMs");
    w.value(60);
  }
  w.endObject();
  queue(conn, w.take() + "\n");
}

// Takes as many whole packets as the buffer holds and leaves a partial one for the next call. The
// position at moves through the buffer, and the used bytes are erased once at the end instead of
// after each packet.
void EngineServer::Impl::consumePackets(Conn& conn) {
  std::vector<std::uint8_t>& buffer = conn.packetBuffer;
  std::size_t at = 0;
  while (buffer.size() - at >= kAudioPacketHeaderBytes) {
    AudioPacketHeader header;
    std::uint32_t payloadBytes = 0;
    const std::span<const std::uint8_t> rest(buffer.data() + at, buffer.size() - at);
    // The header is judged before its payload has arrived, so a bad one ends the connection at
    // once. There is no way to find the next packet after it, so the rest of the buffer is
    // discarded.
    if (decodeAudioPacketHeader(rest, header, payloadBytes) != FrameError::none ||
        header.sampleRate < 8000 || header.sampleRate > 384000 || header.channels < 1 ||
        header.channels > 64 || header.frames < 1 || header.frames > 4096) {
      conn.closed = true;
      buffer.clear();
      return;
    }
    const std::size_t whole = kAudioPacketHeaderBytes + payloadBytes;
    if (rest.size() < whole) break;
    // The source is reopened when there is none, when a packet changes the channel count or rate,
    // or when the engine generation has moved on since it was opened. If the open fails, this
    // packet is skipped and the next one tries again.
    if (!conn.source || header.channels != conn.sourceChannels ||
        static_cast<double>(header.sampleRate) != conn.sourceRate ||
        host.engineGeneration != conn.sourceGeneration) {
      conn.sourceChannels = header.channels;
      conn.sourceRate = header.sampleRate;
      std::string message;
      conn.source =
          host.openStreamSource(conn.stream, conn.sourceChannels, conn.sourceRate, message);
      conn.sourceGeneration = host.engineGeneration;
    }
    const bool silent = (header.flags & AudioPacketHeader::silent) != 0;
    if (conn.source) {
      const float* samples = nullptr;
      if (!silent) {
        const std::size_t count = std::size_t{header.channels} * header.frames;
        sampleScratch.resize(count);
        decodeSamples(rest.data() + kAudioPacketHeaderBytes, count, sampleScratch.data());
        for (float& s : sampleScratch) {
          // One NaN or infinity could spread through later sums and filters, so it becomes
          // silence.
          if (!std::isfinite(s)) s = 0.0f;
        }
        samples = sampleScratch.data();
      }
      conn.source->write(samples, header.frames, header.timeMs, header.sequence,
                         (header.flags & AudioPacketHeader::discontinuity) != 0, silent);
    }
    at += whole;
    if (header.flags & AudioPacketHeader::end) {
      closeWhenFlushed(conn);
      at = buffer.size();  // what follows the last packet is not used
      break;
    }
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

// Runs on each upkeep pass: first it empties the sinks' taps into packets, then it sends the
// newest meter frame to the connections that are due.
void EngineServer::Impl::sendStreams(double now) {
  for (const auto& conn : conns) {
    if (conn->role != kSink || conn->closed) continue;
    // The Host may hand out a different tap for the same name, so it is looked up on each pass.
    std::shared_ptr<StreamTap> current = host.tap(conn->stream);
    if (current != conn->tap) conn->tap = std::move(current);
    StreamTap& tap = *conn->tap;
    while (StreamTap::Chunk* chunk = tap.filled.pop()) {
      if (conn->out.size() <= kSinkBacklog) {
        AudioPacketHeader header;
        header.flags = chunk->flags;
        header.sequence = conn->packetSeq++;
        header.sampleRate = static_cast<std::uint32_t>(host.settings.sampleRate);
        header.channels = static_cast<std::uint16_t>(tap.channels);
        header.frames = static_cast<std::uint16_t>(chunk->frames);
        header.timeMs = chunk->timeMs;
        header.streamId = conn->streamId;
        const bool silent = (chunk->flags & StreamTap::silent) != 0;
        // A silent chunk goes out as a header alone. Otherwise each sample takes 4 bytes: 2
        // channels of 480 frames give 960 samples and a 3840-byte payload.
        const std::size_t count = silent ? 0 : std::size_t(tap.channels) * chunk->frames;
        packetScratch.resize(kAudioPacketHeaderBytes + count * 4);
        encodeAudioPacketHeader(header, packetScratch.data());
        if (count)
          encodeSamples(chunk->data, count, packetScratch.data() + kAudioPacketHeaderBytes);
        queue(*conn, std::string_view(reinterpret_cast<const char*>(packetScratch.data()),
                                      packetScratch.size()));
      }
      // The chunk goes back even when its packet was dropped; otherwise a slow reader would drain
      // the pool of free chunks.
      tap.free.push(chunk);
    }
  }

  std::vector<std::uint8_t> frameBytes;
  if (host.engine) {
    MeterFrame frame;
    bool any = false;
    while (host.engine->popMeters(frame)) any = true;
    // The loop above empties the queue, so only the last frame popped is encoded, once for all
    // connections.
    if (any) frameBytes = encodeMeterFrame(frame);
  }
  if (frameBytes.empty()) return;
  for (const auto& conn : conns) {
    if (conn->role != kMeters || conn->closed || conn->nextMeterMs > now) continue;
    // The 2 ms taken off let a pass that comes slightly early still count: at 30 Hz the next frame
    // is due after about 31.3 ms, not 33.3. The time advances even when the backlog test below
    // drops the frame.
    conn->nextMeterMs = now + 1000.0 / conn->meterHz - 2.0;
    if (conn->out.size() <= kMetersBacklog) {
      queue(*conn,
            std::string_view(reinterpret_cast<const char*>(frameBytes.data()), frameBytes.size()));
    }
  }
}

}  // namespace tarnel::audio
