#include "audio/host/platform/linux_audio_hardware.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace tarnel::audio::platform {

namespace {

class EmptyAudioHardware final : public AudioHardware {
 public:
  Status propertySize(ObjectId object, PropertyAddress const& address,
                      std::uint32_t* size) override {
    if (object != kSystemObject) return kStatusBadObject;
    switch (address.selector) {
      case kDeviceList:
      case kProcessObjectList:
        *size = 0;
        return kStatusOk;
      case kDefaultInput:
      case kDefaultOutput:
        *size = sizeof(ObjectId);
        return kStatusOk;
      default:
        return kStatusUnknownProperty;
    }
  }

  Status getProperty(ObjectId object, PropertyAddress const& address, std::uint32_t* size,
                     void* data) override {
    if (object != kSystemObject) return kStatusBadObject;
    switch (address.selector) {
      case kDeviceList:
      case kProcessObjectList:
        *size = 0;
        return kStatusOk;
      case kDefaultInput:
      case kDefaultOutput: {
        if (*size < sizeof(ObjectId)) return kStatusBadPropertySize;
        ObjectId const none = 0;
        std::memcpy(data, &none, sizeof none);
        *size = sizeof none;
        return kStatusOk;
      }
      default:
        return kStatusUnknownProperty;
    }
  }

  Status setProperty(ObjectId object, PropertyAddress const& address, std::uint32_t,
                     void const*) override {
    if (object != kSystemObject) return kStatusBadObject;
    // Notifications always come from the layer's own thread; there is no run loop to choose.
    return address.selector == kRunLoop ? kStatusOk : kStatusUnsupported;
  }

  Status addListener(ObjectId object, PropertyAddress const& address, PropertyListener listener,
                     void* client) override {
    if (object != kSystemObject) return kStatusBadObject;
    std::lock_guard lock(mutex_);
    listeners_.push_back({address, listener, client});
    return kStatusOk;
  }

  Status removeListener(ObjectId object, PropertyAddress const& address, PropertyListener listener,
                        void* client) override {
    if (object != kSystemObject) return kStatusBadObject;
    std::lock_guard lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->address == address && it->listener == listener && it->client == client) {
        listeners_.erase(it);
        return kStatusOk;
      }
    }
    return kStatusUnknownProperty;
  }

  Status createIOProc(ObjectId, IOProc, void*, IOProcId*) override { return kStatusBadObject; }
  Status destroyIOProc(ObjectId, IOProcId) override { return kStatusBadObject; }
  Status startDevice(ObjectId, IOProcId) override { return kStatusBadObject; }
  Status stopDevice(ObjectId, IOProcId) override { return kStatusBadObject; }
  // No process audio until the PipeWire layer: no process objects, no taps.
  Status createProcessTap(TapDescription const&, ObjectId*) override { return kStatusUnsupported; }
  Status destroyProcessTap(ObjectId) override { return kStatusBadObject; }
  Status createAggregateDevice(AggregateDescription const&, ObjectId*) override {
    return kStatusUnsupported;
  }
  Status destroyAggregateDevice(ObjectId) override { return kStatusBadObject; }

 private:
  struct Registration {
    PropertyAddress address;
    PropertyListener listener;
    void* client;
  };
  std::mutex mutex_;
  std::vector<Registration> listeners_;  // kept so that removal answers as it would on a device
};

}  // namespace

std::unique_ptr<AudioHardware> makeLinuxAudioHardware() {
  return std::make_unique<EmptyAudioHardware>();
}

AudioHardware& linuxAudioHardware() {
  static std::unique_ptr<AudioHardware> const hardware = makeLinuxAudioHardware();
  return *hardware;
}

}  // namespace tarnel::audio::platform
