// I/O procedures on the PipeWire layer: a procedure is named by its device and its id together;
// stopping, starting or destroying it under another device or an unknown id is refused and
// leaves it in place.
#include <gtest/gtest.h>

#include <functional>

#include "audio/host/platform/linux_audio_hardware.h"
#include "audio/host/platform/tap_description.h"
#include "tests/host_pipewire/support/pipewire_server.h"

namespace tarnel::audio::test {
namespace {

using namespace platform;

Status silent(ObjectId, TimeStamp const*, BufferList const*, TimeStamp const*, BufferList*,
              TimeStamp const*, void*) {
  return 0;
}

TEST(PipeWireIOProc, AProcedureAnswersOnlyToItsOwnDeviceAndId) {
  PipeWireServer server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  PipeWireAudioHardware hw(linuxTimebase());
  ASSERT_TRUE(hw.connected());
  ObjectId devices[2] = {0, 0};
  for (ObjectId& device : devices) {
    AggregateDescription aggregate;
    aggregate.uid = newUuid();
    aggregate.isPrivate = true;
    ASSERT_EQ(hw.createAggregateDevice(aggregate, &device), kStatusOk);
  }
  IOProcId proc = 0;
  ASSERT_EQ(hw.createIOProc(devices[0], &silent, nullptr, &proc), kStatusOk);

  using Call = std::function<Status(ObjectId, IOProcId)>;
  struct Case {
    char const* name;
    Call call;
  };
  Case const cases[] = {
      {"stopDevice", [&](ObjectId d, IOProcId i) { return hw.stopDevice(d, i); }},
      {"startDevice", [&](ObjectId d, IOProcId i) { return hw.startDevice(d, i); }},
      {"destroyIOProc", [&](ObjectId d, IOProcId i) { return hw.destroyIOProc(d, i); }},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.call(devices[1], proc), kStatusBadObject) << c.name << " on the other device";
    EXPECT_EQ(c.call(devices[0], proc + 1), kStatusBadObject) << c.name << " of an unknown id";
  }
  // Still there: its own pair stops and destroys it, once.
  EXPECT_EQ(hw.stopDevice(devices[0], proc), kStatusOk);
  EXPECT_EQ(hw.destroyIOProc(devices[0], proc), kStatusOk);
  EXPECT_EQ(hw.destroyIOProc(devices[0], proc), kStatusBadObject);
  EXPECT_EQ(hw.stopDevice(devices[0], proc), kStatusBadObject);
  for (ObjectId device : devices) EXPECT_EQ(hw.destroyAggregateDevice(device), kStatusOk);
}

}  // namespace
}  // namespace tarnel::audio::test
