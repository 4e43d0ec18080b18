/*
 * Reads properties of the audio hardware layer and turns them into the device list and into change
 * calls for the host. Each variable-sized read goes in two steps, first the size and then the
 * data, and trusts only the bytes the second step reports. Notifications arrive on another thread,
 * copy the listener under the mutex and call the copy without it. The list of calling threads is
 * what lets a clearing setter wait for such calls. The open functions here only choose the
 * direction and pass on to open(), which builds the stream.
 */
#include "audio/host/mac/core_audio_devices.h"

#include <algorithm>
#include <cstring>

#include "audio/host/platform/linux_audio_hardware.h"

namespace tarnel::audio {

using platform::AudioHardware;
using platform::ObjectId;
using platform::PropertyAddress;
using platform::Status;

namespace {

// The constructor and the destructor both walk this array, so each registration has its matching
// removal. A selector added here is listened to and released without further changes.
constexpr std::uint32_t kSystemSelectors[] = {platform::kDeviceList, platform::kDefaultInput,
                                              platform::kDefaultOutput};

// Returns 0 when the property cannot be read. open() also takes 0 as no device.
ObjectId defaultDevice(AudioHardware& hardware, std::uint32_t selector) {
  ObjectId id = 0;
  std::uint32_t size = sizeof id;
  if (hardware.getProperty(platform::kSystemObject, {selector}, &size, &id) != 0) return 0;
  return id;
}

}  // namespace

// The size is asked for first and the text is read into a buffer of that size. A failure in either
// step gives the same empty result as an empty text, so callers cannot tell them apart.
std::string stringProperty(AudioHardware& hardware, ObjectId object, std::uint32_t selector) {
  std::uint32_t size = 0;
  if (hardware.propertySize(object, {selector}, &size) != 0 || size == 0) return {};
  // One byte more than the text, so that a text without a NUL still ends in one.
  std::vector<char> buffer(std::size_t(size) + 1, '\0');
  std::uint32_t got = size;
  if (hardware.getProperty(object, {selector}, &got, buffer.data()) != 0) return {};
  // The layer writes the length it delivered into got. Holding it at size keeps the search for the
  // NUL inside the buffer. With size 8 and an answer of "abc" followed by NULs, the result has 3
  // characters.
  got = std::min(got, size);
  return std::string(buffer.data(), strnlen(buffer.data(), got));
}

std::int32_t channelCount(AudioHardware& hardware, ObjectId device, std::uint32_t scope) {
  PropertyAddress const address{platform::kStreamConfiguration, scope};
  std::uint32_t size = 0;
  if (hardware.propertySize(device, address, &size) != 0 || size == 0) return 0;
  // The buffer is at least one whole BufferList long, even when the layer announces less, so the
  // header can be read through the struct pointer below. The extra bytes are zero.
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, sizeof(platform::BufferList)), 0);
  std::uint32_t got = size;
  if (hardware.getProperty(device, address, &got, bytes.data()) != 0) return 0;
  // An answer too short to reach the buffers array holds no full header, and the subtraction below
  // would wrap around on unsigned values.
  if (got < offsetof(platform::BufferList, buffers)) return 0;
  auto const* list = reinterpret_cast<platform::BufferList const*>(bytes.data());
  // Only the buffers the answer actually holds are counted.
  std::size_t const held =
      (std::min<std::size_t>(got, size) - offsetof(platform::BufferList, buffers)) /
      sizeof(platform::AudioBuffer);
  // The lower of the claimed and the delivered number wins: a count of 4 with bytes for only 2
  // buffers reads 2.
  std::size_t const count = std::min<std::size_t>(list->count, held);
  // The sum is kept in 64 bits and capped at the end, so large channel numbers cannot overflow the
  // 32-bit result.
  std::int64_t channels = 0;
  for (std::size_t i = 0; i < count; ++i) channels += list->buffers[i].channels;
  return std::int32_t(std::min<std::int64_t>(channels, INT32_MAX));
}

std::vector<std::uint32_t> arrayProperty(AudioHardware& hardware, ObjectId object,
                                         std::uint32_t selector, std::uint32_t scope) {
  PropertyAddress const address{selector, scope};
  std::uint32_t size = 0;
  if (hardware.propertySize(object, address, &size) != 0 || size == 0) return {};
  // The division rounds down: 10 bytes make 2 values and the read then asks for 8 bytes. A size of
  // 1 to 3 bytes makes no values and returns empty without a read.
  std::vector<std::uint32_t> values(size / 4);
  std::uint32_t got = std::uint32_t(values.size() * 4);
  if (values.empty() || hardware.getProperty(object, address, &got, values.data()) != 0) {
    return {};
  }
  // The list can shrink between the two calls, for example when a device is unplugged. Cutting to
  // the delivered length keeps zero entries from passing as object ids.
  values.resize(got / 4);
  return values;
}

CoreAudioDevices::CoreAudioDevices(SystemClock& clock)
    : CoreAudioDevices(clock, platform::linuxAudioHardware(), Permissions::process()) {}

CoreAudioDevices::CoreAudioDevices(SystemClock& clock, AudioHardware& hardware,
                                   Permissions& permissions)
    : clock_(clock), hardware_(hardware), permissions_(permissions) {
  // Notifications on the layer's own thread rather than a run loop of ours.
  std::uint64_t const noRunLoop = 0;
  hardware_.setProperty(platform::kSystemObject, {platform::kRunLoop}, sizeof noRunLoop,
                        &noRunLoop);
  for (std::uint32_t selector : kSystemSelectors) {
    hardware_.addListener(platform::kSystemObject, {selector}, &onSystemProperty, this);
  }
}

CoreAudioDevices::~CoreAudioDevices() {
  // Removal waits for a notification in flight, so none runs on a destroyed port.
  for (std::uint32_t selector : kSystemSelectors) {
    hardware_.removeListener(platform::kSystemObject, {selector}, &onSystemProperty, this);
  }
  // Comes after the removals, when no new notification can bring a further call, and releases the
  // listener with its captures.
  setChangeListener({});
}

// The listener is swapped under the mutex. Setting a new one returns at once, so the old one may
// still be running on another thread; only clearing waits.
void CoreAudioDevices::setChangeListener(std::function<void()> listener) {
  std::function<void()> old;
  std::unique_lock lock(mutex_);
  bool const clearing = !listener;
  old = std::exchange(listener_, std::move(listener));
  if (clearing) {
    auto const self = std::this_thread::get_id();
    // Entries of the calling thread itself are left out of the wait. A listener that clears itself
    // from inside its own call would otherwise wait for its own end.
    callDone_.wait(lock, [&] {
      return std::all_of(calling_.begin(), calling_.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }
  lock.unlock();
  // The old listener is destroyed outside the mutex: its captures may take other locks.
}

Status CoreAudioDevices::onSystemProperty(ObjectId, std::uint32_t, PropertyAddress const*,
                                          void* client) {
  auto* self = static_cast<CoreAudioDevices*>(client);
  auto const me = std::this_thread::get_id();
  std::function<void()> copy;
  {
    std::lock_guard lock(self->mutex_);
    copy = self->listener_;
    if (!copy) return 0;
    // The thread is entered under the same lock that copied the listener. A clearing setter
    // therefore either finds the entry and waits, or has already emptied the listener and this
    // call returns above.
    self->calling_.push_back(me);
  }
  copy();
  {
    std::lock_guard lock(self->mutex_);
    // Removes one entry, not all entries of this thread, so a nested call on the same thread
    // leaves the outer one listed.
    self->calling_.erase(std::find(self->calling_.begin(), self->calling_.end(), me));
  }
  self->callDone_.notify_all();
  return 0;
}

// Builds the list afresh on each call and keeps no state in the port. A property that fails to
// read either drops the device or leaves a neutral value, and the other devices are still listed.
std::vector<DeviceInfo> CoreAudioDevices::list() {
  std::vector<DeviceInfo> devices;
  ObjectId const defaultInput = defaultDevice(hardware_, platform::kDefaultInput);
  ObjectId const defaultOutput = defaultDevice(hardware_, platform::kDefaultOutput);
  for (ObjectId const id :
       arrayProperty(hardware_, platform::kSystemObject, platform::kDeviceList)) {
    std::string const uid = stringProperty(hardware_, id, platform::kDeviceUid);
    // The key is built from the uid, and open() finds the device again by it, so a device without
    // one could not be opened.
    if (uid.empty()) continue;
    DeviceInfo info;
    info.key = "coreaudio:" + uid;
    info.name = stringProperty(hardware_, id, platform::kObjectName);
    info.driver = "coreaudio";
    info.inputs = channelCount(hardware_, id, platform::kScopeInput);
    info.outputs = channelCount(hardware_, id, platform::kScopeOutput);
    if (info.inputs == 0 && info.outputs == 0) continue;

    double nominal = 0;
    std::uint32_t size = sizeof nominal;
    if (hardware_.getProperty(id, {platform::kNominalRate}, &size, &nominal) != 0) nominal = 0;
    // Rates outside any sample rate a device could have read as none.
    double const rounded = nominal + 0.5;
    // Adding 0.5 before the cut rounds to the nearest rate: 44099.7 becomes 44100. An unreadable
    // rate of 0 gives 0.5, fails the lower test and stays 0. The upper test keeps the conversion
    // within 32 bits.
    info.defaultSampleRate = rounded >= 1 && rounded < 2147483647.0 ? std::int32_t(rounded) : 0;

    std::uint32_t rangeBytes = 0;
    if (hardware_.propertySize(id, {platform::kAvailableRates}, &rangeBytes) == 0 &&
        rangeBytes >= sizeof(platform::ValueRange)) {
      std::vector<platform::ValueRange> ranges(rangeBytes / sizeof(platform::ValueRange));
      std::uint32_t got = std::uint32_t(ranges.size() * sizeof(platform::ValueRange));
      if (hardware_.getProperty(id, {platform::kAvailableRates}, &got, ranges.data()) == 0) {
        ranges.resize(got / sizeof(platform::ValueRange));
        // A range contributes each standard rate inside it, with half a hertz of tolerance at both
        // ends. A range from 44100 to 96000 adds 44100, 48000, 88200 and 96000. The search before
        // the insertion keeps overlapping ranges from adding a rate twice.
        for (platform::ValueRange const& r : ranges) {
          for (std::int32_t rate : kRates) {
            if (r.minimum - 0.5 <= rate && rate <= r.maximum + 0.5 &&
                std::find(info.sampleRates.begin(), info.sampleRates.end(), rate) ==
                    info.sampleRates.end()) {
              info.sampleRates.push_back(rate);
            }
          }
        }
      }
    }
    // The current rate is offered even when it is not a standard one. A device running at 32000
    // gets that entry too, and the sort below moves it to the front.
    if (info.defaultSampleRate > 0 && std::find(info.sampleRates.begin(), info.sampleRates.end(),
                                                info.defaultSampleRate) == info.sampleRates.end()) {
      info.sampleRates.push_back(info.defaultSampleRate);
    }
    std::sort(info.sampleRates.begin(), info.sampleRates.end());
    // The default flag needs channels in that direction as well as the matching id.
    info.isDefaultInput = info.inputs > 0 && id == defaultInput;
    info.isDefaultOutput = info.outputs > 0 && id == defaultOutput;
    info.exclusiveCapable = false;
    info.exclusiveChannels = 0;
    devices.push_back(std::move(info));
  }
  return devices;
}

// The exclusive argument is not used, in line with list() reporting no device as capable of it.
// The sink is kept as a pointer by the stream, so it must outlive the stream.
OpenResult CoreAudioDevices::openInput(std::string const& key, bool, int frames, InputSink& sink) {
  return open(key, true, frames, &sink, nullptr);
}

OpenResult CoreAudioDevices::openOutput(std::string const& key, bool, int frames,
                                        OutputSource& source) {
  return open(key, false, frames, nullptr, &source);
}

AccessState CoreAudioDevices::inputAccess() {
  return accessStateFrom(std::int64_t(permissions_.microphoneAccess()));
}

std::string CoreAudioDevices::accessHolder() {
  return permissions_.permissionHolderName();
}

void CoreAudioDevices::requestInputAccess() {
  permissions_.requestMicrophoneAccess();
}

}  // namespace tarnel::audio
