#pragma once
// One open device input or output: the device stream of the device port. Its I/O procedure runs
// on the hardware layer's I/O thread and hands each cycle's audio to the sink or takes it from
// the source, interleaving through scratch when the device's buffers are not one interleaved
// buffer of the stream's channels; it never locks or allocates. Notification listeners mark the
// stream dead (device gone, rate or layout changed, default moved) from the notification thread.
// Construction (through CoreAudioDevices::openInput/openOutput), format, alive and destruction
// run on the host's control thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/audio_hardware.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class CoreAudioDevices;

class CoreAudioStream final : public DeviceStream {
 public:
  ~CoreAudioStream() override;
  CoreAudioStream(CoreAudioStream const&) = delete;
  CoreAudioStream& operator=(CoreAudioStream const&) = delete;

  StreamFormat format() const override { return format_; }
  bool alive() const override { return !flag_->dead.load(std::memory_order_acquire); }

 private:
  friend class CoreAudioDevices;

  // Shared with the notification listeners as their client data. Removing a listener waits for
  // a call in flight, so the stream frees the flag once its listeners are removed; only when
  // the layer refuses a removal is the flag left allocated for a late call.
  struct DeadFlag {
    std::atomic<bool> dead{false};
    platform::ObjectId device = 0;
    platform::AudioHardware* hardware = nullptr;
  };

  CoreAudioStream(SystemClock& clock, platform::AudioHardware& hardware, platform::ObjectId device,
                  bool input, InputSink* sink, OutputSource* source);

  static platform::Status ioProc(platform::ObjectId device, platform::TimeStamp const* now,
                                 platform::BufferList const* input,
                                 platform::TimeStamp const* inputTime, platform::BufferList* output,
                                 platform::TimeStamp const* outputTime, void* client);
  static platform::Status onDefaultProperty(platform::ObjectId object, std::uint32_t count,
                                            platform::PropertyAddress const* addresses,
                                            void* client);
  static platform::Status onDeviceProperty(platform::ObjectId object, std::uint32_t count,
                                           platform::PropertyAddress const* addresses,
                                           void* client);
  void onInputCycle(platform::BufferList const* input, platform::TimeStamp const* time) noexcept;
  void onOutputCycle(platform::BufferList* output, platform::TimeStamp const* time) noexcept;
  double blockTime(platform::TimeStamp const* time) const noexcept;
  void addDeviceListeners();

  SystemClock& clock_;
  platform::AudioHardware& hardware_;
  platform::ObjectId const device_;
  bool const input_;
  InputSink* const sink_;
  OutputSource* const source_;
  std::uint32_t const scope_;
  platform::IOProcId ioProc_ = 0;
  bool started_ = false;
  bool followsDefault_ = false;
  bool defaultListening_ = false;
  int deviceListeners_ = 0;  // how many of the three device listeners were added
  std::unique_ptr<DeadFlag> flag_;
  StreamFormat format_;
  double ioShiftMs_ = 0;
  std::int32_t capacity_ = 0;
  std::vector<float> scratch_;
};

}  // namespace tarnel::audio
