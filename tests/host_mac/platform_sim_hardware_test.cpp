// The simulated hardware layer itself: property reads by selector and scope, failure injection,
// the buffer-size clamp, listener matching and removal from inside a listener.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/host/platform/sim_audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::platform {
namespace {

class SimHardwareTest : public ::testing::Test {
 protected:
  ManualTimebase timebase{1, 1};
  SimAudioHardware hw{timebase};
};

TEST_F(SimHardwareTest, PropertiesAnswerBySelectorAndScope) {
  SimAudioHardware::DeviceSpec spec;
  spec.uid = "abc";
  spec.input = SimAudioHardware::floatSide(2);
  ObjectId const dev = hw.addDevice(spec);

  std::uint32_t size = 0;
  ASSERT_EQ(hw.propertySize(dev, {kStreamConfiguration, kScopeInput}, &size), kStatusOk);
  EXPECT_EQ(size, bufferListBytes(1));
  // No output side: the output configuration is absent.
  EXPECT_EQ(hw.propertySize(dev, {kStreamConfiguration, kScopeOutput}, &size),
            kStatusUnknownProperty);
  EXPECT_EQ(hw.propertySize(999, {kDeviceUid}, &size), kStatusBadObject);

  double rate = 0;
  size = sizeof rate;
  ASSERT_EQ(hw.getProperty(dev, {kNominalRate}, &size, &rate), kStatusOk);
  EXPECT_EQ(rate, 48000.0);
  // A fixed-size value does not fit a smaller buffer.
  float small = 0;
  size = sizeof small;
  EXPECT_EQ(hw.getProperty(dev, {kNominalRate}, &size, &small), kStatusBadPropertySize);
}

TEST_F(SimHardwareTest, InjectedFailuresHoldPerPropertyAndCall) {
  SimAudioHardware::DeviceSpec spec;
  spec.uid = "abc";
  spec.output = SimAudioHardware::floatSide(2);
  ObjectId const dev = hw.addDevice(spec);
  hw.failProperty(dev, kNominalRate, kScopeGlobal, SimAudioHardware::Op::Get, kStatusBadDevice);
  double rate = 0;
  std::uint32_t size = sizeof rate;
  EXPECT_EQ(hw.getProperty(dev, {kNominalRate}, &size, &rate), kStatusBadDevice);
  EXPECT_EQ(hw.propertySize(dev, {kNominalRate}, &size), kStatusOk);  // only the read fails

  hw.failCall(SimAudioHardware::Call::Start, dev, kStatusPermissions);
  auto proc = [](ObjectId, TimeStamp const*, BufferList const*, TimeStamp const*, BufferList*,
                 TimeStamp const*, void*) -> Status { return 0; };
  IOProcId id = 0;
  ASSERT_EQ(hw.createIOProc(dev, proc, nullptr, &id), kStatusOk);
  EXPECT_EQ(hw.startDevice(dev, id), kStatusPermissions);
  hw.clearFailures();
  EXPECT_EQ(hw.startDevice(dev, id), kStatusOk);
  EXPECT_EQ(hw.startedCount(), 1);
  EXPECT_EQ(hw.destroyIOProc(dev, id), kStatusOk);
  EXPECT_EQ(hw.ioProcCount(), 0);
}

TEST_F(SimHardwareTest, BufferSizeIsClampedIntoTheRange) {
  SimAudioHardware::DeviceSpec spec;
  spec.uid = "abc";
  spec.bufferSizeRange = ValueRange{32, 512};
  ObjectId const dev = hw.addDevice(spec);
  struct Case {
    std::uint32_t asked, granted;
  };
  for (Case c : {Case{1024, 512}, Case{16, 32}, Case{256, 256}}) {
    ASSERT_EQ(hw.setProperty(dev, {kBufferSize}, sizeof c.asked, &c.asked), kStatusOk);
    std::uint32_t got = 0, size = sizeof got;
    ASSERT_EQ(hw.getProperty(dev, {kBufferSize}, &size, &got), kStatusOk);
    EXPECT_EQ(got, c.granted) << c.asked;
  }
}

struct Recorder {
  std::vector<std::uint32_t> selectors;
  SimAudioHardware* hw = nullptr;
  bool removeSelf = false;
  static Status listen(ObjectId object, std::uint32_t count, PropertyAddress const* addresses,
                       void* client) {
    auto* self = static_cast<Recorder*>(client);
    for (std::uint32_t i = 0; i < count; ++i) self->selectors.push_back(addresses[i].selector);
    if (self->removeSelf) self->hw->removeListener(object, addresses[0], &listen, client);
    return 0;
  }
};

TEST_F(SimHardwareTest, ListenersGetOnlyTheirAddressesAndMayRemoveThemselves) {
  Recorder rec;
  rec.hw = &hw;
  ASSERT_EQ(hw.addListener(kSystemObject, {kDefaultOutput}, &Recorder::listen, &rec), kStatusOk);
  hw.notify(kSystemObject, {{kDeviceList}, {kDefaultOutput}, {kDefaultInput}});
  EXPECT_EQ(rec.selectors, std::vector<std::uint32_t>{kDefaultOutput});

  // Removing itself on its own notification thread does not wait for its own call.
  rec.removeSelf = true;
  hw.notify(kSystemObject, {{kDefaultOutput}});
  EXPECT_EQ(hw.listenerCount(), 0);
  hw.notify(kSystemObject, {{kDefaultOutput}});
  EXPECT_EQ(rec.selectors.size(), 2u);
}

TEST(ManualTimebaseTest, PastDeadlineReturnsAtOnceAndConstraintIsRecorded) {
  ManualTimebase tb{125, 3, 1000};
  tb.waitUntil(1000);
  tb.waitUntil(5);
  EXPECT_EQ(tb.blockedWaits(), 0u);
  tb.setAcceptConstraint(false);
  EXPECT_FALSE(tb.setTimeConstraint({10, 5, 10, true}));
  EXPECT_EQ(tb.lastConstraint().computation, 5u);
}

TEST(LinuxTimebaseTest, MonotonicAndPastWaitsReturn) {
  LinuxTimebase tb;
  std::uint64_t const a = tb.now();
  tb.waitUntil(a - 1);
  tb.waitUntil(0);
  EXPECT_GE(tb.now(), a);
  EXPECT_GT(tb.wallClockMicros(), 1'600'000'000'000'000);
}

}  // namespace
}  // namespace tarnel::audio::platform
