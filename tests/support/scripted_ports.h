#pragma once
// Scripted DevicePort and CapturePort for tests. Opens succeed or fail per key as the test
// scripted them; every open stream is a ScriptedStream whose control block the test keeps, to
// deliver input or pull output from the test thread or from the stream's own thread, to let the
// stream die, or to set a capture's note and idle texts. Callbacks are made under the stream's
// lock, and destroying the stream takes that lock, so once the destructor returns no callback
// can arrive; a delivery the test attempts after that is refused and counted. Change listeners
// behave as the ports' contract says: called outside the port's lock, and replacing one waits
// for a call in flight. All operations are thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/ports.h"

namespace tarnel::audio::test {

// One change listener slot.
class ListenerSlot {
 public:
  // Replaces the listener, then waits until no call of an earlier one is in flight.
  void set(std::function<void()> listener);
  // Calls the listener (outside the lock); false when none is set.
  bool fire();
  bool isSet() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::function<void()> listener_;
  int inFlight_ = 0;
};

// What the test sees of one opened stream; shared by the stream, the port and the test.
class StreamControl {
 public:
  enum class Kind { input, output, systemCapture, appCapture };

  StreamControl(Kind kind, std::string key, bool exclusive, int frames, StreamFormat format);
  ~StreamControl();

  // What the open asked for and what the stream reports.
  Kind const kind;
  std::string const key;  // device key, "system", or the bundle id of an application capture
  bool const exclusive;
  int const frames;  // the wanted buffer size (0 for captures)
  StreamFormat const format;
  OwnProcesses own;  // captures: the own processes the open was given

  // Test thread. One callback with `format.channels` channels (or the given count); false,
  // and counted as refused, once the stream is destroyed.
  bool deliver(float const* samples, int frames, double timeMs);
  bool deliver(float const* samples, int channels, int frames, double timeMs);
  bool pull(float* samples, int frames, double timeMs);
  bool pull(float* samples, int channels, int frames, double timeMs);

  // Calls back from a thread of the stream's own, one block of `frames` frames after the
  // other (input: the given interleaved block, repeated; output: pulled and kept) with times
  // advancing by periodMs from startMs, until stopOwnThread or destruction. Each pass yields.
  void startOwnThread(std::vector<float> inputBlock, int frames, double startMs, double periodMs);
  void stopOwnThread();
  // The last block the own thread pulled (output streams).
  std::vector<float> lastPulled() const;

  // alive() turns false for good.
  void kill() { alive_.store(false, std::memory_order_release); }
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void setNote(std::string text);
  void setIdle(std::string text);
  std::string note() const;
  std::string idle() const;

  bool destroyed() const;
  std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_acquire); }
  std::uint64_t refusedAfterDestroy() const { return refused_.load(std::memory_order_acquire); }

 private:
  friend class ScriptedStream;
  friend class ScriptedDevices;
  friend class ScriptedCaptures;

  void attach(InputSink* sink, OutputSource* source);
  void destroy();
  bool call(float* samples, int channels, int frames, double timeMs);

  mutable std::mutex mutex_;  // held during every callback and by destroy
  InputSink* sink_ = nullptr;
  OutputSource* source_ = nullptr;
  bool destroyed_ = false;
  std::string note_;
  std::string idle_;
  std::vector<float> pulled_;
  std::atomic<bool> alive_{true};
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<bool> stopThread_{false};
  std::thread thread_;
  std::mutex threadMutex_;  // serialises starting and stopping the own thread
};

// One scripted result of an open.
struct OpenStep {
  std::int32_t code = OpenCode::opened;
  std::string message;  // for a failure
  StreamFormat format;  // for a success; its `exclusive` is granted only to exclusive opens
};

// One open as the port saw it.
struct OpenCall {
  std::string key;
  bool output = false;
  bool exclusive = false;
  int frames = 0;
};

class ScriptedDevices : public DevicePort {
 public:
  ScriptedDevices();
  ~ScriptedDevices() override;

  // Scripting. A key answers its queued steps first, then its standing step; a key with
  // neither fails with code 1 and "The device is not there.".
  void setInput(std::string const& key, OpenStep standing);
  void setOutput(std::string const& key, OpenStep standing);
  void queueInput(std::string const& key, OpenStep step);
  void queueOutput(std::string const& key, OpenStep step);
  void setDevices(std::vector<DeviceInfo> devices);
  void setInputAccess(AccessState state);
  void setHolder(std::string name);

  // list(): its calls, and a gate that holds every list() until released.
  void holdList(bool hold);
  int listCalls() const;
  // Waits until list() has been entered n times (hang guard: false).
  bool awaitListCalls(int n);

  // The change listener: fires it like the platform would (any thread); false when none.
  bool fireChange() { return listener_.fire(); }
  bool hasListener() const { return listener_.isSet(); }

  // What happened.
  std::vector<OpenCall> opens() const;
  std::shared_ptr<StreamControl> lastStream(std::string const& key, bool output) const;
  std::vector<std::shared_ptr<StreamControl>> streams() const;
  int liveStreams() const;  // opened and not destroyed
  int accessRequests() const;

  // DevicePort.
  std::vector<DeviceInfo> list() override;
  void setChangeListener(std::function<void()> listener) override;
  OpenResult openInput(std::string const& key, bool exclusive, int frames,
                       InputSink& sink) override;
  OpenResult openOutput(std::string const& key, bool exclusive, int frames,
                        OutputSource& source) override;
  AccessState inputAccess() override;
  std::string accessHolder() override;
  void requestInputAccess() override;

 private:
  OpenResult open(std::string const& key, bool output, bool exclusive, int frames, InputSink* sink,
                  OutputSource* source);

  mutable std::mutex mutex_;
  std::condition_variable listed_;
  std::condition_variable gate_;
  std::map<std::string, OpenStep> standing_[2];
  std::map<std::string, std::deque<OpenStep>> queued_[2];
  std::vector<DeviceInfo> devices_;
  AccessState access_ = AccessState::granted;
  std::string holder_ = "Tarnel";
  bool hold_ = false;
  int listCalls_ = 0;
  int accessRequests_ = 0;
  std::vector<OpenCall> opens_;
  std::vector<std::shared_ptr<StreamControl>> streams_;
  ListenerSlot listener_;
};

class ScriptedCaptures : public CapturePort {
 public:
  ScriptedCaptures();
  ~ScriptedCaptures() override;

  // Scripting: keys are "system" for openSystem and the bundle id for openApplication; a key
  // with no step fails with code 5 and "The capture could not start.". Formats default to a
  // 48000 Hz stereo stream labelled "system sound" / "application sound" when left empty.
  void set(std::string const& key, OpenStep standing);
  void queue(std::string const& key, OpenStep step);
  void setAvailable(bool available, std::string reason = {});
  void setAccess(AccessState state);
  void setApplications(std::vector<AppInfo> apps);

  bool fireChange() { return listener_.fire(); }
  bool hasListener() const { return listener_.isSet(); }

  std::vector<std::string> openedKeys() const;  // in open order
  std::shared_ptr<StreamControl> lastStream(std::string const& key) const;
  std::vector<std::shared_ptr<StreamControl>> streams() const;
  int liveStreams() const;
  int accessRequests() const;

  // CapturePort.
  bool available(std::string* reason) const override;
  std::vector<AppInfo> applications(OwnProcesses const& own) override;
  void setChangeListener(std::function<void()> listener) override;
  CaptureResult openSystem(OwnProcesses const& own, InputSink& sink) override;
  CaptureResult openApplication(std::string const& bundleId, OwnProcesses const& own,
                                InputSink& sink) override;
  AccessState access() override;
  void requestAccess() override;

 private:
  CaptureResult open(std::string const& key, bool system, OwnProcesses const& own, InputSink& sink);

  mutable std::mutex mutex_;
  std::map<std::string, OpenStep> standing_;
  std::map<std::string, std::deque<OpenStep>> queued_;
  bool available_ = true;
  std::string reason_;
  AccessState access_ = AccessState::granted;
  std::vector<AppInfo> apps_;
  int accessRequests_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<StreamControl>> streams_;
  ListenerSlot listener_;
};

// A stereo device format: 48000 Hz, the given buffer size and latency.
StreamFormat deviceFormat(int channels = 2, int bufferFrames = 256, double latencyMs = 0.0,
                          int sampleRate = 48000);

}  // namespace tarnel::audio::test
