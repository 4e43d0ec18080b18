// The framed link to the host: a Unix-domain stream socket carrying hello, frame, error and
// notice messages out and newline-terminated text lines back. Senders may call from any thread
// (the send mutex keeps each message whole); the reader thread calls onLine and onClosed;
// connect and close run on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnel {

enum class MessageType : uint8_t { hello = 1, frame = 2, error = 3, notice = 4 };

// The longest socket path connect accepts, in bytes.
inline constexpr size_t kMaxChannelPathBytes = 103;

class CaptureChannel {
 public:
  CaptureChannel();
  ~CaptureChannel();
  CaptureChannel(const CaptureChannel&) = delete;
  CaptureChannel& operator=(const CaptureChannel&) = delete;

  // Connects to the socket file at address (1 to 103 bytes, no zero byte) when its listener runs
  // as this user or root, sends the hello with the token and starts the reader thread.
  bool connect(const std::string& address, const std::string& token,
               std::function<void(const std::string&)> onLine, std::function<void()> onClosed);
  // A send that waits for a host that does not read gives up once stop is set, so that a program
  // that is ending is never held by its host. Call before connect; stop must outlive the channel.
  void releaseSendsOn(const std::atomic<bool>& stop);
  // Ends the connection and joins the reader; onClosed is not called. Safe to repeat.
  void close();

  // A frame message: the 8 big-endian bytes of timeMs, then the whole video packet. A message
  // that cannot be written completely leaves the channel not connected.
  bool sendFrame(const uint8_t* data, size_t size, double timeMs);
  bool sendError(const std::string& text);
  bool sendNotice(const std::string& text);

  bool isConnected() const { return connected_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> connected_{false};
};

}  // namespace tarnel
