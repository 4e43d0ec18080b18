// The simulated layer's process objects, process taps and private aggregate devices.
#include <algorithm>
#include <cstring>

#include "audio/host/platform/sim_audio_hardware.h"

namespace tarnel::audio::platform {

// Processes carry a constant sound, taps choose which processes they hear, and an aggregate sums
// its taps into its input buffers. Control runs from runTapCycle, which builds the buffers,
// through mixTaps and heardSound to runCycle, which calls the started I/O procedures. The link
// from aggregate to tap is the tap's uuid, looked up afresh on each mix, so changes to processes
// or taps show in the next cycle. State is guarded by mutex_; injected call failures are read
// under ioMutex_, which is released before mutex_ is taken, so the two locks are never nested
// here.
void SimAudioHardware::putProcessList() {
  putValue(kSystemObject, {kProcessObjectList}, processes_.data(),
           processes_.size() * sizeof(ObjectId));
}

ObjectId SimAudioHardware::addProcess(ProcessSpec const& spec) {
  ObjectId id;
  {
    std::lock_guard lock(mutex_);
    id = nextObject_++;
    objects_.push_back(id);
    putValue(id, {kProcessPid}, &spec.pid, sizeof spec.pid);
    if (spec.bundleId)
      putValue(id, {kProcessBundleId}, spec.bundleId->data(), spec.bundleId->size());
    std::uint32_t const running = spec.runningOutput ? 1 : 0;
    putValue(id, {kProcessRunningOutput}, &running, sizeof running);
    // Stored under the same lock as the list entry, because heardSound reads sounds_ with at(),
    // which throws for a listed process without a sound.
    sounds_[id] = spec.sound;
    processes_.push_back(id);
    putProcessList();
  }
  // Sent after mutex_ is released: listeners run on this thread and may read properties, which
  // would deadlock on the non-recursive mutex.
  notify(kSystemObject, {{kProcessObjectList}});
  return id;
}

void SimAudioHardware::removeProcess(ObjectId process) {
  {
    std::lock_guard lock(mutex_);
    // The sound entry stays behind but is no longer heard, since mixing walks processes_. An
    // unknown id leaves the list as it was, yet listeners are still notified.
    processes_.erase(std::remove(processes_.begin(), processes_.end(), process), processes_.end());
    putProcessList();
  }
  notify(kSystemObject, {{kProcessObjectList}});
}

void SimAudioHardware::setProcessRunning(ObjectId process, bool running) {
  {
    std::lock_guard lock(mutex_);
    std::uint32_t const value = running ? 1 : 0;
    putValue(process, {kProcessRunningOutput}, &value, sizeof value);
  }
  notify(process, {{kProcessRunningOutput}});
}

void SimAudioHardware::setProcessSound(ObjectId process, float sound) {
  std::lock_guard lock(mutex_);
  sounds_[process] = sound;
}

void SimAudioHardware::setTapFormat(StreamDescription format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

void SimAudioHardware::setAggregateSpec(AggregateSpec const& spec) {
  std::lock_guard lock(mutex_);
  aggregateSpec_ = spec;
}

Status SimAudioHardware::createProcessTap(TapDescription const& description, ObjectId* tap) {
  {
    std::lock_guard io(ioMutex_);
    // An injected failure wins over the null check and returns before an id is used or any state
    // changes.
    if (auto failure = injectedCall(Call::CreateTap, 0)) return *failure;
  }
  if (tap == nullptr) return kStatusIllegalOperation;
  std::lock_guard lock(mutex_);
  ObjectId const id = nextObject_++;
  objects_.push_back(id);
  taps_[id] = Tap{description, 0};
  // The format is copied into the tap's own property, so a later setTapFormat leaves existing taps
  // alone.
  putValue(id, {kTapFormat}, &tapFormat_, sizeof tapFormat_);
  *tap = id;
  return kStatusOk;
}

Status SimAudioHardware::destroyProcessTap(ObjectId tap) {
  {
    std::lock_guard io(ioMutex_);
    if (auto failure = injectedCall(Call::DestroyTap, tap)) return *failure;
  }
  {
    std::lock_guard lock(mutex_);
    // Aggregates that still name this tap's uuid just stop finding it and mix without it.
    // Destroying the same tap twice gives kStatusBadObject the second time.
    if (taps_.erase(tap) == 0) return kStatusBadObject;
  }
  log("destroy tap");
  return kStatusOk;
}

Status SimAudioHardware::createAggregateDevice(AggregateDescription const& description,
                                               ObjectId* device) {
  {
    std::lock_guard io(ioMutex_);
    if (auto failure = injectedCall(Call::CreateAggregate, 0)) return *failure;
  }
  if (device == nullptr) return kStatusIllegalOperation;
  std::lock_guard lock(mutex_);
  ObjectId const id = nextObject_++;
  objects_.push_back(id);
  // The device is not put in devices_ and no listener is notified; callers learn of it only
  // through the returned id.
  aggregatesMade_[id] = Aggregate{description};
  AggregateSpec const& spec = aggregateSpec_;
  putValue(id, {kDeviceUid}, description.uid.data(), description.uid.size());
  putValue(id, {kObjectName}, description.name.data(), description.name.size());
  // The stream format needs a rate even when the spec has none, so it falls back to 48000 while
  // the nominal rate property stays absent.
  addSide(id, kScopeInput, floatSide(spec.channels, spec.nominalRate.value_or(48000.0)));
  if (spec.nominalRate) putValue(id, {kNominalRate}, &*spec.nominalRate, sizeof(double));
  if (spec.bufferSizeRange) {
    putValue(id, {kBufferSizeRange}, &*spec.bufferSizeRange, sizeof(ValueRange));
  }
  std::uint32_t const frames = 512;
  putValue(id, {kBufferSize}, &frames, sizeof frames);
  std::uint32_t const alive = 1;
  putValue(id, {kDeviceIsAlive}, &alive, sizeof alive);
  *device = id;
  return kStatusOk;
}

Status SimAudioHardware::destroyAggregateDevice(ObjectId device) {
  {
    std::lock_guard io(ioMutex_);
    if (auto failure = injectedCall(Call::DestroyAggregate, device)) return *failure;
  }
  {
    std::lock_guard lock(mutex_);
    if (aggregatesMade_.erase(device) == 0) return kStatusBadDevice;
  }
  log("destroy aggregate");
  return kStatusOk;
}

Status SimAudioHardware::writeTapDescription(ObjectId tap, std::uint32_t size, void const* data) {
  auto it = taps_.find(tap);
  if (it == taps_.end()) return kStatusBadObject;
  TapDescription const* description = nullptr;
  // The property's value is a pointer to a description, not the description itself, so the
  // expected size is that of a pointer (8 bytes on a 64-bit build).
  if (size != sizeof description) return kStatusBadPropertySize;
  std::memcpy(&description, data, sizeof description);
  if (description == nullptr) return kStatusIllegalOperation;
  // A copy is kept, so the caller may free its description after the call. Rejected writes return
  // earlier and are not counted.
  it->second.description = *description;
  ++it->second.writes;
  return kStatusOk;
}

float SimAudioHardware::heardSound(Tap const& tap) const {
  std::vector<std::uint32_t> const& listed = tap.description.processes;
  float sum = 0.0f;
  for (ObjectId p : processes_) {
    bool const inList = std::find(listed.begin(), listed.end(), p) != listed.end();
    // Exclusive turns the list from "hear these" into "hear all but these". With A at 0.25, B at
    // 0.5 and only A listed, the sum is 0.25, or 0.5 when exclusive. An empty exclusive list hears
    // every present process.
    if (inList != tap.description.exclusive) sum += sounds_.at(p);
  }
  return sum;
}

Status SimAudioHardware::mixTaps(ObjectId aggregate, BufferList* input) {
  std::lock_guard lock(mutex_);
  auto agg = aggregatesMade_.find(aggregate);
  if (agg == aggregatesMade_.end()) return kStatusBadDevice;
  float sum = 0.0f;
  for (std::string const& uid : agg->second.description.tapUids) {
    for (auto const& [id, tap] : taps_) {
      // A process heard by two of the aggregate's taps counts twice, and the sum is not clipped:
      // 0.75 from each tap gives samples of 1.5.
      if (tap.description.uuid == uid) sum += heardSound(tap);
    }
  }
  for (std::uint32_t b = 0; b < input->count; ++b) {
    AudioBuffer& buffer = input->buffers[b];
    if (buffer.data == nullptr) continue;
    auto* samples = static_cast<float*>(buffer.data);
    std::fill(samples, samples + buffer.byteSize / sizeof(float), sum);
  }
  return kStatusOk;
}

Status SimAudioHardware::runTapCycle(ObjectId aggregate, std::uint32_t frames,
                                     TimeStamp const& inputTime) {
  CycleBuffers buffers;
  buildCycleBuffers(aggregate, frames, buffers);
  if (buffers.inputList.empty()) return kStatusBadDevice;
  auto* input = reinterpret_cast<BufferList*>(buffers.inputList.data());
  // mixTaps drops mutex_ on return, so the procedures called by runCycle can use the property
  // calls.
  if (Status status = mixTaps(aggregate, input); status != kStatusOk) return status;
  return runCycle(aggregate, input, &inputTime, nullptr, nullptr);
}

std::vector<SimAudioHardware::TapInfo> SimAudioHardware::taps() const {
  std::lock_guard lock(mutex_);
  std::vector<TapInfo> out;
  for (auto const& [id, tap] : taps_) out.push_back(TapInfo{id, tap.description, tap.writes});
  return out;
}

std::vector<SimAudioHardware::AggregateInfo> SimAudioHardware::aggregates() const {
  std::lock_guard lock(mutex_);
  std::vector<AggregateInfo> out;
  for (auto const& [id, agg] : aggregatesMade_) out.push_back(AggregateInfo{id, agg.description});
  return out;
}

std::vector<ObjectId> SimAudioHardware::heardBy(ObjectId tap) const {
  std::lock_guard lock(mutex_);
  std::vector<ObjectId> out;
  auto it = taps_.find(tap);
  // An unknown tap gives the same empty result as a tap that hears nothing.
  if (it == taps_.end()) return out;
  std::vector<std::uint32_t> const& listed = it->second.description.processes;
  for (ObjectId p : processes_) {
    bool const inList = std::find(listed.begin(), listed.end(), p) != listed.end();
    // Must stay the same test as in heardSound, or this list would disagree with what is mixed.
    if (inList != it->second.description.exclusive) out.push_back(p);
  }
  return out;
}

}  // namespace tarnel::audio::platform
