/*
 * Captures the sound of other processes through a process tap wrapped in an aggregate device. open
 * builds the chain in a fixed order: tap, format, aggregate, buffers, I/O procedure, start. From
 * then on read passes cycles to the sink and stamps the times of the last callback and the last
 * sound, which alive and note judge from another thread through atomics. refresh rewrites the
 * tap's process list in place when the selection changes. The target list and the cached playing
 * answer are shared under targetsMutex_, which is not held during hardware calls.
 */
#include "audio/host/mac/tap_stream.h"

#include <algorithm>
#include <cmath>

#include "audio/host/mac/core_audio_taps.h"
#include "audio/host/mac/interleave.h"
#include "audio/host/mac/permission_texts.h"
#include "audio/host/mac/process_selection.h"
#include "audio/host/mac/process_table.h"

namespace tarnel::audio {

using platform::BufferList;
using platform::ObjectId;
using platform::Status;
using platform::TimeStamp;

namespace {

// A tap is stereo or mono; a larger count from the layer is no usable count.
constexpr std::uint32_t kMaxTapChannels = 64;
// A buffer size beyond this reads as unreadable (it would size the scratch).
constexpr std::uint32_t kMaxBufferFrames = 65536;

// Releases nothing: whatever open has made by then is already in the members, and the destructor
// takes it down.
CaptureResult failure(std::string message) {
  CaptureResult result;
  result.code = OpenCode::refused;
  result.message = std::move(message);
  return result;
}

std::string statusText(Status status) {
  return "(" + std::to_string(status) + ").";
}

}  // namespace

TapStream::TapStream(CoreAudioTaps& port, SystemClock& clock, platform::AudioHardware& hardware,
                     Permissions& permissions, InputSink& sink, bool system, std::string bundle,
                     OwnProcesses own, std::int32_t self)
    : port_(port),
      clock_(clock),
      hardware_(hardware),
      permissions_(permissions),
      sink_(sink),
      system_(system),
      bundle_(std::move(bundle)),
      own_(std::move(own)),
      self_(self) {}

// Undoes open in reverse order, because the procedure belongs to the aggregate and the aggregate
// refers to the tap. The checks for zero and started_ let a stream whose open failed halfway
// release just the parts it made.
TapStream::~TapStream() {
  port_.forget(this);
  if (started_) hardware_.stopDevice(aggregate_, ioProc_);
  if (ioProc_ != 0) hardware_.destroyIOProc(aggregate_, ioProc_);
  if (aggregate_ != 0) hardware_.destroyAggregateDevice(aggregate_);
  if (tap_ != 0) hardware_.destroyProcessTap(tap_);
}

// The meaning of the result depends on the mode: a system capture gets the processes to leave out,
// an application capture the processes to hear.
std::vector<std::uint32_t> TapStream::targets(std::vector<ProcessInfo> const& table) const {
  std::vector<std::size_t> const rows = system_
                                            ? ownProcessesIn(table, own_, self_)
                                            : applicationProcessesIn(table, bundle_, own_, self_);
  std::vector<std::uint32_t> ids;
  for (std::size_t i : rows) {
    // Rows that come from the kernel list alone have no audio object, and a tap can name only
    // audio objects.
    if (table[i].objectId != 0) ids.push_back(table[i].objectId);
  }
  // The order matters twice: refresh compares two lists with ==, and anyPlaying uses a binary
  // search.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint32_t> TapStream::currentTargets() const {
  std::lock_guard lock(targetsMutex_);
  return targets_;
}

CaptureResult TapStream::open(std::vector<ProcessInfo> const& table) {
  std::vector<std::uint32_t> chosen = targets(table);
  {
    std::lock_guard lock(targetsMutex_);
    // Copied, because the description below takes chosen by move.
    targets_ = chosen;
    noTargets_ = chosen.empty();
  }

  // An application capture may start with an empty list; the tap is made all the same, and refresh
  // fills the list once the application has an audio process.
  platform::TapDescription description =
      system_ ? platform::TapDescription::stereoGlobalExcluding(std::move(chosen))
              : platform::TapDescription::stereoMixdown(std::move(chosen));
  description.name = "Tarnel";
  description.isPrivate = true;
  description.mute = platform::TapMute::unmuted;  // the captured processes stay audible

  ObjectId tap = 0;
  Status status = hardware_.createProcessTap(description, &tap);
  if (status != 0 || tap == 0) {
    return failure("macOS refused to capture sound " + statusText(status));
  }
  tap_ = tap;
  // Kept because refresh edits a copy of it, and because its uuid is how the aggregate finds the
  // tap.
  description_ = description;
  hasDescription_ = true;

  platform::StreamDescription tapFormat;
  std::uint32_t size = sizeof tapFormat;
  if (hardware_.getProperty(tap_, {platform::kTapFormat}, &size, &tapFormat) == 0 &&
      size == sizeof tapFormat && tapFormat.sampleRate > 0) {
    // Adding 0.5 before the cut rounds to the nearest whole rate: 44099.6 becomes 44100.1, then
    // 44100. A value too large for the integer gives 0, which leads to the aggregate's nominal
    // rate below.
    double const rounded = tapFormat.sampleRate + 0.5;
    format_.sampleRate = rounded < 2147483647.0 ? std::int32_t(rounded) : 0;
    if (tapFormat.channelsPerFrame <= kMaxTapChannels) {
      format_.channels = std::int32_t(tapFormat.channelsPerFrame);
    }
  }
  // The tap was requested as stereo, so 2 stands in when no channel count could be read.
  if (format_.channels < 1) format_.channels = 2;

  platform::AggregateDescription aggregate;
  aggregate.name = "Tarnel capture";
  aggregate.uid = "tarnel-capture-" + description_.uuid;
  aggregate.isPrivate = true;
  aggregate.tapUids = {description_.uuid};
  aggregate.tapAutoStart = true;
  ObjectId device = 0;
  status = hardware_.createAggregateDevice(aggregate, &device);
  if (status != 0 || device == 0) {
    return failure("macOS could not make the capture device " + statusText(status));
  }
  aggregate_ = device;

  // Asked only when the tap gave no usable rate. The aggregate must exist first, and unlike the
  // channel count a missing rate has no default, so open fails. A NaN fails the comparisons too.
  if (format_.sampleRate < 1) {
    double nominal = 0;
    size = sizeof nominal;
    bool const read =
        hardware_.getProperty(aggregate_, {platform::kNominalRate}, &size, &nominal) == 0 &&
        size == sizeof nominal && nominal + 0.5 >= 1 && nominal + 0.5 < 2147483647.0;
    if (!read) return failure("The capture device does not say its sample rate.");
    format_.sampleRate = std::int32_t(nominal + 0.5);
  }

  std::uint32_t frames = kTapBufferFrames;
  // The result is ignored because the size in force is read back next. If that read fails or is
  // out of range, the requested 256 is assumed.
  hardware_.setProperty(aggregate_, {platform::kBufferSize}, sizeof frames, &frames);
  std::uint32_t granted = 0;
  size = sizeof granted;
  if (hardware_.getProperty(aggregate_, {platform::kBufferSize}, &size, &granted) != 0 ||
      size != sizeof granted || granted > kMaxBufferFrames) {
    granted = kTapBufferFrames;
  }
  format_.bufferFrames = std::int32_t(granted);
  format_.latencyMs = 0;
  format_.exclusive = false;
  format_.label = system_ ? "system sound" : "application sound";
  format_.detail.clear();
  // Leaves room for cycles longer than the granted size: 256 frames give 4 * 256 = 1024, raised to
  // 4096, while 2048 frames give 8192.
  capacity_ = std::max(4 * format_.bufferFrames, kMinCapacity);
  // Allocated here because read must not allocate on the I/O thread. Two channels and 4096 frames
  // take 8192 floats.
  scratch_.assign(std::size_t(format_.channels) * std::size_t(capacity_), 0.0f);

  double const now = clock_.nowMs();
  // Both times start at now; left at 0, the silence window would count as long past before the
  // first cycle.
  lastCallback_.store(now, std::memory_order_release);
  lastSound_.store(now, std::memory_order_release);

  platform::IOProcId id = 0;
  status = hardware_.createIOProc(aggregate_, &TapStream::ioProc, this, &id);
  if (status != 0 || id == 0) {
    return failure("The capture device refused a stream " + statusText(status));
  }
  ioProc_ = id;
  // read may run on the I/O thread from here on, so the format, capacity and scratch buffer must
  // be final by now.
  status = hardware_.startDevice(aggregate_, ioProc_);
  if (status != 0) return failure("The capture did not start " + statusText(status));
  started_ = true;
  {
    std::lock_guard lock(targetsMutex_);
    // Zero lies far more than a second before any epoch time, so the next check in note asks the
    // hardware afresh.
    lastPlayCheck_ = 0;
  }
  return CaptureResult{};
}

void TapStream::refresh(std::vector<ProcessInfo> const& table) {
  std::vector<std::uint32_t> chosen = targets(table);
  {
    std::lock_guard lock(targetsMutex_);
    // Reset even when the targets stay the same, since the cached playing answer may no longer
    // hold for the new process table.
    lastPlayCheck_ = 0;
    if (chosen == targets_) return;
  }
  if (!hasDescription_) return;
  platform::TapDescription updated = description_;
  // Copied, not moved: chosen becomes the new target list after a successful write.
  updated.processes = chosen;
  // The property's value is the pointer itself, so its address and its size are passed; updated
  // must live until the call returns.
  platform::TapDescription const* pointer = &updated;
  Status const status =
      hardware_.setProperty(tap_, {platform::kTapDescription}, sizeof pointer, &pointer);
  if (status != 0) {
    // The tap still hears the old list: keep it as the targets so the next refresh writes
    // again, and let the host reopen the capture meanwhile.
    failed_.store(true, std::memory_order_release);
    return;
  }
  // Adopted only after the write succeeded, so description_ and targets_ keep matching what the
  // tap hears.
  description_ = std::move(updated);
  std::lock_guard lock(targetsMutex_);
  targets_ = std::move(chosen);
  noTargets_ = targets_.empty();
}

Status TapStream::ioProc(ObjectId, TimeStamp const*, BufferList const* input,
                         TimeStamp const* inputTime, BufferList*, TimeStamp const*, void* client) {
  static_cast<TapStream*>(client)->read(input, inputTime);
  return 0;
}

void TapStream::read(BufferList const* list, TimeStamp const* time) noexcept {
  double const now = clock_.nowMs();
  // Stamped before any check, so a cycle with no usable data still proves that the device is
  // running.
  lastCallback_.store(now, std::memory_order_release);
  called_.store(true, std::memory_order_release);
  if (list == nullptr || list->count == 0 || list->buffers[0].channels == 0) return;
  platform::AudioBuffer const& first = list->buffers[0];
  std::uint32_t const frames = cycleFrames(first);
  // A longer cycle would overrun scratch_, so it is dropped whole.
  if (frames < 1 || frames > std::uint32_t(capacity_)) return;
  bool const hostValid = time != nullptr && (time->flags & platform::kTimeHostValid) != 0;
  // The host time is converted to the scale of nowMs; without a valid one, the time of arrival is
  // used.
  double const t = hostValid ? clock_.fromHostTime(time->hostTime) : now;
  int const channels = format_.channels;
  float const* samples;
  // A single buffer with the expected channel count is already interleaved and goes to the sink
  // without a copy. Other layouts, such as two mono buffers, are first merged into scratch_.
  if (list->count == 1 && first.channels == std::uint32_t(channels) && first.data != nullptr) {
    samples = static_cast<float const*>(first.data);
  } else {
    interleaveInput(*list, frames, channels, scratch_.data());
    samples = scratch_.data();
  }
  std::size_t const n = std::size_t(frames) * std::size_t(channels);
  for (std::size_t i = 0; i < n; ++i) {
    // One sample above the threshold is enough, so the scan stops there; a silent cycle is scanned
    // to its end.
    if (std::fabs(samples[i]) > kSilence) {
      lastSound_.store(now, std::memory_order_release);
      break;
    }
  }
  // The samples lie in the layer's buffer or in scratch_, which a later cycle overwrites.
  sink_.onInput(samples, channels, int(frames), t);
}

bool TapStream::alive() const {
  if (failed_.load(std::memory_order_acquire)) return false;
  // Until the first callback there is no gap to measure, so the stream counts as alive.
  // Afterwards, with the last callback at 10000, it is alive at 12999 and not at 13000.
  if (!called_.load(std::memory_order_acquire)) return true;
  return clock_.nowMs() - lastCallback_.load(std::memory_order_acquire) < kAliveWindowMs;
}

std::string TapStream::note() const {
  double const now = clock_.nowMs();
  if (now - lastSound_.load(std::memory_order_acquire) < kSilenceWindowMs) return {};
  std::vector<std::uint32_t> targets;
  {
    std::lock_guard lock(targetsMutex_);
    // idle gives the explanation for this case, so the two texts do not appear together.
    if (!system_ && noTargets_) return {};
    // Limits the hardware query to about one a second. After a check at 5000, a call at 6000
    // reuses playing_ and a call at 6001 asks again.
    if (!(now - lastPlayCheck_ > kPlayCheckMs)) {
      if (!playing_) return {};
      return captureSilentText(system_, called_.load(std::memory_order_acquire),
                               permissions_.permissionHolderName());
    }
    lastPlayCheck_ = now;
    targets = targets_;
  }
  // Asked without the lock, so a refresh need not wait for the hardware. If one comes in between,
  // it resets lastPlayCheck_ and the next call asks again.
  bool const playing = anyPlaying(targets);
  {
    std::lock_guard lock(targetsMutex_);
    playing_ = playing;
  }
  // Silence is worth reporting only while some process in scope claims to be playing; otherwise
  // nothing is expected to be heard.
  if (!playing) return {};
  return captureSilentText(system_, called_.load(std::memory_order_acquire),
                           permissions_.permissionHolderName());
}

// With targets {4}, a system capture skips object 4 and asks object 9, while an application
// capture asks 4 and skips 9. A failed read counts as not playing.
bool TapStream::anyPlaying(std::vector<std::uint32_t> const& targets) const {
  for (std::uint32_t const id : processObjects(hardware_)) {
    bool const listed = std::binary_search(targets.begin(), targets.end(), id);
    // A system capture considers the processes it does not exclude; an application capture
    // its targets.
    if (listed == system_) continue;
    std::uint32_t running = 0;
    std::uint32_t size = sizeof running;
    if (hardware_.getProperty(id, {platform::kProcessRunningOutput}, &size, &running) == 0 &&
        size == sizeof running && running != 0) {
      return true;
    }
  }
  return false;
}

std::string TapStream::idle() const {
  std::lock_guard lock(targetsMutex_);
  // An empty list is normal for a system capture, where it means that nothing is excluded.
  if (!system_ && noTargets_) {
    return "The application is not running, or has made no sound since it started.";
  }
  return {};
}

}  // namespace tarnel::audio
