#pragma once
// One open process capture: a process tap (everything except the own processes, or the
// mixdown of one application's processes), a private aggregate device that holds it, and the
// aggregate's I/O procedure, which hands each cycle to the sink. The process list is chosen
// again on every change of the layer's process list, so the capture follows processes that
// start and stop without being reopened.
// Threads: construction (through CoreAudioTaps), format, alive, note, idle and destruction on
// the host's control thread; refresh on the port's queue with the port mutex held; the I/O
// procedure on the layer's I/O thread, where it never locks or allocates. The targets are
// guarded by the stream's own mutex, so note and idle never race a refresh.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/host/mac/permissions.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/audio_hardware.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class CoreAudioTaps;

class TapStream final : public CaptureStream {
 public:
  static constexpr std::uint32_t kTapBufferFrames = 256;
  static constexpr float kSilence = 1e-5f;
  static constexpr double kAliveWindowMs = 3000;
  static constexpr double kSilenceWindowMs = 3000;
  static constexpr double kPlayCheckMs = 1000;
  static constexpr std::int32_t kMinCapacity = 4096;

  ~TapStream() override;
  TapStream(TapStream const&) = delete;
  TapStream& operator=(TapStream const&) = delete;

  StreamFormat format() const override { return format_; }
  bool alive() const override;
  std::string note() const override;
  std::string idle() const override;

  // Chooses the targets again; writes the tap's description only when they changed, and
  // adopts them only when the write succeeded (a failed write marks the stream not alive, so
  // the host reopens it rather than hear what it should not). Port queue, port mutex held.
  void refresh(std::vector<ProcessInfo> const& table);
  // The process objects of the rows the capture selects in a table, ascending.
  std::vector<std::uint32_t> targets(std::vector<ProcessInfo> const& table) const;
  // The targets in use now.
  std::vector<std::uint32_t> currentTargets() const;
  platform::ObjectId tap() const { return tap_; }
  platform::ObjectId aggregate() const { return aggregate_; }

 private:
  friend class CoreAudioTaps;

  TapStream(CoreAudioTaps& port, SystemClock& clock, platform::AudioHardware& hardware,
            Permissions& permissions, InputSink& sink, bool system, std::string bundle,
            OwnProcesses own, std::int32_t self);
  // Makes the tap and the aggregate and starts it; code 0 or 5 with the sentence.
  CaptureResult open(std::vector<ProcessInfo> const& table);
  static platform::Status ioProc(platform::ObjectId device, platform::TimeStamp const* now,
                                 platform::BufferList const* input,
                                 platform::TimeStamp const* inputTime, platform::BufferList* output,
                                 platform::TimeStamp const* outputTime, void* client);
  void read(platform::BufferList const* input, platform::TimeStamp const* time) noexcept;
  bool anyPlaying(std::vector<std::uint32_t> const& targets) const;

  CoreAudioTaps& port_;
  SystemClock& clock_;
  platform::AudioHardware& hardware_;
  Permissions& permissions_;
  InputSink& sink_;
  bool const system_;
  std::string const bundle_;
  OwnProcesses const own_;
  std::int32_t const self_;

  bool hasDescription_ = false;
  platform::TapDescription description_;  // port mutex: written by open and refresh only
  platform::ObjectId tap_ = 0;
  platform::ObjectId aggregate_ = 0;
  platform::IOProcId ioProc_ = 0;
  bool started_ = false;
  StreamFormat format_;
  std::int32_t capacity_ = 0;
  std::vector<float> scratch_;

  mutable std::mutex targetsMutex_;  // guards the four fields below
  std::vector<std::uint32_t> targets_;
  bool noTargets_ = true;
  mutable double lastPlayCheck_ = 0;
  mutable bool playing_ = false;

  std::atomic<double> lastCallback_{0};
  std::atomic<double> lastSound_{0};
  std::atomic<bool> called_{false};
  std::atomic<bool> failed_{false};  // a process-list update was refused
};

}  // namespace tarnel::audio
