// Test support for the capture tests: a host that listens on a Unix socket and reads the
// program's messages, "TV" packet parsing, base64 decoding, and a libavcodec decoder that reads
// the frame numbers back from the decoded pictures.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/test_pattern.h"

namespace tarnel::test {

inline uint64_t readBe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

inline double readBeDouble(const uint8_t* p) {
  const uint64_t bits = readBe(p, 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct Message {
  uint8_t type = 0;
  std::vector<uint8_t> body;
  std::string text() const { return std::string(body.begin(), body.end()); }
};

struct Packet {
  double prefixMs = 0;
  uint8_t version = 0;
  uint8_t kind = 0;
  uint32_t sequence = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t payloadLength = 0;
  double timeUs = 0;
  std::vector<uint8_t> payload;
  std::string payloadText() const { return std::string(payload.begin(), payload.end()); }
};

// Parses a frame message's body; false when the magic, version or lengths are wrong.
inline bool parsePacket(const Message& m, Packet& p) {
  const std::vector<uint8_t>& b = m.body;
  if (m.type != 2 || b.size() < 8 + 24 || b[8] != 'T' || b[9] != 'V') return false;
  p.prefixMs = readBeDouble(b.data());
  const uint8_t* h = b.data() + 8;
  p.version = h[2];
  p.kind = h[3];
  p.sequence = static_cast<uint32_t>(readBe(h + 4, 4));
  p.width = static_cast<uint16_t>(readBe(h + 8, 2));
  p.height = static_cast<uint16_t>(readBe(h + 10, 2));
  p.payloadLength = static_cast<uint32_t>(readBe(h + 12, 4));
  p.timeUs = readBeDouble(h + 16);
  if (p.payloadLength != b.size() - 32) return false;
  p.payload.assign(b.begin() + 32, b.end());
  return p.version == 1;
}

inline std::vector<uint8_t> base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The string value of a member in the flat configuration JSON the program writes.
inline std::string jsonMember(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  size_t start = at + needle.size();
  if (json[start] == '"') {
    const size_t end = json.find('"', start + 1);
    return json.substr(start + 1, end - start - 1);
  }
  size_t end = start;
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(start, end - start);
}

// A listening Unix stream socket in a fresh temporary folder, playing the host.
class TestHost {
 public:
  TestHost() {
    char dir[] = "/tmp/tcapXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/host.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      std::abort();
    }
  }
  ~TestHost() {
    closeClient();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

  bool accept(int timeoutMs = 10000) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  // Exactly n bytes, or false on timeout or end of stream.
  bool readExact(uint8_t* out, size_t n, int timeoutMs) {
    size_t done = 0;
    while (done < n) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      const ssize_t r = ::recv(client_, out + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  std::optional<Message> readMessage(int timeoutMs = 10000) {
    uint8_t header[5];
    if (!readExact(header, 5, timeoutMs)) return std::nullopt;
    Message m;
    m.type = header[0];
    m.body.resize(static_cast<size_t>(readBe(header + 1, 4)));
    if (!m.body.empty() && !readExact(m.body.data(), m.body.size(), timeoutMs)) return std::nullopt;
    return m;
  }

  // The next frame message's packet (skipping nothing: a non-frame message fails).
  std::optional<Packet> readPacket(int timeoutMs = 10000) {
    auto m = readMessage(timeoutMs);
    Packet p;
    if (!m || !parsePacket(*m, p)) return std::nullopt;
    return p;
  }

  // True when the program closed its side (end of stream) within the time.
  bool waitForEnd(int timeoutMs = 10000) {
    uint8_t byte;
    for (;;) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      const ssize_t r = ::recv(client_, &byte, 1, 0);
      if (r <= 0) return true;
    }
  }

  bool send(const std::string& text) {
    return ::send(client_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // True once the program has received every byte sent so far (nothing left in the queue),
  // so that the next send reaches it as a separate read.
  bool waitUntilReceived(int timeoutMs = 10000) {
    for (int waited = 0; waited <= timeoutMs; ++waited) {
      int queued = 0;
      if (::ioctl(client_, SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      ::poll(nullptr, 0, 1);
    }
    return false;
  }
  // True once at least n bytes from the program wait unread on the host's side.
  bool waitUntilQueued(int n, int timeoutMs = 30000) {
    for (int waited = 0; waited <= timeoutMs; ++waited) {
      if (queuedBytes() >= n) return true;
      ::poll(nullptr, 0, 1);
    }
    return false;
  }
  int queuedBytes() const {
    int queued = 0;
    return ::ioctl(client_, FIONREAD, &queued) == 0 ? queued : -1;
  }
  // Stops reading: the program's next send fails while its reader still sees an open stream.
  void shutdownRead() { ::shutdown(client_, SHUT_RD); }
  void closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  int client() const { return client_; }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

// Decodes access units with libavcodec and reads the test pattern's frame number back.
class FrameDecoder {
 public:
  FrameDecoder(bool hevc, const std::vector<uint8_t>& description) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->extradata = static_cast<uint8_t*>(av_mallocz(description.size() + 64));
    std::memcpy(ctx_->extradata, description.data(), description.size());
    ctx_->extradata_size = static_cast<int>(description.size());
    ctx_->thread_count = 1;
    ctx_->err_recognition = AV_EF_EXPLODE;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~FrameDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Decodes one access unit; false on a decode error. Each picture's frame number (or
  // UINT32_MAX when unreadable) is appended to numbers.
  bool decode(const std::vector<uint8_t>& au, std::vector<uint32_t>& numbers) {
    av_new_packet(packet_, static_cast<int>(au.size()));
    std::memcpy(packet_->data, au.data(), au.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      uint32_t n = UINT32_MAX;
      if (!readTestPatternNumber(frame_->data[0], static_cast<size_t>(frame_->linesize[0]),
                                 frame_->width, frame_->height, n)) {
        n = UINT32_MAX;
      }
      width_ = frame_->width;
      height_ = frame_->height;
      const int cx = frame_->width / 2;
      const int cy = frame_->height / 2;
      centre_ = {frame_->data[0][cy * frame_->linesize[0] + cx],
                 frame_->data[1][(cy / 2) * frame_->linesize[1] + cx / 2],
                 frame_->data[2][(cy / 2) * frame_->linesize[2] + cx / 2]};
      numbers.push_back(n);
      av_frame_unref(frame_);
    }
    return true;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // Y', Cb, Cr at the centre of the last picture (4:2:0 planar, as the decoders give it).
  std::array<int, 3> centre() const { return centre_; }

 private:
  std::array<int, 3> centre_{};
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
  int width_ = 0;
  int height_ = 0;
};

// Y', Cb, Cr of an RGB colour (0xRRGGBB) in 8-bit video range (BT.601), as the capture converts.
inline std::array<int, 3> videoYuv(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return {static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
          static_cast<int>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
          static_cast<int>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

// Colours within a small distance per component (lossy coding and rounding).
inline bool nearYuv(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 6) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

// The NAL unit types of a length-prefixed access unit; empty when the lengths do not add up.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& au, bool hevc) {
  std::vector<int> types;
  size_t at = 0;
  while (at + 4 <= au.size()) {
    const size_t n = static_cast<size_t>(readBe(au.data() + at, 4));
    at += 4;
    if (n == 0 || at + n > au.size()) return {};
    types.push_back(hevc ? (au[at] >> 1) & 0x3F : au[at] & 0x1F);
    at += n;
  }
  if (at != au.size()) return {};
  return types;
}

}  // namespace tarnel::test
