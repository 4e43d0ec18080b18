// A scripted audio hardware layer for the tests: stands in for the macOS audio hardware layer
// (and for the PipeWire layer of the program). Devices are added, changed and removed by the
// test; any property read or write and any call can be made to fail with a chosen OS status;
// notifications are sent by the test from any thread; I/O cycles are run by the test on its own
// thread (runCycle) or by a cycle thread paced on the timebase (startClockedCycles).
//
// Threads: every operation may be called from any thread. Listeners run on the thread that
// calls notify (or the one that changed a device), outside the layer's locks; I/O procedures on
// the thread that runs the cycle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/host/platform/audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::platform {

class SimAudioHardware final : public AudioHardware {
 public:
  struct StreamSpec {
    StreamDescription format;   // 'sfmt'
    std::uint32_t latency = 0;  // 'ltnc' of the stream
  };

  // One direction of a device.
  struct Side {
    std::vector<std::uint32_t> buffers;  // channels per buffer of 'slay'; none: no 'slay' data
    std::vector<StreamSpec> streams;     // 'stm#'
    std::uint32_t latency = 0;           // 'ltnc'
    std::uint32_t safetyOffset = 0;      // 'saft'
  };

  struct DeviceSpec {
    std::string uid;
    std::string name;
    Side input;
    Side output;
    std::optional<double> nominalRate = 48000.0;  // none: 'nsrt' is absent
    std::vector<ValueRange> rates;                // 'nsr#'
    std::optional<ValueRange> bufferSizeRange;    // '#fsz'
    std::uint32_t bufferSize = 512;               // 'fsiz'
  };

  // A float stream format of the given channel count (interleaved unless said otherwise).
  static StreamDescription floatFormat(std::uint32_t channels, double rate = 48000.0,
                                       bool interleaved = true);
  // A side of `channels` channels in one interleaved 32-bit float buffer and one stream.
  static Side floatSide(std::uint32_t channels, double rate = 48000.0);

  explicit SimAudioHardware(Timebase& timebase);
  ~SimAudioHardware() override;
  SimAudioHardware(SimAudioHardware const&) = delete;
  SimAudioHardware& operator=(SimAudioHardware const&) = delete;

  // AudioHardware
  Status propertySize(ObjectId object, PropertyAddress const& address,
                      std::uint32_t* size) override;
  Status getProperty(ObjectId object, PropertyAddress const& address, std::uint32_t* size,
                     void* data) override;
  Status setProperty(ObjectId object, PropertyAddress const& address, std::uint32_t size,
                     void const* data) override;
  Status addListener(ObjectId object, PropertyAddress const& address, PropertyListener listener,
                     void* client) override;
  Status removeListener(ObjectId object, PropertyAddress const& address, PropertyListener listener,
                        void* client) override;
  Status createIOProc(ObjectId device, IOProc proc, void* client, IOProcId* id) override;
  Status destroyIOProc(ObjectId device, IOProcId id) override;
  Status startDevice(ObjectId device, IOProcId id) override;
  Status stopDevice(ObjectId device, IOProcId id) override;
  // Process taps and aggregate devices (sim_audio_taps.cpp).
  Status createProcessTap(TapDescription const& description, ObjectId* tap) override;
  Status destroyProcessTap(ObjectId tap) override;
  Status createAggregateDevice(AggregateDescription const& description, ObjectId* device) override;
  Status destroyAggregateDevice(ObjectId device) override;

  // --- Scripting (test side) ---
  // Adds a device at the end of 'dev#' and notifies 'dev#' listeners.
  ObjectId addDevice(DeviceSpec const& spec);
  // Takes the device out of 'dev#', marks it not alive and notifies 'livn' and 'dev#'.
  void removeDevice(ObjectId device);
  // Sets the system default and notifies its listeners.
  void setDefaultInput(ObjectId device);
  void setDefaultOutput(ObjectId device);
  // Changes the nominal rate and notifies 'nsrt'.
  void setNominalRate(ObjectId device, double rate);
  // Replaces a property's raw value (no notification).
  void setRawProperty(ObjectId object, PropertyAddress const& address,
                      std::vector<std::uint8_t> bytes);
  // Removes a property (reads answer unknown property).
  void eraseProperty(ObjectId object, PropertyAddress const& address);
  // The ids of a device's streams in one scope.
  std::vector<ObjectId> streamsOf(ObjectId device, std::uint32_t scope) const;

  // --- Processes and taps (sim_audio_taps.cpp) ---
  // A process that uses audio: a process object with 'ppid', 'pbid' and 'piro'. Its sound is
  // one constant sample value, heard in every channel of the taps that hear the process.
  struct ProcessSpec {
    std::int32_t pid = 0;
    std::optional<std::string> bundleId;  // none: 'pbid' is absent
    bool runningOutput = false;
    float sound = 0.0f;
  };
  // Appends a process object to 'prs#' and notifies 'prs#' listeners.
  ObjectId addProcess(ProcessSpec const& spec);
  // Takes it out of 'prs#' (its object stays, as a vanished process's would) and notifies.
  void removeProcess(ObjectId process);
  // Changes 'piro' and notifies 'piro' listeners of the process.
  void setProcessRunning(ObjectId process, bool running);
  void setProcessSound(ObjectId process, float sound);
  // The 'tfmt' of taps made from now on (a rate of 0: the tap gives none).
  void setTapFormat(StreamDescription format);
  // The aggregate devices made from now on.
  struct AggregateSpec {
    std::optional<double> nominalRate = 48000.0;  // none: 'nsrt' is absent
    std::optional<ValueRange> bufferSizeRange;    // '#fsz'
    std::uint32_t channels = 2;                   // one interleaved input buffer
  };
  void setAggregateSpec(AggregateSpec const& spec);
  // Fills every buffer of an aggregate's input with the mix its taps hear now: each sample is
  // the sum of the sounds of the heard processes. Allocates nothing.
  Status mixTaps(ObjectId aggregate, BufferList* input);
  // One cycle of an aggregate on the calling thread, its input of `frames` frames per buffer
  // mixed by mixTaps (allocates its buffers).
  Status runTapCycle(ObjectId aggregate, std::uint32_t frames, TimeStamp const& inputTime);

  struct TapInfo {
    ObjectId id = 0;
    TapDescription description;  // as made, then as last written to 'tdsc'
    int descriptionWrites = 0;   // successful 'tdsc' writes
  };
  std::vector<TapInfo> taps() const;
  struct AggregateInfo {
    ObjectId id = 0;
    AggregateDescription description;
  };
  std::vector<AggregateInfo> aggregates() const;
  // The present processes a tap hears now, in 'prs#' order.
  std::vector<ObjectId> heardBy(ObjectId tap) const;

  // Failure injection, kept until clearFailures. A property failure set on object 0 applies to
  // every object, and a call failure set on device 0 to every device (the creation calls have
  // no device).
  enum class Op { Size, Get, Set, AddListener };
  void failProperty(ObjectId object, std::uint32_t selector, std::uint32_t scope, Op op,
                    Status status);
  enum class Call {
    CreateIOProc,
    DestroyIOProc,
    Start,
    Stop,
    CreateTap,
    DestroyTap,
    CreateAggregate,
    DestroyAggregate
  };
  void failCall(Call call, ObjectId device, Status status);
  void clearFailure(ObjectId object, std::uint32_t selector, std::uint32_t scope, Op op);
  void clearFailure(Call call, ObjectId device);
  void clearFailures();

  // Calls the matching listeners with the addresses that match them, on this thread.
  void notify(ObjectId object, std::vector<PropertyAddress> const& addresses);

  // One I/O cycle of a device on the calling thread: every started procedure of the device is
  // called. Neither allocates nor frees. kStatusBadDevice for a device that is gone.
  Status runCycle(ObjectId device, BufferList const* input, TimeStamp const* inputTime,
                  BufferList* output, TimeStamp const* outputTime);
  // A cycle thread for one device: every periodTicks of the timebase it fills the input
  // buffers (laid out as the device's 'slay', frames each) with the cycle number and runs a
  // cycle. stopClockedCycles ends and joins it.
  void startClockedCycles(ObjectId device, std::uint32_t frames, std::uint64_t periodTicks);
  void stopClockedCycles();
  std::uint64_t clockedCycles() const { return clockedCycles_.load(std::memory_order_acquire); }

  // --- Inspection ---
  int listenerCount() const;
  int ioProcCount() const;
  int startedCount() const;
  // The teardown calls made so far, in order: "removeListener <selector>", "stop", "destroy".
  std::vector<std::string> teardownLog() const;
  // The last value written with setProperty, if any.
  std::optional<std::vector<std::uint8_t>> written(ObjectId object,
                                                   PropertyAddress const& address) const;

 private:
  using Key = std::tuple<ObjectId, std::uint32_t, std::uint32_t, std::uint32_t>;
  static Key keyOf(ObjectId object, PropertyAddress const& address) {
    return {object, address.selector, address.scope, address.element};
  }
  struct Listener {
    std::uint64_t serial;
    ObjectId object;
    PropertyAddress address;
    PropertyListener proc;
    void* client;
  };
  struct InFlight {
    std::uint64_t serial;
    std::thread::id thread;
  };
  struct Proc {
    IOProcId id;
    ObjectId device;
    IOProc proc;
    void* client;
    bool started;
  };
  // Owned buffers of the clocked cycle thread.
  struct CycleBuffers {
    std::vector<std::uint8_t> inputList;
    std::vector<std::uint8_t> outputList;
    std::vector<std::vector<float>> inputData;
    std::vector<std::vector<float>> outputData;
  };

  struct Tap {
    TapDescription description;
    int writes = 0;
  };
  struct Aggregate {
    AggregateDescription description;
  };

  bool objectExists(ObjectId object) const;  // mutex_ held
  bool isDevice(ObjectId device) const;      // mutex_ held: a present device or an aggregate
  Status writeTapDescription(ObjectId tap, std::uint32_t size, void const* data);  // mutex_ held
  float heardSound(Tap const& tap) const;                                          // mutex_ held
  void putProcessList();                                                           // mutex_ held
  std::optional<Status> injected(ObjectId object, std::uint32_t selector, std::uint32_t scope,
                                 Op op) const;                           // mutex_ held
  std::optional<Status> injectedCall(Call call, ObjectId device) const;  // ioMutex_ held
  void addSide(ObjectId device, std::uint32_t scope, Side const& side);  // mutex_ held
  void putValue(ObjectId object, PropertyAddress const& address, void const* data,
                std::size_t size);  // mutex_ held
  std::vector<ObjectId> readIds(ObjectId object, PropertyAddress const& address) const;
  void buildCycleBuffers(ObjectId device, std::uint32_t frames, CycleBuffers& buffers);

  Timebase& timebase_;

  // Objects and properties.
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>> properties_;
  std::map<Key, std::vector<std::uint8_t>> written_;
  std::map<std::tuple<ObjectId, std::uint32_t, std::uint32_t, Op>, Status> propertyFailures_;
  std::vector<ObjectId> devices_;  // present devices, 'dev#' order
  std::vector<ObjectId> objects_;  // every object ever made (streams too)
  ObjectId nextObject_ = 100;
  std::vector<ObjectId> processes_;               // 'prs#' order
  std::map<ObjectId, float> sounds_;              // every process object's sound
  std::map<ObjectId, Tap> taps_;                  // by tap object
  std::map<ObjectId, Aggregate> aggregatesMade_;  // by device
  StreamDescription tapFormat_ = floatFormat(2);
  AggregateSpec aggregateSpec_;

  // Listeners; calls run outside the lock and are tracked so that removal can wait.
  mutable std::mutex listenerMutex_;
  std::condition_variable listenerDone_;
  std::vector<Listener> listeners_;
  std::vector<InFlight> inFlight_;
  std::uint64_t nextListener_ = 1;

  // I/O procedures; a cycle holds ioMutex_ while it calls them, so stop and destroy wait for it.
  mutable std::mutex ioMutex_;
  std::vector<Proc> procs_;
  std::map<std::pair<Call, ObjectId>, Status> callFailures_;
  IOProcId nextProc_ = 1;

  mutable std::mutex logMutex_;
  std::vector<std::string> teardownLog_;
  void log(std::string entry);

  // Clocked cycle thread.
  std::thread cycleThread_;
  std::atomic<bool> stopCycles_{false};
  std::atomic<bool> cyclesEnded_{true};
  std::atomic<std::uint64_t> clockedCycles_{0};
};

}  // namespace tarnel::audio::platform
