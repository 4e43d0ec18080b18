#pragma once
// Carries interleaved audio from one clock domain into another with a drift-trimmed resampler.
// write() runs on the single writer thread, read() on the single reader thread; the constructor
// and destructor run on the control thread while neither side uses the buffer.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace tarnel::audio {

class SyncBuffer {
 public:
  struct Config {
    std::int32_t channels = 2;      // interleaved channel count of both sides
    double sourceRate = 48000.0;    // writer's sample rate (Hz)
    double engineRate = 48000.0;    // reader's sample rate (Hz)
    double targetLatencyMs = 60.0;  // how far behind the writer's timeline the reader plays
    double capacityMs = 2000.0;     // requested capacity
    std::int32_t maxBlock = 256;    // largest reader block, for the scratch sizes
  };

  explicit SyncBuffer(Config const& config);
  ~SyncBuffer();
  SyncBuffer(SyncBuffer const&) = delete;
  SyncBuffer& operator=(SyncBuffer const&) = delete;

  // Writer thread. timeMs: host time of the first frame; sequence counts the writer's blocks;
  // discontinuity: the writer knows the stream broke; silent: append zeros instead of the data.
  void write(float const* interleaved, int frames, double timeMs, std::uint32_t sequence,
             bool discontinuity, bool silent) noexcept;

  // Reader thread. Fills `channels` planar channels with `frames` samples each, always (zeros
  // where nothing can be played). nowMs is the reader's host time of its first frame.
  void read(float* const* out, int frames, double nowMs) noexcept;

  // Any thread.
  std::uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
  std::uint64_t latePackets() const noexcept {
    return latePackets_.load(std::memory_order_relaxed);
  }
  bool live() const noexcept { return live_.load(std::memory_order_relaxed); }
  Config const& config() const noexcept { return config_; }
  std::uint64_t ringFrames() const noexcept { return ringFrames_; }

  // Reader thread (diagnostics and tests).
  double correction() const noexcept { return correction_; }
  double readPos() const noexcept { return readPos_; }
  double origin() const noexcept { return origin_; }

 private:
  struct Stamp {
    std::uint64_t pos = 0;  // writePos at the start of the block (after any gap fill)
    double timeMs = 0.0;    // the block's host time
    bool discontinuity = false;
  };
  static constexpr std::uint32_t kStampSlots = 512;

  void appendZeros(std::uint64_t frames) noexcept;
  void appendFrames(float const* data, std::uint64_t frames) noexcept;
  // Copies `frames` ring frames starting at absolute frame `from` into inScratch_.
  void copyFromRing(std::uint64_t from, long frames) noexcept;
  // Frames to hand the converter for `outFrames` of output plus `extra`, capped by the scratch
  // and by what is available; 0 when the reader must not proceed.
  long inputFrames(long outFrames, double ratio, long extra) const noexcept;
  // One converter call from inScratch_ (inN frames) into outScratch_ at frame `outAt`.
  // Returns frames generated, or -1 on a failure.
  long convert(long inN, long outAt, long outN, double ratio) noexcept;
  bool resync(float* const* out, int frames, double nowMs) noexcept;
  void clear(float* const* out, int frames) noexcept;

  Config config_;
  std::uint64_t ringFrames_ = 0;
  std::vector<float> ring_;
  alignas(64) std::atomic<std::uint64_t> writePos_{0};

  // Stamp ring, writer to reader.
  std::array<Stamp, kStampSlots> stamps_{};
  alignas(64) std::atomic<std::uint32_t> stampWrite_{0};
  alignas(64) std::atomic<std::uint32_t> stampRead_{0};

  // Writer side.
  alignas(64) bool haveLast_ = false;
  std::uint32_t nextSeq_ = 0;
  double lastEndMs_ = 0.0;

  // Shared scalars (relaxed).
  alignas(64) std::atomic<double> readTimeMs_{0.0};
  std::atomic<std::uint64_t> latePackets_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<bool> live_{false};

  // Reader side.
  alignas(64) SRC_STATE_tag* resampler_ = nullptr;
  std::vector<float> inScratch_;
  std::vector<float> outScratch_;
  long inScratchFrames_ = 0;
  long outScratchFrames_ = 0;
  std::uint64_t readPosInt_ = 0;
  double readPos_ = 0.0;
  double skipTarget_ = -1.0;
  bool needResync_ = true;
  bool haveOrigin_ = false;
  double origin_ = 0.0;
  double errSmooth_ = 0.0;
  double integral_ = 0.0;
  double correction_ = 0.0;
  std::int32_t fadeLeft_ = 0;
};

}  // namespace tarnel::audio
