/*
 * Simulates an audio hardware service in memory: objects carry properties stored as raw bytes,
 * listeners hear of changes, and I/O procs are called in cycles, either by hand through runCycle
 * or from a clocked thread. mutex_ guards objects, properties and their injected failures;
 * ioMutex_ guards the procs and is held while they run; listenerMutex_ guards registrations.
 * createIOProc and runCycle take mutex_ inside ioMutex_, so code holding mutex_ must not go on to
 * take ioMutex_. The device setters release mutex_ before they notify, so a listener can read the
 * new values.
 */
#include "audio/host/platform/sim_audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace tarnel::audio::platform {

namespace {

// Lays out the list header and one entry per channel count in a single block. Byte sizes stay 0
// and data pointers null until buildCycleBuffers fills them in; {2, 1} gives a count of 2 with
// entries of 2 and 1 channels.
std::vector<std::uint8_t> configurationBytes(std::vector<std::uint32_t> const& channels) {
  std::vector<std::uint8_t> bytes(bufferListBytes(std::uint32_t(channels.size())), 0);
  auto* list = reinterpret_cast<BufferList*>(bytes.data());
  list->count = std::uint32_t(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    list->buffers[i] = AudioBuffer{channels[i], 0, nullptr};
  }
  return bytes;
}

}  // namespace

StreamDescription SimAudioHardware::floatFormat(std::uint32_t channels, double rate,
                                                bool interleaved) {
  StreamDescription d;
  d.sampleRate = rate;
  d.formatId = kFormatLinearPcm;
  d.formatFlags = kFormatFlagFloat | (interleaved ? 0 : kFormatFlagNonInterleaved);
  // Without interleaving a frame describes one channel's buffer: two channels give 4 bytes per
  // frame, against 8 when interleaved.
  d.bytesPerFrame = interleaved ? 4 * channels : 4;
  d.bytesPerPacket = d.bytesPerFrame;
  d.framesPerPacket = 1;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

SimAudioHardware::Side SimAudioHardware::floatSide(std::uint32_t channels, double rate) {
  Side side;
  side.buffers = {channels};
  side.streams = {StreamSpec{floatFormat(channels, rate), 0}};
  return side;
}

SimAudioHardware::SimAudioHardware(Timebase& timebase) : timebase_(timebase) {
  std::lock_guard lock(mutex_);
  objects_.push_back(kSystemObject);
  // The defaults exist from the start with id 0, so reading them before a device is added succeeds
  // and names no device.
  ObjectId const none = 0;
  putValue(kSystemObject, {kDefaultInput}, &none, sizeof none);
  putValue(kSystemObject, {kDefaultOutput}, &none, sizeof none);
  // An empty list, not a missing one: its size reads as 0 where an absent property would answer
  // kStatusUnknownProperty.
  putValue(kSystemObject, {kDeviceList}, nullptr, 0);
}

SimAudioHardware::~SimAudioHardware() {
  // The cycle thread works on this object's members, so it has to be joined before they are
  // destroyed.
  stopClockedCycles();
}

bool SimAudioHardware::objectExists(ObjectId object) const {
  return std::find(objects_.begin(), objects_.end(), object) != objects_.end();
}

// Narrower than objectExists: a removed device leaves devices_ but stays in objects_, so its
// properties can still be read while I/O calls that check here refuse it.
bool SimAudioHardware::isDevice(ObjectId device) const {
  return std::find(devices_.begin(), devices_.end(), device) != devices_.end() ||
         aggregatesMade_.count(device) != 0;
}

// Looks for a failure set on this very object, then for one set on object 0, which stands for any
// object. With failures on both 0 and 7, object 7 gets its own status. The caller holds mutex_.
std::optional<Status> SimAudioHardware::injected(ObjectId object, std::uint32_t selector,
                                                 std::uint32_t scope, Op op) const {
  auto it = propertyFailures_.find({object, selector, scope, op});
  if (it == propertyFailures_.end()) it = propertyFailures_.find({0, selector, scope, op});
  if (it == propertyFailures_.end()) return std::nullopt;
  return it->second;
}

// The same two-step lookup for device calls, but guarded by ioMutex_, which the caller must hold.
std::optional<Status> SimAudioHardware::injectedCall(Call call, ObjectId device) const {
  auto it = callFailures_.find({call, device});
  if (it == callFailures_.end()) it = callFailures_.find({call, 0});
  if (it == callFailures_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole stored value and tells no listener. The caller holds mutex_ and, where a
// change should be heard, calls notify after releasing it.
void SimAudioHardware::putValue(ObjectId object, PropertyAddress const& address, void const* data,
                                std::size_t size) {
  auto const* p = static_cast<std::uint8_t const*>(data);
  properties_[keyOf(object, address)] = std::vector<std::uint8_t>(p, p + size);
}

Status SimAudioHardware::propertySize(ObjectId object, PropertyAddress const& address,
                                      std::uint32_t* size) {
  std::lock_guard lock(mutex_);
  // Injected failures come before the existence check, so they can be set for ids that do not
  // exist. On any failure *size is left as it was.
  if (auto failure = injected(object, address.selector, address.scope, Op::Size)) return *failure;
  if (!objectExists(object)) return kStatusBadObject;
  auto it = properties_.find(keyOf(object, address));
  if (it == properties_.end()) return kStatusUnknownProperty;
  *size = std::uint32_t(it->second.size());
  return kStatusOk;
}

Status SimAudioHardware::getProperty(ObjectId object, PropertyAddress const& address,
                                     std::uint32_t* size, void* data) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected(object, address.selector, address.scope, Op::Get)) return *failure;
  if (!objectExists(object)) return kStatusBadObject;
  auto it = properties_.find(keyOf(object, address));
  if (it == properties_.end()) return kStatusUnknownProperty;
  std::vector<std::uint8_t> const& value = it->second;
  // Fixed-size values must fit whole; arrays and texts are cut to what fits.
  bool const isArray = address.selector == kDeviceList || address.selector == kAvailableRates ||
                       address.selector == kStreams || address.selector == kDeviceUid ||
                       address.selector == kObjectName || address.selector == kProcessObjectList ||
                       address.selector == kProcessBundleId;
  // On entry *size is the room in data, on return the bytes written. A 10-byte name read into 4
  // bytes gives its first 4 and still succeeds, so a caller who needs the whole value must ask
  // propertySize first.
  if (*size < value.size() && !isArray) return kStatusBadPropertySize;
  std::uint32_t const n = std::min<std::uint32_t>(*size, std::uint32_t(value.size()));
  if (n > 0) std::memcpy(data, value.data(), n);
  *size = n;
  return kStatusOk;
}

Status SimAudioHardware::setProperty(ObjectId object, PropertyAddress const& address,
                                     std::uint32_t size, void const* data) {
  std::vector<PropertyAddress> changed;
  {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(object, address.selector, address.scope, Op::Set)) {
      return *failure;
    }
    if (!objectExists(object)) return kStatusBadObject;
    auto const* p = static_cast<std::uint8_t const*>(data);
    // Recorded before the value is judged, so written() also shows writes that are then refused
    // for their size or as unsupported. Writes stopped by an injected failure or an unknown object
    // leave no record.
    written_[keyOf(object, address)] = std::vector<std::uint8_t>(p, p + size);
    if (address.selector == kBufferSize) {
      // A device takes the nearest size inside its range.
      if (size != sizeof(std::uint32_t)) return kStatusBadPropertySize;
      std::uint32_t frames = 0;
      std::memcpy(&frames, data, sizeof frames);
      auto range = properties_.find(keyOf(object, {kBufferSizeRange}));
      if (range != properties_.end() && range->second.size() == sizeof(ValueRange)) {
        ValueRange r;
        std::memcpy(&r, range->second.data(), sizeof r);
        // With a range of 64 to 4096, a request for 32 is stored as 64, while written_ keeps the
        // 32. Without a whole stored range the request is taken as it is.
        frames = std::clamp(frames, std::uint32_t(r.minimum), std::uint32_t(r.maximum));
      }
      putValue(object, address, &frames, sizeof frames);
    } else if (address.selector == kRunLoop) {
      putValue(object, address, data, size);
    } else if (address.selector == kTapDescription) {
      // Runs with mutex_ still held.
      return writeTapDescription(object, size, data);
    } else {
      return kStatusUnsupported;
    }
  }
  return kStatusOk;
}

Status SimAudioHardware::addListener(ObjectId object, PropertyAddress const& address,
                                     PropertyListener listener, void* client) {
  {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(object, address.selector, address.scope, Op::AddListener)) {
      return *failure;
    }
    if (!objectExists(object)) return kStatusBadObject;
  }
  // mutex_ has been released by now, so the two locks are not nested here.
  std::lock_guard lock(listenerMutex_);
  // The same registration may be added more than once. Each gets a serial of its own, which is how
  // notify and removeListener tell them apart; a removal takes the oldest match.
  listeners_.push_back(Listener{nextListener_++, object, address, listener, client});
  return kStatusOk;
}

Status SimAudioHardware::removeListener(ObjectId object, PropertyAddress const& address,
                                        PropertyListener listener, void* client) {
  std::unique_lock lock(listenerMutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](Listener const& l) {
    return l.object == object && l.address == address && l.proc == listener && l.client == client;
  });
  if (it == listeners_.end()) return kStatusUnknownProperty;
  // Spells the selector's four bytes as text, highest byte first: 0x61626364 is logged as "abcd".
  char const code[] = {char(address.selector >> 24), char(address.selector >> 16),
                       char(address.selector >> 8), char(address.selector), 0};
  log(std::string("removeListener ") + code);
  // Copied out because erasing invalidates the iterator, and the wait below still needs the
  // serial.
  std::uint64_t const serial = it->serial;
  // Erased before the wait, so that a notify which has not yet made its call finds the
  // registration gone and skips it. The wait releases listenerMutex_, which notify needs to take
  // its entries out of inFlight_; a caller must not hold a lock that the listener itself wants.
  listeners_.erase(it);
  // Wait for calls of this registration on other threads; a listener that removes itself on
  // its own thread is not waited for.
  auto const self = std::this_thread::get_id();
  listenerDone_.wait(lock, [&] {
    return std::none_of(inFlight_.begin(), inFlight_.end(),
                        [&](InFlight const& f) { return f.serial == serial && f.thread != self; });
  });
  return kStatusOk;
}

// Works in two passes: the first copies the matching registrations under the lock, the second
// calls them without it, so a listener may itself read properties, add or remove listeners, or
// cause another notification.
void SimAudioHardware::notify(ObjectId object, std::vector<PropertyAddress> const& addresses) {
  struct Call {
    Listener listener;
    std::vector<PropertyAddress> matched;
  };
  std::vector<Call> calls;
  auto const self = std::this_thread::get_id();
  {
    std::lock_guard lock(listenerMutex_);
    for (Listener const& l : listeners_) {
      if (l.object != object) continue;
      Call call{l, {}};
      for (PropertyAddress const& a : addresses) {
        if (a == l.address) call.matched.push_back(a);
      }
      if (call.matched.empty()) continue;
      // Marked in flight while still under the lock, before any call is made, so a removal on
      // another thread also waits for calls that are planned but not yet begun.
      inFlight_.push_back(InFlight{l.serial, self});
      calls.push_back(std::move(call));
    }
  }
  for (Call& call : calls) {
    bool stillRegistered;
    {
      std::lock_guard lock(listenerMutex_);
      stillRegistered = std::any_of(listeners_.begin(), listeners_.end(), [&](Listener const& l) {
        return l.serial == call.listener.serial;
      });
    }
    // A registration removed by an earlier listener of this notification is not called.
    if (stillRegistered) {
      // One call per registration, carrying the addresses that matched it, however many there are.
      call.listener.proc(object, std::uint32_t(call.matched.size()), call.matched.data(),
                         call.listener.client);
    }
    std::lock_guard lock(listenerMutex_);
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](InFlight const& f) {
      return f.serial == call.listener.serial && f.thread == self;
    });
    // Takes out one entry only: a listener that triggers a nested notify can have the same serial
    // and thread in the list twice.
    if (it != inFlight_.end()) inFlight_.erase(it);
    // Signalled after each call, so a remover does not have to wait for the rest of this
    // notification.
    listenerDone_.notify_all();
  }
}

Status SimAudioHardware::createIOProc(ObjectId device, IOProc proc, void* client, IOProcId* id) {
  std::lock_guard io(ioMutex_);
  if (auto failure = injectedCall(Call::CreateIOProc, device)) return *failure;
  {
    std::lock_guard lock(mutex_);
    if (!isDevice(device)) return kStatusBadDevice;
  }
  if (proc == nullptr || id == nullptr) return kStatusIllegalOperation;
  *id = nextProc_++;
  // Created but not started; runCycle passes it over until startDevice sets the flag.
  procs_.push_back(Proc{*id, device, proc, client, false});
  return kStatusOk;
}

Status SimAudioHardware::destroyIOProc(ObjectId device, IOProcId id) {
  std::lock_guard io(ioMutex_);
  if (auto failure = injectedCall(Call::DestroyIOProc, device)) return *failure;
  // The id has to belong to the named device; an id paired with another device is refused. The
  // device itself is not checked, so procs can still be destroyed after removeDevice.
  auto it = std::find_if(procs_.begin(), procs_.end(),
                         [&](Proc const& p) { return p.id == id && p.device == device; });
  if (it == procs_.end()) return kStatusIllegalOperation;
  log("destroy");
  procs_.erase(it);
  return kStatusOk;
}

Status SimAudioHardware::startDevice(ObjectId device, IOProcId id) {
  std::lock_guard io(ioMutex_);
  if (auto failure = injectedCall(Call::Start, device)) return *failure;
  auto it = std::find_if(procs_.begin(), procs_.end(),
                         [&](Proc const& p) { return p.id == id && p.device == device; });
  if (it == procs_.end()) return kStatusIllegalOperation;
  // Only sets a flag. No cycle begins here; the proc is called from the next runCycle for its
  // device.
  it->started = true;
  return kStatusOk;
}

Status SimAudioHardware::stopDevice(ObjectId device, IOProcId id) {
  std::lock_guard io(ioMutex_);
  if (auto failure = injectedCall(Call::Stop, device)) return *failure;
  auto it = std::find_if(procs_.begin(), procs_.end(),
                         [&](Proc const& p) { return p.id == id && p.device == device; });
  if (it == procs_.end()) return kStatusIllegalOperation;
  // Stop, destroy and listener removal write to one log, which therefore shows the order of a
  // teardown. A call that fails adds no entry.
  log("stop");
  it->started = false;
  return kStatusOk;
}

void SimAudioHardware::addSide(ObjectId device, std::uint32_t scope, Side const& side) {
  // A side without buffers gets no configuration property at all, so asking for it answers
  // kStatusUnknownProperty, while its stream list is present though perhaps empty.
  if (!side.buffers.empty()) {
    std::vector<std::uint8_t> bytes = configurationBytes(side.buffers);
    putValue(device, {kStreamConfiguration, scope}, bytes.data(), bytes.size());
  }
  std::vector<ObjectId> streams;
  for (StreamSpec const& s : side.streams) {
    // Streams are objects in their own right, with ids from the same counter as devices, and hold
    // their own format and latency.
    ObjectId const id = nextObject_++;
    objects_.push_back(id);
    putValue(id, {kVirtualFormat}, &s.format, sizeof s.format);
    putValue(id, {kLatency}, &s.latency, sizeof s.latency);
    streams.push_back(id);
  }
  putValue(device, {kStreams, scope}, streams.data(), streams.size() * sizeof(ObjectId));
  putValue(device, {kLatency, scope}, &side.latency, sizeof side.latency);
  putValue(device, {kSafetyOffset, scope}, &side.safetyOffset, sizeof side.safetyOffset);
}

ObjectId SimAudioHardware::addDevice(DeviceSpec const& spec) {
  ObjectId id;
  {
    std::lock_guard lock(mutex_);
    id = nextObject_++;
    objects_.push_back(id);
    devices_.push_back(id);
    putValue(id, {kDeviceUid}, spec.uid.data(), spec.uid.size());
    putValue(id, {kObjectName}, spec.name.data(), spec.name.size());
    addSide(id, kScopeInput, spec.input);
    addSide(id, kScopeOutput, spec.output);
    // An absent rate leaves the property out, so reading it fails instead of returning a made-up
    // number. The buffer size range is treated the same way.
    if (spec.nominalRate) putValue(id, {kNominalRate}, &*spec.nominalRate, sizeof(double));
    putValue(id, {kAvailableRates}, spec.rates.data(), spec.rates.size() * sizeof(ValueRange));
    if (spec.bufferSizeRange) {
      putValue(id, {kBufferSizeRange}, &*spec.bufferSizeRange, sizeof(ValueRange));
    }
    putValue(id, {kBufferSize}, &spec.bufferSize, sizeof spec.bufferSize);
    std::uint32_t const alive = 1;
    putValue(id, {kDeviceIsAlive}, &alive, sizeof alive);
    // Rewritten whole from devices_, so the list keeps the order in which devices were added.
    putValue(kSystemObject, {kDeviceList}, devices_.data(), devices_.size() * sizeof(ObjectId));
  }
  // Sent once the device is complete and the lock released, so a listener that reads it at once
  // finds its properties in place.
  notify(kSystemObject, {{kDeviceList}});
  return id;
}

void SimAudioHardware::removeDevice(ObjectId device) {
  {
    std::lock_guard lock(mutex_);
    // Only the device list forgets it. The object and its properties remain, so a listener can
    // still read its identity and an alive value of 0, and a default that names it stays until set
    // again.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    std::uint32_t const alive = 0;
    putValue(device, {kDeviceIsAlive}, &alive, sizeof alive);
    putValue(kSystemObject, {kDeviceList}, devices_.data(), devices_.size() * sizeof(ObjectId));
  }
  // The device's own listeners hear of the loss before those watching the system's list.
  notify(device, {{kDeviceIsAlive}});
  notify(kSystemObject, {{kDeviceList}});
}

void SimAudioHardware::setDefaultInput(ObjectId device) {
  {
    std::lock_guard lock(mutex_);
    putValue(kSystemObject, {kDefaultInput}, &device, sizeof device);
  }
  notify(kSystemObject, {{kDefaultInput}});
}

void SimAudioHardware::setDefaultOutput(ObjectId device) {
  {
    std::lock_guard lock(mutex_);
    putValue(kSystemObject, {kDefaultOutput}, &device, sizeof device);
  }
  notify(kSystemObject, {{kDefaultOutput}});
}

void SimAudioHardware::setNominalRate(ObjectId device, double rate) {
  {
    std::lock_guard lock(mutex_);
    putValue(device, {kNominalRate}, &rate, sizeof rate);
  }
  notify(device, {{kNominalRate}});
}

// Stores bytes of any length as they are and notifies no one, which lets a caller set up values of
// an unexpected size.
void SimAudioHardware::setRawProperty(ObjectId object, PropertyAddress const& address,
                                      std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  properties_[keyOf(object, address)] = std::move(bytes);
}

void SimAudioHardware::eraseProperty(ObjectId object, PropertyAddress const& address) {
  std::lock_guard lock(mutex_);
  properties_.erase(keyOf(object, address));
}

std::vector<ObjectId> SimAudioHardware::readIds(ObjectId object,
                                                PropertyAddress const& address) const {
  std::lock_guard lock(mutex_);
  auto it = properties_.find(keyOf(object, address));
  if (it == properties_.end()) return {};
  // Whole ids only; trailing bytes too few for an id are dropped. A missing property and an empty
  // one both come back as an empty list, and injected failures play no part here.
  std::vector<ObjectId> ids(it->second.size() / sizeof(ObjectId));
  if (!ids.empty()) std::memcpy(ids.data(), it->second.data(), ids.size() * sizeof(ObjectId));
  return ids;
}

std::vector<ObjectId> SimAudioHardware::streamsOf(ObjectId device, std::uint32_t scope) const {
  return readIds(device, {kStreams, scope});
}

void SimAudioHardware::failProperty(ObjectId object, std::uint32_t selector, std::uint32_t scope,
                                    Op op, Status status) {
  std::lock_guard lock(mutex_);
  // Stays in force until cleared, and a second call with the same key replaces the status. Object
  // 0 covers any object without a failure of its own.
  propertyFailures_[{object, selector, scope, op}] = status;
}

void SimAudioHardware::failCall(Call call, ObjectId device, Status status) {
  std::lock_guard io(ioMutex_);
  callFailures_[{call, device}] = status;
}

void SimAudioHardware::clearFailure(ObjectId object, std::uint32_t selector, std::uint32_t scope,
                                    Op op) {
  std::lock_guard lock(mutex_);
  // The key must be the one the failure was set with: clearing object 7 does not lift a failure
  // set on object 0.
  propertyFailures_.erase({object, selector, scope, op});
}

void SimAudioHardware::clearFailure(Call call, ObjectId device) {
  std::lock_guard io(ioMutex_);
  callFailures_.erase({call, device});
}

void SimAudioHardware::clearFailures() {
  {
    // This scope ends before mutex_ is taken, so the two locks are held in turn, not together.
    std::lock_guard io(ioMutex_);
    callFailures_.clear();
  }
  std::lock_guard lock(mutex_);
  propertyFailures_.clear();
}

Status SimAudioHardware::runCycle(ObjectId device, BufferList const* input,
                                  TimeStamp const* inputTime, BufferList* output,
                                  TimeStamp const* outputTime) {
  // Held through the whole cycle, so stopDevice or destroyIOProc on another thread returns only
  // after the running callbacks have, and that proc is not called again unless restarted.
  std::lock_guard io(ioMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!isDevice(device)) return kStatusBadDevice;
  }
  TimeStamp now;
  now.hostTime = timebase_.now();
  now.flags = kTimeHostValid;
  // Procs run in the order they were created and share the same buffers, so a later one finds
  // whatever an earlier one left in the output. With none started the cycle still succeeds.
  for (Proc const& p : procs_) {
    if (p.device == device && p.started) {
      p.proc(device, &now, input, inputTime, output, outputTime, p.client);
    }
  }
  return kStatusOk;
}

void SimAudioHardware::buildCycleBuffers(ObjectId device, std::uint32_t frames,
                                         CycleBuffers& buffers) {
  auto build = [&](std::uint32_t scope, std::vector<std::uint8_t>& listBytes,
                   std::vector<std::vector<float>>& data) {
    std::vector<std::uint32_t> channels;
    {
      // The channel counts are copied out under the lock; the allocation below runs without it.
      std::lock_guard lock(mutex_);
      auto it = properties_.find(keyOf(device, {kStreamConfiguration, scope}));
      if (it != properties_.end() && it->second.size() >= bufferListBytes(0)) {
        auto const* list = reinterpret_cast<BufferList const*>(it->second.data());
        for (std::uint32_t i = 0; i < list->count; ++i)
          channels.push_back(list->buffers[i].channels);
      }
    }
    // The list stays empty for a side without buffers, and startClockedCycles then passes null for
    // that side.
    if (channels.empty()) return;
    listBytes = configurationBytes(channels);
    auto* list = reinterpret_cast<BufferList*>(listBytes.data());
    data.resize(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Two channels of 512 frames give 1024 floats, or 4096 bytes. The list points straight into
      // these vectors, so they may be refilled later but not resized.
      data[i].assign(std::size_t(channels[i]) * frames, 0.0f);
      list->buffers[i].byteSize = std::uint32_t(data[i].size() * sizeof(float));
      list->buffers[i].data = data[i].data();
    }
  };
  build(kScopeInput, buffers.inputList, buffers.inputData);
  build(kScopeOutput, buffers.outputList, buffers.outputData);
}

void SimAudioHardware::startClockedCycles(ObjectId device, std::uint32_t frames,
                                          std::uint64_t periodTicks) {
  // Ends an earlier run first, since cycleThread_ can hold just one thread and a joinable one must
  // not be assigned over.
  stopClockedCycles();
  // Both flags are reset before the thread exists; a stop flag left over from the last run would
  // end the new loop at once.
  stopCycles_.store(false, std::memory_order_release);
  cyclesEnded_.store(false, std::memory_order_release);
  auto buffers = std::make_shared<CycleBuffers>();
  // Built once per start, so a later change to the device's stream configuration takes effect only
  // at the next start.
  buildCycleBuffers(device, frames, *buffers);
  std::uint64_t const first = timebase_.now() + periodTicks;
  cycleThread_ = std::thread([this, device, periodTicks, first, buffers] {
    auto* input = buffers->inputList.empty()
                      ? nullptr
                      : reinterpret_cast<BufferList*>(buffers->inputList.data());
    auto* output = buffers->outputList.empty()
                       ? nullptr
                       : reinterpret_cast<BufferList*>(buffers->outputList.data());
    std::uint64_t deadline = first;
    std::uint64_t cycle = 0;
    while (!stopCycles_.load(std::memory_order_acquire)) {
      timebase_.waitUntil(deadline);
      if (stopCycles_.load(std::memory_order_acquire)) break;
      // A wait can end early when waiters are woken; the loop then waits again for the same
      // deadline without counting a cycle.
      if (timebase_.now() < deadline) continue;
      ++cycle;
      // An aggregate hears its taps; any other device delivers the cycle number.
      if (input == nullptr || mixTaps(device, input) != kStatusOk) {
        for (auto& d : buffers->inputData) std::fill(d.begin(), d.end(), float(cycle));
      }
      for (auto& d : buffers->outputData) std::fill(d.begin(), d.end(), 0.0f);
      // Input is stamped one period before the deadline and output one after it: with a period of
      // 100 and a deadline of 1000, host times 900 and 1100.
      TimeStamp in{double(cycle - 1), deadline - periodTicks, kTimeHostValid | kTimeSampleValid};
      TimeStamp out{double(cycle - 1), deadline + periodTicks, kTimeHostValid | kTimeSampleValid};
      // The status is not looked at, so after the device is removed the thread keeps counting
      // cycles in which no proc is called.
      runCycle(device, input, &in, output, &out);
      // Counted after the procs return, so a reader who sees n knows that the callbacks of n
      // cycles are done.
      clockedCycles_.fetch_add(1, std::memory_order_acq_rel);
      // Steps from the previous deadline and not from the current time, so delays do not add up;
      // after a late cycle the next ones run at once until they have caught up.
      deadline += periodTicks;
    }
    cyclesEnded_.store(true, std::memory_order_release);
  });
}

void SimAudioHardware::stopClockedCycles() {
  // Makes the call harmless when nothing runs, as in the destructor or on a first start. It must
  // not come from the cycle thread, which would wait here for its own end.
  if (!cycleThread_.joinable()) return;
  stopCycles_.store(true, std::memory_order_release);
  // The thread may enter a wait just after a wake; wake until it has left its loop.
  while (!cyclesEnded_.load(std::memory_order_acquire)) {
    timebase_.wakeWaiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cycleThread_.join();
}

void SimAudioHardware::log(std::string entry) {
  // A lock of its own, because callers arrive holding ioMutex_ or listenerMutex_. Nothing else is
  // locked while it is held.
  std::lock_guard lock(logMutex_);
  teardownLog_.push_back(std::move(entry));
}

std::vector<std::string> SimAudioHardware::teardownLog() const {
  std::lock_guard lock(logMutex_);
  return teardownLog_;
}

int SimAudioHardware::listenerCount() const {
  std::lock_guard lock(listenerMutex_);
  return int(listeners_.size());
}

int SimAudioHardware::ioProcCount() const {
  // Waits for a running cycle to finish, as startedCount does.
  std::lock_guard io(ioMutex_);
  return int(procs_.size());
}

int SimAudioHardware::startedCount() const {
  std::lock_guard io(ioMutex_);
  return int(std::count_if(procs_.begin(), procs_.end(), [](Proc const& p) { return p.started; }));
}

std::optional<std::vector<std::uint8_t>> SimAudioHardware::written(
    ObjectId object, PropertyAddress const& address) const {
  std::lock_guard lock(mutex_);
  auto it = written_.find(keyOf(object, address));
  // No value means that nothing was recorded, which differs from an empty write. Otherwise this is
  // the last value as sent, before any clamping.
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnel::audio::platform
