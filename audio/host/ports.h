#pragma once
// The platform ports of the engine host: the clock, the audio devices and the capture of this
// computer's sound, with the records they exchange. Streams deliver and take audio through
// `InputSink` and `OutputSource` on their own real-time I/O threads; every other operation runs
// on the host's control thread, except `DevicePort::list` (any thread) and `ClockPort::nowMs`
// (every thread). Implementations are owned by whoever made them and destroyed through the
// interface; the host owns every stream it opened.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/document/desired_state.h"

namespace tarnel::audio {

// The state of one privacy permission.
enum class AccessState : std::int32_t {
  granted = 0,
  denied = 1,
  not_determined = 2,
  unknown = 3,  // no usable answer from the operating system
};

// "granted", "denied", "not_determined", or "unknown" for any other value.
std::string_view wireName(AccessState state);
// A platform answer as an AccessState: 0..2 as they are, anything else unknown.
AccessState accessStateFrom(std::int64_t answer);

// One audio device as `DevicePort::list` gives it; also the JSON shape of the device list.
struct DeviceInfo {
  std::string key;     // the value openInput and openOutput accept
  std::string name;    // for people
  std::string driver;  // the device layer
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::vector<std::int32_t> sampleRates;  // Hz, ascending, no repeats
  std::int32_t defaultSampleRate = 0;     // current nominal rate, 0 when none
  bool isDefaultInput = false;
  bool isDefaultOutput = false;
  bool exclusiveCapable = false;
  std::int32_t exclusiveChannels = 0;

  bool operator==(DeviceInfo const&) const = default;
};

// One capturable application as `CapturePort::applications` gives it.
struct AppInfo {
  std::string key;   // bundle identifier; openApplication accepts it
  std::string name;  // display name, or the bundle identifier
  bool playing = false;
  std::vector<std::int32_t> pids;  // ascending, no repeats

  bool operator==(AppInfo const&) const = default;
};

// What an open stream reports about itself; fixed for the stream's life.
struct StreamFormat {
  std::int32_t sampleRate = 0;    // Hz
  std::int32_t channels = 0;      // per interleaved frame
  std::int32_t bufferFrames = 0;  // frames per I/O cycle
  double latencyMs = 0.0;         // device latency (0 for captures)
  bool exclusive = false;         // the stream holds its device exclusively
  std::string label;              // short status text ("system sound", ...)
  std::string detail;             // further status text

  bool operator==(StreamFormat const&) const = default;
};

// Result codes of the device and capture opens.
struct OpenCode {
  static constexpr std::int32_t opened = 0;
  static constexpr std::int32_t notThere = 1;       // not connected, no rate, no channels
  static constexpr std::int32_t accessRefused = 2;  // treated as denied
  static constexpr std::int32_t held = 3;           // another program holds the device
  static constexpr std::int32_t noFormat = 4;       // no usable sample format
  static constexpr std::int32_t refused = 5;        // the platform refused
};

// One row of the process table.
struct ProcessInfo {
  std::uint32_t objectId = 0;  // the platform's audio object of the process; 0 when none
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;  // 0 when the read fails
  std::string bundleId;        // as the audio layer reports it; may be empty
  bool runningOutput = false;  // the process produces sound output
  std::string appBundleId;     // outermost application bundle holding the executable

  bool operator==(ProcessInfo const&) const = default;
};

// One candidate application before grouping.
struct RunningApp {
  std::int32_t pid = 0;  // main process; 0 when only auxiliary processes were seen
  std::string bundleId;
  std::string name;

  bool operator==(RunningApp const&) const = default;
};

// Receives an input stream's audio. Called on the stream's real-time I/O thread once per
// cycle with `frames` interleaved frames of `channels` samples and the clock time of the first
// frame; the pointer is valid during the call only. Must not block, lock or allocate.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void onInput(float const* samples, int channels, int frames, double timeMs) noexcept = 0;
};

// Fills an output stream's audio. Called on the stream's real-time I/O thread once per cycle;
// must write `frames` interleaved frames of `channels` samples (silence when it has nothing)
// for the clock time at which the first frame is heard. Must not block, lock or allocate.
class OutputSource {
 public:
  virtual ~OutputSource() = default;
  virtual void onOutput(float* samples, int channels, int frames, double timeMs) noexcept = 0;
};

// An open, running stream. Destroying it stops its I/O cycle; after the destructor returns its
// sink or source is never called again. Control thread.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual StreamFormat format() const = 0;
  // False once the stream can no longer deliver; it never comes back to life.
  virtual bool alive() const = 0;
};

// A process capture's stream. Control thread.
class CaptureStream : public DeviceStream {
 public:
  // A sentence when the capture hears nothing although what it captures plays; else empty.
  virtual std::string note() const = 0;
  // A sentence when an application capture has no process to capture; else empty.
  virtual std::string idle() const = 0;
};

struct OpenResult {
  std::unique_ptr<DeviceStream> stream;  // set only when code is 0
  std::int32_t code = OpenCode::opened;
  std::string message;  // an English sentence when code is not 0
};

struct CaptureResult {
  std::unique_ptr<CaptureStream> stream;  // set only when code is 0
  std::int32_t code = OpenCode::opened;
  std::string message;
};

// The millisecond clock: epoch-anchored, monotonic.
class ClockPort {
 public:
  virtual ~ClockPort() = default;
  // Any thread; never blocks or allocates.
  virtual double nowMs() const = 0;
  // Blocks until nowMs reaches timeMs; returns at once when it is not in the future.
  virtual void sleepUntilMs(double timeMs) = 0;
  // Real-time scheduling of the calling thread for that period; true on success.
  virtual bool makeRealtime(double periodMs) = 0;
};

class DevicePort {
 public:
  virtual ~DevicePort() = default;
  // Every usable device; blocking platform queries, any thread.
  virtual std::vector<DeviceInfo> list() = 0;
  // Replaces the single change listener (empty removes it). It runs on a platform thread when
  // the device list or a default device changes. Clearing waits for a call in flight.
  virtual void setChangeListener(std::function<void()> listener) = 0;
  // Opens and starts a stream; the sink or source must outlive it.
  virtual OpenResult openInput(std::string const& key, bool exclusive, int frames,
                               InputSink& sink) = 0;
  virtual OpenResult openOutput(std::string const& key, bool exclusive, int frames,
                                OutputSource& source) = 0;
  // Microphone access as the system reports it now; never prompts.
  virtual AccessState inputAccess() = 0;
  // The application the system holds responsible for this program's permissions.
  virtual std::string accessHolder() = 0;
  // Asks for microphone access when undecided; returns at once.
  virtual void requestInputAccess() = 0;
};

class CapturePort {
 public:
  virtual ~CapturePort() = default;
  // Whether captures work here; when not, the reason goes through the pointer if it is set.
  virtual bool available(std::string* reason) const = 0;
  // Capturable applications without the own processes: playing ones first, then by name.
  virtual std::vector<AppInfo> applications(OwnProcesses const& own) = 0;
  // Replaces the single change listener; it runs on the port's own queue after the process
  // list changed. Clearing waits for a call in flight.
  virtual void setChangeListener(std::function<void()> listener) = 0;
  virtual CaptureResult openSystem(OwnProcesses const& own, InputSink& sink) = 0;
  virtual CaptureResult openApplication(std::string const& bundleId, OwnProcesses const& own,
                                        InputSink& sink) = 0;
  // System-audio recording access as the system reports it now.
  virtual AccessState access() = 0;
  // Asks for system-audio recording access when undecided; returns at once.
  virtual void requestAccess() = 0;
};

}  // namespace tarnel::audio
