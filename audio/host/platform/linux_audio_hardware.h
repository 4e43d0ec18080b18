// The program's audio hardware layer on Linux: stands in for the macOS audio hardware layer
// with PipeWire. Devices are the Audio/Sink, Audio/Source* and Audio/Duplex nodes (uid from
// node.name, name from node.description, channels from audio.position or the node's ports,
// rates and buffer sizes from the graph's settings); the defaults come from the "default"
// metadata. A started I/O procedure is one pw_stream per direction of the device, linked to
// its node and never moved to another one; the procedure runs on the stream's real-time
// process callback. Process objects are the applications' playback streams
// (Stream/Output/Audio) grouped by their client's process; a private aggregate device of taps
// is a filter whose input ports are linked to the streams its taps hear (PipeWire mixes the
// links of a port). Without a PipeWire to connect to the layer has no devices and no
// processes and says so once in its log.
//
// Threads: every operation may be called from any thread. PipeWire's events arrive on the
// layer's loop thread, which only updates the layer's state, relinks taps and queues
// notifications; listeners run on the layer's notification thread, outside every lock of the
// layer; I/O procedures on PipeWire's data thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/host/platform/audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::platform {

class PipeWireAudioHardware final : public AudioHardware {
 public:
  // Receives the layer's log lines (no newline); the default writes them to stderr after the
  // program's "[tarnel-audio] " prefix.
  using LogSink = std::function<void(std::string const& line)>;

  // Connects to the PipeWire of XDG_RUNTIME_DIR and waits (bounded) until the first device
  // list has arrived. The timebase's ticks must count CLOCK_MONOTONIC, as PipeWire's times do.
  explicit PipeWireAudioHardware(Timebase& timebase, LogSink log = {});
  ~PipeWireAudioHardware() override;
  PipeWireAudioHardware(PipeWireAudioHardware const&) = delete;
  PipeWireAudioHardware& operator=(PipeWireAudioHardware const&) = delete;

  // True while the connection to PipeWire stands.
  bool connected() const;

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
  // Taps and aggregates need a running PipeWire; without one they are refused.
  Status createProcessTap(TapDescription const& description, ObjectId* tap) override;
  Status destroyProcessTap(ObjectId tap) override;
  Status createAggregateDevice(AggregateDescription const& description, ObjectId* device) override;
  Status destroyAggregateDevice(ObjectId device) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new Linux hardware layer on the process's Linux timebase (main owns it and passes it to
// the device port).
std::unique_ptr<AudioHardware> makeLinuxAudioHardware();

// The process's Linux hardware layer, made on first use and kept until the process ends.
AudioHardware& linuxAudioHardware();

}  // namespace tarnel::audio::platform
