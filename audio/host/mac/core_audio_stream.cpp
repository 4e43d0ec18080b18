/*
 * Builds a stream for one device direction, moves audio in the I/O cycle and takes the stream down
 * again. open() reads the device's rate, channels, format and latency, sizes the scratch buffer,
 * then registers the I/O procedure and starts it last, since cycles may begin at once. The cycle
 * code uses the values fixed before the start and changes none of them. Notifications touch only
 * the separate flag, which goes from alive to dead and never back; a dead stream has to be
 * replaced by a new one. The destructor undoes whatever part of the setup was reached.
 */
#include "audio/host/mac/core_audio_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/host/mac/core_audio_devices.h"
#include "audio/host/mac/interleave.h"

namespace tarnel::audio {

using platform::AudioBuffer;
using platform::BufferList;
using platform::ObjectId;
using platform::PropertyAddress;
using platform::Status;
using platform::TimeStamp;

namespace {

// The lower limit, in frames, of the largest cycle the stream accepts. It leaves room for cycles
// longer than the granted buffer size.
constexpr std::int32_t kMinCapacity = 4096;
constexpr std::int32_t kMinBufferFrames = 16;

// The selectors of the three device listeners, with the scope each is in (0: the stream's).
struct DeviceListen {
  std::uint32_t selector;
  bool directional;
};
// The order matters: the stream stores only how many entries were registered, and the destructor
// removes that many from the front.
constexpr DeviceListen kDeviceListens[] = {
    {platform::kDeviceIsAlive, false},
    {platform::kNominalRate, false},
    {platform::kStreamConfiguration, true},
};

// A failed read gives 0, so in the latency sums an unknown part simply adds nothing.
std::uint32_t readUInt32(platform::AudioHardware& hardware, ObjectId object,
                         PropertyAddress const& address) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (hardware.getProperty(object, address, &size, &value) != 0) return 0;
  return value;
}

OpenResult failure(std::int32_t code, std::string message) {
  OpenResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

}  // namespace

CoreAudioStream::CoreAudioStream(SystemClock& clock, platform::AudioHardware& hardware,
                                 ObjectId device, bool input, InputSink* sink, OutputSource* source)
    : clock_(clock),
      hardware_(hardware),
      device_(device),
      input_(input),
      sink_(sink),
      source_(source),
      scope_(input ? platform::kScopeInput : platform::kScopeOutput),
      flag_(std::make_unique<DeadFlag>()) {
  // Filled before a listener is registered, because the callbacks get the flag and not the stream
  // as their client data.
  flag_->device = device;
  flag_->hardware = &hardware;
}

// Also runs when open() gives up halfway. The members defaultListening_, started_, ioProc_ and
// deviceListeners_ record what was reached, so only those steps are undone.
CoreAudioStream::~CoreAudioStream() {
  // Every removal below waits for a call in flight, so the flag and scratch are freed only
  // when no listener and no I/O cycle can touch them.
  bool listenersGone = true;
  if (defaultListening_) {
    PropertyAddress const address{input_ ? platform::kDefaultInput : platform::kDefaultOutput};
    listenersGone &= hardware_.removeListener(platform::kSystemObject, address, &onDefaultProperty,
                                              flag_.get()) == 0;
  }
  // The device is stopped before its procedure is destroyed. When the start failed, ioProc_ is set
  // but started_ is not, and only the second step runs.
  if (started_) hardware_.stopDevice(device_, ioProc_);
  if (ioProc_ != 0) hardware_.destroyIOProc(device_, ioProc_);
  for (int i = 0; i < deviceListeners_; ++i) {
    DeviceListen const& l = kDeviceListens[i];
    PropertyAddress const address{l.selector, l.directional ? scope_ : platform::kScopeGlobal};
    listenersGone &=
        hardware_.removeListener(device_, address, &onDeviceProperty, flag_.get()) == 0;
  }
  flag_->dead.exchange(true, std::memory_order_acq_rel);
  // A registration the layer would not remove may still be called: leave its flag allocated.
  if (!listenersGone) flag_.release();
}

void CoreAudioStream::addDeviceListeners() {
  for (DeviceListen const& l : kDeviceListens) {
    PropertyAddress const address{l.selector, l.directional ? scope_ : platform::kScopeGlobal};
    // Stopping at the first refusal keeps the registered entries an unbroken run from the start of
    // the array, which is what the count can describe. The stream still opens with the listeners
    // it got.
    if (hardware_.addListener(device_, address, &onDeviceProperty, flag_.get()) != 0) break;
    ++deviceListeners_;
  }
}

// Reads the present default instead of trusting the notification: a default that has already moved
// back to this device leaves the stream alive. A failed read changes nothing.
Status CoreAudioStream::onDefaultProperty(ObjectId, std::uint32_t count,
                                          PropertyAddress const* addresses, void* client) {
  auto* flag = static_cast<DeadFlag*>(client);
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjectId current = 0;
    std::uint32_t size = sizeof current;
    if (flag->hardware->getProperty(platform::kSystemObject, {addresses[i].selector}, &size,
                                    &current) == 0 &&
        current != flag->device) {
      flag->dead.exchange(true, std::memory_order_acq_rel);
    }
  }
  return 0;
}

// A changed rate or stream layout ends the stream without a further read, since its format was
// fixed at opening. Only the alive property is read back, and here, unlike for the default device,
// a failed read counts as gone.
Status CoreAudioStream::onDeviceProperty(ObjectId object, std::uint32_t count,
                                         PropertyAddress const* addresses, void* client) {
  auto* flag = static_cast<DeadFlag*>(client);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (addresses[i].selector != platform::kDeviceIsAlive) {
      flag->dead.exchange(true, std::memory_order_acq_rel);
      continue;
    }
    std::uint32_t aliveValue = 0;
    std::uint32_t size = sizeof aliveValue;
    if (flag->hardware->getProperty(object, {platform::kDeviceIsAlive}, &size, &aliveValue) != 0 ||
        aliveValue == 0) {
      flag->dead.exchange(true, std::memory_order_acq_rel);
    }
  }
  return 0;
}

Status CoreAudioStream::ioProc(ObjectId, TimeStamp const*, BufferList const* input,
                               TimeStamp const* inputTime, BufferList* output,
                               TimeStamp const* outputTime, void* client) {
  auto* self = static_cast<CoreAudioStream*>(client);
  if (self->input_) {
    self->onInputCycle(input, inputTime);
  } else {
    self->onOutputCycle(output, outputTime);
  }
  return 0;
}

// Without a valid host time in the stamp, the present clock reading stands in, so the sink and the
// source still get a usable time.
double CoreAudioStream::blockTime(TimeStamp const* time) const noexcept {
  bool const valid = time != nullptr && (time->flags & platform::kTimeHostValid) != 0;
  return clock_.fromHostTime(valid ? time->hostTime : clock_.hostTicks());
}

void CoreAudioStream::onInputCycle(BufferList const* list, TimeStamp const* time) noexcept {
  if (list == nullptr || list->count == 0 || list->buffers[0].channels == 0) return;
  AudioBuffer const& first = list->buffers[0];
  std::uint32_t const frames = cycleFrames(first);
  // Scratch holds capacity_ frames, so a longer cycle would write past its end. Such an input
  // cycle is dropped whole.
  if (frames < 1 || frames > std::uint32_t(capacity_)) return;
  // The audio entered the device before the block was stamped, so the latency is taken off. With a
  // shift of 1.5 ms, a block stamped 1000.0 is delivered as 998.5. Output adds the shift instead,
  // since it is heard later.
  double const t = blockTime(time) - ioShiftMs_;
  int const channels = format_.channels;
  // One buffer with exactly the stream's channels is already interleaved and goes to the sink in
  // place, without a copy. The pointer is the device's memory, so it is good only during the call.
  if (list->count == 1 && first.channels == std::uint32_t(channels) && first.data != nullptr) {
    sink_->onInput(static_cast<float const*>(first.data), channels, int(frames), t);
    return;
  }
  interleaveInput(*list, frames, channels, scratch_.data());
  sink_->onInput(scratch_.data(), channels, int(frames), t);
}

void CoreAudioStream::onOutputCycle(BufferList* list, TimeStamp const* time) noexcept {
  if (list == nullptr || list->count == 0 || list->buffers[0].channels == 0) return;
  AudioBuffer& first = list->buffers[0];
  std::uint32_t const frames = cycleFrames(first);
  if (frames < 1) return;
  // A cycle too long for scratch is answered with silence over the full byte size of each buffer,
  // so no old content of the buffers is played. The source is not asked for these frames.
  if (frames > std::uint32_t(capacity_)) {
    for (std::uint32_t b = 0; b < list->count; ++b) {
      if (list->buffers[b].data != nullptr) {
        std::memset(list->buffers[b].data, 0, list->buffers[b].byteSize);
      }
    }
    return;
  }
  double const t = blockTime(time) + ioShiftMs_;
  int const channels = format_.channels;
  if (list->count == 1 && first.channels == std::uint32_t(channels) && first.data != nullptr) {
    source_->onOutput(static_cast<float*>(first.data), channels, int(frames), t);
    return;
  }
  // The source fills scratch with interleaved frames, which the loop below spreads over the
  // device's buffers.
  source_->onOutput(scratch_.data(), channels, int(frames), t);
  // Counts the channels of the buffers already passed, and so is the stream channel at which the
  // present buffer begins. With two mono buffers and 2 channels, frame j takes sample 2j for the
  // first buffer and 2j + 1 for the second.
  std::uint64_t k = 0;
  for (std::uint32_t b = 0; b < list->count; ++b) {
    AudioBuffer& buf = list->buffers[b];
    std::uint32_t const c = buf.channels;
    if (buf.data != nullptr && c > 0) {
      // Only the frames this buffer holds are written.
      std::uint32_t const held = std::min(framesHeld(buf), frames);
      auto* dst = static_cast<float*>(buf.data);
      for (std::uint32_t j = 0; j < held; ++j) {
        for (std::uint32_t l = 0; l < c; ++l) {
          // Device channels beyond the stream's own get silence instead of a sample from the next
          // frame.
          dst[std::size_t(j) * c + l] =
              k + l < std::uint64_t(channels) ? scratch_[std::size_t(j) * channels + k + l] : 0.0f;
        }
      }
    }
    // Advances for a buffer without data too, so the later buffers keep their own channels.
    k += c;
  }
}

// Runs in numbered steps, and each failure returns at once; the unique_ptr then destroys the
// half-built stream and with it what was registered so far. On success the caller owns the stream.
OpenResult CoreAudioDevices::open(std::string const& key, bool input, int frames, InputSink* sink,
                                  OutputSource* source) {
  static std::string const kPrefix = "coreaudio:";
  std::uint32_t const scope = input ? platform::kScopeInput : platform::kScopeOutput;
  std::uint32_t const defaultSelector = input ? platform::kDefaultInput : platform::kDefaultOutput;

  // 1. The device.
  ObjectId device = 0;
  bool followsDefault = false;
  // Each default key is accepted only in its own direction. "default-output" passed for an input
  // matches neither branch, leaves device at 0 and ends as not connected.
  if ((input && key == "default-input") || (!input && key == "default-output")) {
    std::uint32_t size = sizeof device;
    if (hardware_.getProperty(platform::kSystemObject, {defaultSelector}, &size, &device) != 0) {
      device = 0;
    }
    followsDefault = true;
  } else if (key.compare(0, kPrefix.size(), kPrefix) == 0) {
    // Reverses the key made by list(): "coreaudio:ABC" looks for the uid "ABC". Ids are looked up
    // afresh on each opening, and the first device with that uid is taken.
    std::string const uid = key.substr(kPrefix.size());
    for (ObjectId id : arrayProperty(hardware_, platform::kSystemObject, platform::kDeviceList)) {
      if (stringProperty(hardware_, id, platform::kDeviceUid) == uid) {
        device = id;
        break;
      }
    }
  }
  if (device == 0) return failure(OpenCode::notThere, "The device is not connected.");

  // 2. The stream and its flag.
  std::unique_ptr<CoreAudioStream> stream(
      new CoreAudioStream(clock_, hardware_, device, input, sink, source));
  stream->followsDefault_ = followsDefault;
  if (followsDefault) {
    stream->defaultListening_ =
        hardware_.addListener(platform::kSystemObject, {defaultSelector},
                              &CoreAudioStream::onDefaultProperty, stream->flag_.get()) == 0;
  }

  // 3. Sample rate.
  double nominal = 0;
  std::uint32_t size = sizeof nominal;
  // Written as a negated comparison so that a NaN is refused along with zero and negative rates.
  // The upper limit keeps the rounded rate within 32 bits. The latency steps divide by this value.
  if (hardware_.getProperty(device, {platform::kNominalRate}, &size, &nominal) != 0 ||
      !(nominal > 0) || nominal + 0.5 >= 2147483647.0) {
    return failure(OpenCode::notThere, "The device does not say its sample rate.");
  }
  StreamFormat& format = stream->format_;
  format.sampleRate = std::int32_t(nominal + 0.5);

  // 4. Channels.
  format.channels = channelCount(hardware_, device, scope);
  if (format.channels < 1) {
    return failure(OpenCode::notThere,
                   input ? "The device has no inputs." : "The device has no outputs.");
  }

  // 5. Every stream of the direction carries 32-bit float linear PCM.
  std::vector<std::uint32_t> const streams =
      arrayProperty(hardware_, device, platform::kStreams, scope);
  // One unsuitable stream refuses the whole device, because the cycle code treats the buffers'
  // data as float samples without converting.
  for (ObjectId s : streams) {
    platform::StreamDescription d;
    std::uint32_t dsize = sizeof d;
    if (hardware_.getProperty(s, {platform::kVirtualFormat}, &dsize, &d) != 0 || dsize < sizeof d ||
        d.formatId != platform::kFormatLinearPcm ||
        (d.formatFlags & platform::kFormatFlagFloat) == 0 || d.bitsPerChannel != 32) {
      return failure(OpenCode::noFormat, "The device does not offer 32-bit float audio.");
    }
  }

  // 6. Buffer size.
  std::uint32_t wanted = std::uint32_t(std::max(frames, kMinBufferFrames));
  platform::ValueRange range;
  size = sizeof range;
  if (hardware_.getProperty(device, {platform::kBufferSizeRange}, &size, &range) == 0) {
    // Bounds outside the 32-bit range are held at its ends.
    auto bound = [](double v) {
      return v > 0 ? (v < 4294967295.0 ? std::uint32_t(v) : 4294967295u) : 0u;
    };
    wanted = std::min(std::max(wanted, bound(range.minimum)), bound(range.maximum));
  }
  // The status is not looked at, because the read that follows tells which size is in force. Only
  // when that read fails is the wanted size assumed.
  hardware_.setProperty(device, {platform::kBufferSize}, sizeof wanted, &wanted);
  std::uint32_t granted = 0;
  size = sizeof granted;
  if (hardware_.getProperty(device, {platform::kBufferSize}, &size, &granted) != 0) {
    granted = wanted;
  }
  // The cap leaves room for the multiplication by 4 in the capacity step, which would otherwise
  // overflow 32 bits.
  format.bufferFrames = std::int32_t(std::min<std::uint32_t>(granted, INT32_MAX / 8));

  // 7. Latency.
  std::uint32_t const deviceLatency = readUInt32(hardware_, device, {platform::kLatency, scope});
  std::uint32_t const safety = readUInt32(hardware_, device, {platform::kSafetyOffset, scope});
  std::uint32_t const streamLatency =
      streams.empty() ? 0 : readUInt32(hardware_, streams[0], {platform::kLatency});
  // The reported latency includes the safety offset, while the time shift leaves it out. At 48000
  // Hz with 48 device, 24 stream and 96 safety frames, the latency is 168 frames or 3.5 ms and the
  // shift is 72 frames or 1.5 ms.
  format.latencyMs = double(deviceLatency + streamLatency + safety) * 1000.0 / nominal;
  stream->ioShiftMs_ = double(deviceLatency + streamLatency) * 1000.0 / nominal;

  // 8. Capacity and scratch.
  stream->capacity_ = std::max(4 * format.bufferFrames, kMinCapacity);
  stream->scratch_.assign(std::size_t(format.channels) * std::size_t(stream->capacity_), 0.0f);

  // 9. Listeners that mark the stream dead.
  stream->addDeviceListeners();

  // 10. The I/O procedure.
  platform::IOProcId id = 0;
  // The procedure receives the bare stream pointer. Moving the unique_ptr into the result later
  // does not move the object, so the pointer stays good until the destructor removes the
  // procedure.
  Status status = hardware_.createIOProc(device, &CoreAudioStream::ioProc, stream.get(), &id);
  if (status != 0 || id == 0) {
    return failure(OpenCode::refused,
                   "The device refused a stream (" + std::to_string(status) + ").");
  }
  // Stored before the start is tried, so that a refused start still has its procedure destroyed.
  stream->ioProc_ = id;

  // 11. Start.
  status = hardware_.startDevice(device, id);
  if (status == platform::kStatusIllegalOperation || status == platform::kStatusPermissions) {
    return failure(OpenCode::held, "Another program holds the device.");
  }
  if (status != 0) {
    return failure(OpenCode::refused, "The device did not start (" + std::to_string(status) + ").");
  }
  stream->started_ = true;
  OpenResult result;
  result.stream = std::move(stream);
  return result;
}

}  // namespace tarnel::audio
