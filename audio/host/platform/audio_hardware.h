// Audio devices, their properties, I/O procedures and property notifications: stands in for the
// macOS audio hardware layer. Objects (the system object, devices, streams) carry properties
// named by a four-character selector, a scope and an element; values are plain bytes in the
// layouts below. Implementations: the simulation the tests script (sim_audio_hardware.h) and
// the program's Linux layer (linux_audio_hardware.h).
//
// Threads: property calls, listener registration and I/O procedure calls may come from any
// control thread. Listeners run on the layer's own notification thread(s); I/O procedures on
// the layer's I/O thread of the device. removeListener and destroyIOProc/stop wait for a call in
// flight (from another thread), so after they return the callback is not running and never runs
// again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/host/platform/tap_description.h"

namespace tarnel::audio::platform {

using ObjectId = std::uint32_t;
using IOProcId = std::uint32_t;  // 0: none
// A status: 0 for success, else a four-character code or another OS number.
using Status = std::int32_t;

// A four-character code, first character in the most significant byte.
constexpr std::uint32_t fourCC(char const (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr ObjectId kSystemObject = 1;
constexpr std::uint32_t kMainElement = 0;

constexpr std::uint32_t kScopeGlobal = fourCC("glob");
constexpr std::uint32_t kScopeInput = fourCC("inpt");
constexpr std::uint32_t kScopeOutput = fourCC("outp");

// Selectors, with the value layout each one has.
constexpr std::uint32_t kRunLoop = fourCC("rnlp");              // system: pointer-sized, 8 bytes
constexpr std::uint32_t kDeviceList = fourCC("dev#");           // system: ObjectId[]
constexpr std::uint32_t kDefaultInput = fourCC("dIn ");         // system: ObjectId
constexpr std::uint32_t kDefaultOutput = fourCC("dOut");        // system: ObjectId
constexpr std::uint32_t kDeviceUid = fourCC("uid ");            // device: UTF-8 text, no NUL
constexpr std::uint32_t kObjectName = fourCC("lnam");           // device: UTF-8 text, no NUL
constexpr std::uint32_t kStreamConfiguration = fourCC("slay");  // device, per scope: BufferList
constexpr std::uint32_t kNominalRate = fourCC("nsrt");          // device: double
constexpr std::uint32_t kAvailableRates = fourCC("nsr#");       // device: ValueRange[]
constexpr std::uint32_t kStreams = fourCC("stm#");              // device, per scope: ObjectId[]
constexpr std::uint32_t kVirtualFormat = fourCC("sfmt");        // stream: StreamDescription
constexpr std::uint32_t kBufferSizeRange = fourCC("#fsz");      // device: ValueRange
constexpr std::uint32_t kBufferSize = fourCC("fsiz");           // device: uint32 frames
constexpr std::uint32_t kLatency = fourCC("ltnc");              // device per scope, stream: uint32
constexpr std::uint32_t kSafetyOffset = fourCC("saft");         // device, per scope: uint32
constexpr std::uint32_t kDeviceIsAlive = fourCC("livn");        // device: uint32
// Process objects (one per process that uses audio) and process taps.
constexpr std::uint32_t kProcessObjectList = fourCC("prs#");     // system: ObjectId[]
constexpr std::uint32_t kProcessPid = fourCC("ppid");            // process: int32
constexpr std::uint32_t kProcessBundleId = fourCC("pbid");       // process: UTF-8 text, no NUL
constexpr std::uint32_t kProcessRunningOutput = fourCC("piro");  // process: uint32
constexpr std::uint32_t kTapFormat = fourCC("tfmt");             // tap: StreamDescription
// tap, write only: a TapDescription const* (8 bytes); the layer copies what it points to.
constexpr std::uint32_t kTapDescription = fourCC("tdsc");

// Statuses the layer returns.
constexpr Status kStatusOk = 0;
constexpr Status kStatusUnknownProperty = Status(fourCC("who?"));
constexpr Status kStatusBadObject = Status(fourCC("!obj"));
constexpr Status kStatusBadPropertySize = Status(fourCC("!siz"));
constexpr Status kStatusIllegalOperation = Status(fourCC("nope"));
constexpr Status kStatusPermissions = Status(fourCC("!hog"));
constexpr Status kStatusUnsupported = Status(fourCC("unop"));
constexpr Status kStatusBadDevice = Status(fourCC("!dev"));
constexpr Status kStatusUnspecified = Status(fourCC("what"));

constexpr std::uint32_t kFormatLinearPcm = fourCC("lpcm");
constexpr std::uint32_t kFormatFlagFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagNonInterleaved = 1u << 5;

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = kMainElement;
  friend bool operator==(PropertyAddress const&, PropertyAddress const&) = default;
};

struct ValueRange {
  double minimum = 0;
  double maximum = 0;
};

// The 40-byte format of one stream.
struct StreamDescription {
  double sampleRate = 0;
  std::uint32_t formatId = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

// One buffer of an I/O cycle or of a stream configuration (data null in a configuration, and
// null in a cycle for a buffer that carries nothing).
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  void* data = nullptr;
};

// A count followed by that many buffers (a variable-length record: allocate
// bufferListBytes(count) bytes).
struct BufferList {
  std::uint32_t count = 0;
  AudioBuffer buffers[1];
};

constexpr std::uint32_t bufferListBytes(std::uint32_t count) {
  return std::uint32_t(offsetof(BufferList, buffers) + sizeof(AudioBuffer) * (count ? count : 1));
}

constexpr std::uint32_t kTimeSampleValid = 1u << 0;
constexpr std::uint32_t kTimeHostValid = 1u << 1;

struct TimeStamp {
  double sampleTime = 0;
  std::uint64_t hostTime = 0;  // host ticks (Timebase::now)
  std::uint32_t flags = 0;
};

// Called with the changed addresses of one object that match the registration.
using PropertyListener = Status (*)(ObjectId object, std::uint32_t count,
                                    PropertyAddress const* addresses, void* client);

// One I/O cycle of a device: input holds what the device captured (may be null for a device
// without inputs), output is to be filled in place (may be null).
using IOProc = Status (*)(ObjectId device, TimeStamp const* now, BufferList const* input,
                          TimeStamp const* inputTime, BufferList* output,
                          TimeStamp const* outputTime, void* client);

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Bytes of the property's value.
  virtual Status propertySize(ObjectId object, PropertyAddress const& address,
                              std::uint32_t* size) = 0;
  // *size holds the capacity of data on entry and the bytes written on return.
  virtual Status getProperty(ObjectId object, PropertyAddress const& address, std::uint32_t* size,
                             void* data) = 0;
  virtual Status setProperty(ObjectId object, PropertyAddress const& address, std::uint32_t size,
                             void const* data) = 0;

  virtual Status addListener(ObjectId object, PropertyAddress const& address,
                             PropertyListener listener, void* client) = 0;
  // Waits for a call of this registration in flight on another thread.
  virtual Status removeListener(ObjectId object, PropertyAddress const& address,
                                PropertyListener listener, void* client) = 0;

  virtual Status createIOProc(ObjectId device, IOProc proc, void* client, IOProcId* id) = 0;
  // Waits for a cycle in flight; the procedure is not called again.
  virtual Status destroyIOProc(ObjectId device, IOProcId id) = 0;
  virtual Status startDevice(ObjectId device, IOProcId id) = 0;
  // Waits for a cycle in flight.
  virtual Status stopDevice(ObjectId device, IOProcId id) = 0;

  // A process tap as described; *tap is its object id.
  virtual Status createProcessTap(TapDescription const& description, ObjectId* tap) = 0;
  virtual Status destroyProcessTap(ObjectId tap) = 0;
  // A private aggregate device of the described taps; *device is its object id. It is a device
  // for the I/O procedure calls and properties above.
  virtual Status createAggregateDevice(AggregateDescription const& description,
                                       ObjectId* device) = 0;
  virtual Status destroyAggregateDevice(ObjectId device) = 0;
};

}  // namespace tarnel::audio::platform
