#pragma once
// The device port on the audio hardware layer: lists the usable devices, tells the host when
// the device list or a system default changes, opens device streams (core_audio_stream.h) and
// forwards the microphone permission to the privacy layer.
// list and the property readers may run on any thread; the change listener runs on the
// layer's notification thread, outside the port's mutex; the other operations run on the host's
// control thread. The port outlives every stream it opened.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/mac/permissions.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/audio_hardware.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

// The standard rates the list offers, in this order.
inline constexpr std::int32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Property readers shared by the list and the streams (any thread).
// A text property; empty when it cannot be read.
std::string stringProperty(platform::AudioHardware& hardware, platform::ObjectId object,
                           std::uint32_t selector);
// The channels of all buffers of the stream configuration in a scope; 0 when unreadable.
std::int32_t channelCount(platform::AudioHardware& hardware, platform::ObjectId device,
                          std::uint32_t scope);
// An array of 32-bit values; empty when unreadable.
std::vector<std::uint32_t> arrayProperty(platform::AudioHardware& hardware,
                                         platform::ObjectId object, std::uint32_t selector,
                                         std::uint32_t scope = platform::kScopeGlobal);

class CoreAudioDevices final : public DevicePort {
 public:
  // On the process's Linux hardware layer and privacy layer.
  explicit CoreAudioDevices(SystemClock& clock);
  // Every argument must outlive the port.
  CoreAudioDevices(SystemClock& clock, platform::AudioHardware& hardware, Permissions& permissions);
  ~CoreAudioDevices() override;
  CoreAudioDevices(CoreAudioDevices const&) = delete;
  CoreAudioDevices& operator=(CoreAudioDevices const&) = delete;

  std::vector<DeviceInfo> list() override;
  // Clearing waits for a call in flight on another thread.
  void setChangeListener(std::function<void()> listener) override;
  OpenResult openInput(std::string const& key, bool exclusive, int frames,
                       InputSink& sink) override;
  OpenResult openOutput(std::string const& key, bool exclusive, int frames,
                        OutputSource& source) override;
  AccessState inputAccess() override;
  std::string accessHolder() override;
  void requestInputAccess() override;

 private:
  static platform::Status onSystemProperty(platform::ObjectId object, std::uint32_t count,
                                           platform::PropertyAddress const* addresses,
                                           void* client);
  OpenResult open(std::string const& key, bool input, int frames, InputSink* sink,
                  OutputSource* source);

  SystemClock& clock_;
  platform::AudioHardware& hardware_;
  Permissions& permissions_;
  std::mutex mutex_;
  std::condition_variable callDone_;
  std::function<void()> listener_;
  std::vector<std::thread::id> calling_;  // threads calling a copy of the listener now
};

}  // namespace tarnel::audio
