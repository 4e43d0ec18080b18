#pragma once
// The Host runs the engine against the platform: it owns the Engine and its block thread, the
// open device inputs, process captures and output devices, the stream sources and taps, the
// device list with its background scan, the permission states and the pending problems. Every
// operation runs on the server thread; the block thread (started by startThread, stopped by
// stop and rebuildEngine) reaches the engine through Engine::process and the outputs through
// `outTable`, and each device I/O thread reaches only its own DeviceIn or DeviceOut. There are
// no locks: the fields that cross threads are atomics or go through a Handover.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/problem.h"
#include "audio/engine/engine.h"
#include "audio/engine/media/decoder.h"
#include "audio/engine/media/media_fetch.h"
#include "audio/engine/media/media_player.h"
#include "audio/host/handover.h"
#include "audio/host/ports.h"
#include "audio/host/stream_tap.h"

namespace tarnel::audio {

class SyncBuffer;

// The state of one document source as the Host sees it.
enum class SourceState : std::int32_t {
  idle = 0,         // not opened
  starting = 1,     // opened, no I/O callback seen yet
  live = 2,         // delivering audio
  no_device = 3,    // no device or application chosen, or the device is missing
  no_signal = 4,    // waiting for audio that does not arrive
  denied = 5,       // the operating system refused access
  busy = 6,         // the device is busy
  off = 7,          // disabled in the document
  unavailable = 8,  // cannot be used for another reason
};

// The state of one output.
enum class OutputState : std::int32_t {
  idle = 0,       // not open, no callback yet, or a stream output nobody taps
  live = 1,       // playing out
  no_device = 2,  // no device chosen, or the device is missing
  busy = 3,       // the device is busy
  off = 4,        // disabled in the document
};

// Wire names; a value outside the enumeration is written "idle".
std::string_view wireName(SourceState state);
std::string_view wireName(OutputState state);

// The status text of an open stream: label, detail, buffer size and time, latency, joined by
// " · ".
std::string describeStream(StreamFormat const& format);

struct HostCounters {
  std::uint64_t blocks = 0;
  std::uint64_t lateBlocks = 0;       // woke more than one block period after the deadline
  std::uint64_t skips = 0;            // more than 100 ms late; the schedule re-anchored
  std::uint64_t outputUnderruns = 0;  // including outputs already closed
  std::uint64_t inputUnderruns = 0;   // over the input buffers that exist now
  std::uint64_t latePackets = 0;      // input buffers now, plus late writes of closed outputs
};

// One loudness meter's published readings.
struct LoudnessReading {
  float momentary = 0.0f;   // LUFS
  float shortTerm = 0.0f;   // LUFS
  float integrated = 0.0f;  // LUFS
  float truePeak = 0.0f;    // dBTP
};

struct HostStatus {
  struct Source {
    SourceState state = SourceState::idle;
    std::int32_t channels = 0;
    std::string detail;
  };
  struct Output {
    OutputState state = OutputState::idle;
    double latencyMs = 0.0;
    std::string detail;
  };

  std::uint64_t rev = 0;
  std::map<std::string, MediaPlayer::Status> players;
  double dspLoad = 0.0;
  std::uint64_t xruns = 0;
  std::uint64_t latePackets = 0;
  std::int32_t sampleRate = 0;
  std::int32_t blockFrames = 0;
  std::map<std::string, Source> sources;
  std::map<std::string, Output> outputs;
  std::map<std::string, LoudnessReading> loudness;
  std::string holder;
  AccessState microphone = AccessState::unknown;
  AccessState systemAudio = AccessState::unknown;
};

class Host {
 public:
  // An engine output as plans name it: its kind (SinkInfo::device, stream, monitor or cue) and
  // its id. Outputs and taps find their plan sink by both, so that a stream output and a device
  // output with one id, or a device output named "monitor", never take each other's audio.
  struct SinkKey {
    std::int32_t kind = 0;
    std::string name;
    bool operator==(SinkKey const&) const = default;
  };

  // An open (or wanted) device input or process capture, feeding every source that takes it
  // through a fan-out table. onInput runs on the stream's I/O thread; the rest is server-side.
  struct DeviceIn : InputSink {
    // The table the I/O thread reads: one buffer per source, in the order of `sources`.
    struct Fanout {
      std::vector<SyncBuffer*> buffers;
      std::vector<std::shared_ptr<SyncBuffer>> keep;  // keeps each buffer alive
      int channels = 0;                               // 0 in the empty table
    };

    explicit DeviceIn(std::string deviceKey) : key(std::move(deviceKey)) {}
    ~DeviceIn() override = default;
    DeviceIn(DeviceIn const&) = delete;
    DeviceIn& operator=(DeviceIn const&) = delete;

    // I/O thread: writes the block into every buffer of the current fan-out table.
    void onInput(float const* samples, int channels, int frames, double timeMs) noexcept override;

    std::string key;  // device key, or "system" / "app:" + bundle id
    std::set<std::string> sources;
    // Declared before `stream`, so the stream stops before its tables are freed.
    std::unique_ptr<Handover<Fanout>> fanout;
    std::unique_ptr<DeviceStream> stream;
    StreamFormat format;
    SourceState state = SourceState::starting;
    std::string detail;
    double retryAtMs = 0.0;
    std::atomic<std::uint64_t> callbacks{0};
    bool exclusive = false;
    std::string note;
    ProblemCode noteCode = ProblemCode::busy;
    CaptureStream* capture = nullptr;  // `stream` seen as a capture; captures only
    std::string captureNote;
    std::uint32_t sequence = 0;  // I/O thread while open
    bool resync = true;          // I/O thread while open
    // The problem code of the last failed open; a capture that waits for its retry reports it
    // again with this code.
    ProblemCode failCode = ProblemCode::no_device;
  };

  // The block thread's state for one output device, shared between its record and the tables.
  struct OutState {
    std::uint32_t sequence = 0;
    bool resync = true;
    std::vector<float> block;  // channels x block frames, interleaved
  };

  // The table the block thread reads.
  struct OutTable {
    struct Entry {
      SyncBuffer* buffer = nullptr;  // null for a tap entry
      OutState* state = nullptr;     // null for a tap entry
      int channels = 0;              // 0 for a tap entry
      std::vector<SinkKey> sinks;
      StreamTap* tap = nullptr;  // null for a device entry
    };
    std::vector<Entry> entries;  // output devices in key order, then taps in name order
    std::vector<std::shared_ptr<void const>> keep;
  };

  // An open (or wanted) output device. onOutput runs on the stream's I/O thread.
  struct DeviceOut : OutputSource {
    explicit DeviceOut(std::string deviceKey) : key(std::move(deviceKey)) {}
    ~DeviceOut() override = default;
    DeviceOut(DeviceOut const&) = delete;
    DeviceOut& operator=(DeviceOut const&) = delete;

    // I/O thread: reads the device's buffer into the output area, or writes silence.
    void onOutput(float* samples, int channels, int frames, double timeMs) noexcept override;

    std::string key;
    std::vector<SinkKey> names;  // engine outputs that play here
    std::unique_ptr<DeviceStream> stream;
    StreamFormat format;
    std::shared_ptr<SyncBuffer> buffer;
    std::shared_ptr<OutState> outState;
    std::atomic<SyncBuffer*> liveBuffer{nullptr};  // set last when opening, cleared first
    std::vector<float> scratch;                    // planar, maxFrames x channels
    std::vector<float*> channelPtrs;
    int maxFrames = 0;
    int channels = 0;
    OutputState state = OutputState::idle;
    std::string detail;
    double retryAtMs = 0.0;
    double latencyMs = 0.0;
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> mismatches{0};
    bool exclusive = false;
    std::string note;
    ProblemCode noteCode = ProblemCode::busy;
  };

  // Builds the record and registers the change listeners; starts nothing.
  Host(DevicePort& devicePort, ClockPort& clock, DecoderPort* decoders, MediaFetchPort* fetch,
       CapturePort* capturePort);
  // Stops, removes the listeners (waiting for a call in flight), frees everything.
  ~Host();
  Host(Host const&) = delete;
  Host& operator=(Host const&) = delete;

  // Applies a parsed document: rebuilds the engine when its settings changed, then brings the
  // devices, captures and outputs in line. Never fails; problems go into the outcome.
  ApplyOutcome apply(std::shared_ptr<ParseResult const> result);
  void reconcileDevices(std::vector<Problem>& problems);

  // Periodic upkeep, once per server loop pass.
  void tick();
  // Starts the scan thread; not while scanRunning.
  void startDeviceScan();

  // Records a problem: into `out` when given, else queued once until its key is cleared.
  void report(std::string const& path, ProblemCode code, std::string message,
              std::vector<Problem>* out = nullptr);
  // The queued problems, then the media worker's; both lists are left empty.
  std::vector<Problem> takeProblems();
  // Removes from `reported` every key that begins with prefix.
  void forgetReported(std::string_view prefix);

  // Refreshes the permission fields, at most once per 1000 ms.
  void readPermissions(double nowMs);
  // "microphone" or "systemAudio"; false for anything else.
  bool requestAccess(std::string const& what);

  void openInput(DeviceIn& input, std::vector<Problem>* problems);
  void attachInputFeeds(DeviceIn& input);
  void openCapture(DeviceIn& capture, std::vector<Problem>* problems);
  void openOutput(DeviceOut& output, std::vector<Problem>* problems);
  void closeOutput(DeviceOut& output);
  void rebuildOutTable();

  // The tap of an engine output, made on first use.
  std::shared_ptr<StreamTap> tap(std::string const& name);
  // The feed of the document source that takes the stream; empty with a sentence in error.
  std::shared_ptr<SyncBuffer> openStreamSource(std::string const& stream, int channels,
                                               double sampleRate, std::string& error);

  HostCounters counters() const;
  HostStatus status() const;

  // Replaces the engine by one built for these settings; closes every stream.
  void rebuildEngine(EngineSettings const& newSettings);
  // Starts the block thread when enabled and not running.
  void startThread();
  // Fades out, stops the block thread and the scan thread, closes every device.
  void stop();
  // Closes an input or capture: its capture pointer, then its stream, then its fan-out.
  static void closeInput(DeviceIn& input);

  DevicePort& devicePort;
  CapturePort* capturePort;
  ClockPort& clock;
  DecoderPort* decoders;
  MediaFetchPort* fetch;
  EngineSettings settings;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<ParseResult const> document;
  std::map<std::string, std::unique_ptr<DeviceIn>> inputs;
  std::map<std::string, std::unique_ptr<DeviceOut>> outputs;
  std::map<std::string, std::unique_ptr<DeviceIn>> captures;
  OwnProcesses ownProcesses;
  std::string permissionHolder;
  AccessState microphoneState = AccessState::unknown;
  AccessState systemAudioState = AccessState::unknown;
  double permissionsReadAt = -1e15;
  std::map<std::string, std::shared_ptr<StreamTap>> taps;
  std::map<std::string, std::shared_ptr<SyncBuffer>> streamSources;
  std::unique_ptr<Handover<OutTable>> outTable;
  std::vector<DeviceInfo> deviceList;
  bool devicesKnown = false;
  std::atomic<bool> devicesChanged{false};
  bool devicesUpdated = false;
  bool scanInBackground = false;
  std::thread scanThread;
  std::atomic<bool> scanDone{false};
  std::optional<std::vector<DeviceInfo>> scanResult;
  bool scanRunning = false;
  bool rescanWanted = false;
  std::uint64_t deviceListSerial = 0;
  std::vector<Problem> problems;
  std::uint64_t engineGeneration = 0;
  std::uint64_t closedOutputUnderruns = 0;
  std::uint64_t closedLatePackets = 0;
  std::set<std::string> reported;
  std::thread blockThread;
  bool threadEnabled = false;
  alignas(64) std::atomic<bool> running{false};
  std::atomic<float> fadeTarget{1.0f};
  float gain = 1.0f;
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> lateBlocks{0};
  std::atomic<std::uint64_t> skips{0};
  std::atomic<double> loadPeak{0.0};
  alignas(64) double lastLoadPeak = 0.0;
  double loadRolledAt = 0.0;
  mutable std::uint64_t xrunsReported = 0;
  // Every input, capture and stream-source buffer handed to a writer. Once the Host holds the
  // last reference, the buffer's underruns move into closedInputUnderruns, so that `xruns`
  // keeps them after the buffer is gone.
  mutable std::vector<std::shared_ptr<SyncBuffer>> inputBuffers;
  mutable std::uint64_t closedInputUnderruns = 0;

 private:
  // The block thread's body.
  void runBlocks();
  // Stops the block thread at once (no fade) and joins it.
  void joinBlockThread();
  // Closes and forgets every input, capture and output.
  void closeDevices();
};

}  // namespace tarnel::audio
