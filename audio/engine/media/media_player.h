#pragma once
// The engine side of a document player: `MediaPlayer::render` runs on the block thread once per
// block and reads the player's `DecodeWindow`, which the media worker fills on the decode
// thread; commands arrive from the control thread through a lock-free ring; status fields are
// read by the control thread. `PlayerParams` are the per-plan settings the compiler builds.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/document/player.h"

namespace tarnel::audio {

struct PlayerParams {
  // Values of `mode`, as the document's player modes.
  static constexpr std::int32_t kFollow = 0;  // follows its picture clock
  static constexpr std::int32_t kEngine = 1;  // transport commands

  std::int32_t mode = kFollow;
  std::int64_t inFrame = 0;                                          // engine-rate frames
  std::int64_t outFrame = std::numeric_limits<std::int64_t>::max();  // max: no out point
  bool loop = false;
  double rate = 1.0;  // transport players: media frames per output frame, 0.0625 .. 16
  std::vector<AutomationPoint> automation;  // gain by media time, sorted by atMs
};

struct PlayerCommand {
  enum Kind : std::int32_t { kClock = 0, kPlay = 1, kPause = 2, kStop = 3, kSeek = 4 };

  std::int32_t kind = kClock;
  std::int32_t generation = 0;  // picture clock report generation
  double mediaTimeMs = 0.0;     // picture's media time at `at`
  double at = 0.0;              // host time of the report, ms
  double rate = 1.0;            // picture playback rate
  double gain = 1.0;            // reported volume
  bool playing = false;
  bool stalled = false;
  double positionMs = -1.0;  // seek target; -1 when absent
  double playAt = -1.0;      // host time to start at; -1 when absent
};

// A ring of float frames at the engine rate shared by one player (the request side) and the
// media worker (the publish side). Each side stores its values before its generation number
// (release) and reads the other side's generation first (acquire). `samples` is written only in
// frames the player has released (below `consumed` + capacity) and read only in frames the
// worker has published (below `validEnd`).
struct DecodeWindow {
  static constexpr std::int64_t kUnknownEnd = std::numeric_limits<std::int64_t>::max();

  DecodeWindow(std::int32_t channels, std::int64_t minFrames, std::int64_t startFrame);
  DecodeWindow(DecodeWindow const&) = delete;
  DecodeWindow& operator=(DecodeWindow const&) = delete;

  std::int64_t capacity() const { return mask + 1; }
  float* frame(std::int64_t f) { return samples.get() + (f & mask) * channels; }
  float const* frame(std::int64_t f) const { return samples.get() + (f & mask) * channels; }

  std::int32_t const channels;
  std::int64_t const mask;
  std::unique_ptr<float[]> samples;

  // Written by the player.
  std::atomic<std::int32_t> requestGeneration{1};
  std::atomic<std::int64_t> requestStart;
  std::atomic<std::int64_t> consumed;
  // Written by the worker.
  std::atomic<std::int32_t> readyGeneration{0};
  std::atomic<std::int64_t> validEnd{0};
  std::atomic<std::int64_t> endFrame{kUnknownEnd};

  // The player's own copies of its request (block thread only).
  std::int32_t playerGeneration = 1;
  std::int64_t playerStart;
  std::int64_t playerConsumed;
  // The worker's bookkeeping (decode thread only).
  std::int32_t workerGeneration = 0;
  bool publishPending = false;
  std::int64_t ringLow = 0;
  std::int64_t writeEnd = 0;
  std::int64_t eofFrame = kUnknownEnd;
};

class MediaPlayer {
 public:
  static constexpr std::uint32_t kCommandSlots = 128;

  // State codes as the status names them.
  static constexpr std::int32_t kPreparing = 0;
  static constexpr std::int32_t kReady = 1;
  static constexpr std::int32_t kPlaying = 2;
  static constexpr std::int32_t kPaused = 3;
  static constexpr std::int32_t kEnded = 4;
  static constexpr std::int32_t kStalled = 5;
  static constexpr std::int32_t kError = 6;

  struct Status {
    std::int32_t state = kPreparing;
    double positionMs = 0.0;
    double offsetMs = 0.0;
    double durationMs = -1.0;
    bool playing = false;
    std::int32_t channels = 0;
    bool silent = false;
  };

  // Control thread. startFrame: the in point for a transport player, 0 for a picture player.
  MediaPlayer(std::string id, std::int32_t sampleRate, std::int64_t startFrame);
  MediaPlayer(MediaPlayer const&) = delete;
  MediaPlayer& operator=(MediaPlayer const&) = delete;

  // Block thread: renders `frames` samples into each of `channels` outputs (zeros where nothing
  // plays). Follows host time; sampleTime is not used. Never allocates, locks or blocks.
  void render(PlayerParams const& params, float* const* out, int channels, int frames,
              std::int64_t sampleTime, double hostTimeMs) noexcept;

  // Control thread (the ring's only producer): queues a command; false when the ring is full.
  bool pushCommand(PlayerCommand const& command) noexcept;

  // Worker thread: gives the player its window, only while it has none (false otherwise, and
  // the window is dropped): a window is never replaced while a plan can render the player.
  bool attachWindow(std::unique_ptr<DecodeWindow> window, double durationMs);
  // Any thread: the window once attached, else null.
  DecodeWindow* window() const noexcept { return window_.load(std::memory_order_acquire); }

  // Worker thread: the media cannot play (failed) or has no audio (silent).
  void markFailed() noexcept { failed_.store(true, std::memory_order_release); }
  void markSilent() noexcept { silent_.store(true, std::memory_order_release); }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  bool silent() const noexcept { return silent_.load(std::memory_order_acquire); }

  // Control thread: the published status.
  Status status() const noexcept;
  double positionMs() const noexcept { return positionMsOut_.load(std::memory_order_relaxed); }

  std::string const& id() const { return id_; }
  std::int32_t sampleRate() const { return sampleRate_; }
  std::int64_t startFrame() const { return startFrame_; }

 private:
  void jumpTo(double target) noexcept;
  double clockPosition(double hostTimeMs) const noexcept;
  void applyCommand(PlayerCommand const& c, PlayerParams const& params, double hostTimeMs) noexcept;
  void publish(std::int32_t state, bool audible) noexcept;

  std::string const id_;
  std::int32_t const sampleRate_;
  std::int64_t const startFrame_;

  std::array<PlayerCommand, kCommandSlots> commands_{};
  alignas(64) std::atomic<std::uint32_t> commandWrite_{0};
  alignas(64) std::atomic<std::uint32_t> commandRead_{0};

  alignas(64) std::unique_ptr<DecodeWindow> ownedWindow_;
  std::atomic<DecodeWindow*> window_{nullptr};
  std::atomic<bool> failed_{false};
  std::atomic<bool> silent_{false};
  std::atomic<double> durationMs_{-1.0};

  // Play state (block thread).
  double position_;
  bool positioned_ = false;
  bool playing_ = false;
  bool stalled_ = false;
  bool ended_ = false;
  double step_ = 1.0;
  double trim_ = 0.0;
  bool trimming_ = false;
  float fade_ = 0.0f;
  bool jumpPending_ = false;
  double jumpTarget_ = 0.0;

  // Picture clock (block thread).
  std::int32_t lastGeneration_ = 0;
  bool haveReport_ = false;
  PlayerCommand report_{};
  double tightUntilMs_ = 0.0;

  float targetVolume_ = 1.0f;
  float volume_ = 1.0f;
  float volumeStep_ = 0.0f;

  std::int64_t startDelay_ = -1;
  double offsetMs_ = 0.0;

  // Published for the status (block thread writes, control thread reads).
  std::atomic<std::int32_t> stateCode_{kPreparing};
  std::atomic<double> positionMsOut_{0.0};
  std::atomic<double> statusOffsetMs_{0.0};
  std::atomic<bool> audible_{false};
};

}  // namespace tarnel::audio
