// The device list: rates, skip rules, default flags, keys, and the change listener.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "tests/host_mac/mac_test_support.h"

namespace tarnel::audio {
namespace {

using platform::kScopeGlobal;
using platform::ValueRange;
using test::device;
using test::ObjectId;
using test::SimAudioHardware;
using test::SimPort;

// An empty nominal stands for a read that fails. Either that or a nominal of 0 leaves the default
// rate at 0 and adds nothing to the list.
struct RateCase {
  char const* what;
  std::vector<ValueRange> ranges;
  std::optional<double> nominal;
  std::vector<std::int32_t> rates;
  std::int32_t defaultRate;
};

TEST(DeviceListTest, RateTable) {
  // The ranges only select from a set of standard rates, and the rounded nominal rate is added if
  // it is not there yet. So 8000 to 192000 gives six entries, not a continuum, and 22050 appears
  // only as a nominal rate. A standard rate may miss a range by up to half a hertz: 44099.6 is 0.4
  // away from 44100 and counts, 44099.4 is 0.6 away and does not.
  RateCase const cases[] = {
      {"only a foreign rate: its nominal rate", {{22050, 22050}}, 22050, {22050}, 22050},
      {"continuous range",
       {{8000, 192000}},
       44100,
       {44100, 48000, 88200, 96000, 176400, 192000},
       44100},
      {"within half a hertz", {{44099.6, 44099.6}, {48000.4, 48000.4}}, 0, {44100, 48000}, 0},
      {"beyond half a hertz", {{44099.4, 44099.4}}, 0, {}, 0},
      {"overlapping ranges once",
       {{47000, 49000}, {48000, 96000}},
       48000,
       {48000, 88200, 96000},
       48000},
      {"ranges out of order, sorted",
       {{96000, 96000}, {44100, 44100}},
       32000,
       {32000, 44100, 96000},
       32000},
      {"nominal rounds half up", {}, 44100.49, {44100}, 44100},
      {"nominal 44100.5 rounds to 44101", {{44100, 44100}}, 44100.5, {44100, 44101}, 44101},
      {"failed nominal read adds nothing", {{48000, 48000}}, std::nullopt, {48000}, 0},
  };
  // Each case gets its own simulated hardware, so the list holds exactly the one device under
  // test.
  for (RateCase const& c : cases) {
    SCOPED_TRACE(c.what);
    SimPort sim;
    SimAudioHardware::DeviceSpec spec = device("d", 2, 2);
    spec.rates = c.ranges;
    spec.nominalRate = c.nominal;
    sim.hw.addDevice(spec);
    std::vector<DeviceInfo> list = sim.port->list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sampleRates, c.rates);
    EXPECT_EQ(list[0].defaultSampleRate, c.defaultRate);
  }
}

TEST(DeviceListTest, FailedRateListReadAddsOnlyTheNominalRate) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("d", 2, 0);
  spec.rates = {{8000, 192000}};
  ObjectId const id = sim.hw.addDevice(spec);
  // The range would have allowed all six standard rates. With its read failing, only the helper's
  // nominal rate of 48000 is left, and the device stays in the list.
  sim.hw.failProperty(id, platform::kAvailableRates, kScopeGlobal, SimAudioHardware::Op::Get,
                      platform::kStatusBadDevice);
  EXPECT_EQ(sim.port->list().at(0).sampleRates, std::vector<std::int32_t>{48000});
}

TEST(DeviceListTest, SkipRulesKeysAndDefaults) {
  SimPort sim;
  // Five devices go in and three come out, in the order they were added. One is dropped for having
  // no channels in either direction, the other for its empty uid, from which no key could be made.
  ObjectId const mic = sim.hw.addDevice(device("mic-1", 1, 0));
  ObjectId const aggregate = sim.hw.addDevice(device("aggregate", 0, 0));  // no streams
  ObjectId const nameless = sim.hw.addDevice(device("", 2, 2));            // empty uid
  ObjectId const speakers = sim.hw.addDevice(device("spk", 0, 2));
  ObjectId const both = sim.hw.addDevice(device("both", 2, 6));
  // The default output has no outputs; the default input is the mic.
  sim.hw.setDefaultOutput(mic);
  sim.hw.setDefaultInput(mic);
  (void)aggregate;
  (void)nameless;

  std::vector<DeviceInfo> list = sim.port->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, "coreaudio:mic-1");
  EXPECT_EQ(list[0].name, "Device mic-1");
  EXPECT_EQ(list[0].driver, "coreaudio");
  EXPECT_EQ(list[0].inputs, 1);
  EXPECT_EQ(list[0].outputs, 0);
  EXPECT_TRUE(list[0].isDefaultInput);
  EXPECT_FALSE(list[0].isDefaultOutput);  // default output without output channels
  EXPECT_EQ(list[1].key, "coreaudio:spk");
  EXPECT_EQ(list[2].key, "coreaudio:both");
  EXPECT_EQ(list[2].inputs, 2);
  EXPECT_EQ(list[2].outputs, 6);
  for (DeviceInfo const& d : list) {
    EXPECT_FALSE(d.exclusiveCapable);
    EXPECT_EQ(d.exclusiveChannels, 0);
  }

  // The same port is asked again after the defaults have moved, so the flags have to be read
  // afresh for each list.
  sim.hw.setDefaultOutput(speakers);
  sim.hw.setDefaultInput(both);
  list = sim.port->list();
  EXPECT_FALSE(list[0].isDefaultInput);
  EXPECT_TRUE(list[1].isDefaultOutput);
  EXPECT_TRUE(list[2].isDefaultInput);
  EXPECT_FALSE(list[2].isDefaultOutput);

  // Failed default reads match no device.
  sim.hw.failProperty(platform::kSystemObject, platform::kDefaultInput, kScopeGlobal,
                      SimAudioHardware::Op::Get, platform::kStatusUnspecified);
  // The third device is still the system's default input. Its flag goes off only because the read
  // fails, and the rest of the list is unaffected.
  EXPECT_FALSE(sim.port->list()[2].isDefaultInput);
}

TEST(DeviceListTest, ChannelsAddUpAcrossBuffersAndUnreadablePropertiesReadEmpty) {
  SimPort sim;
  SimAudioHardware::DeviceSpec spec = device("multi", 0, 0);
  // Channels are summed over the buffers, 1 + 1 + 2 = 4. An output buffer with zero channels adds
  // none, but the inputs alone are enough to keep the device listed.
  spec.input.buffers = {1, 1, 2};
  spec.output.buffers = {0};
  ObjectId const id = sim.hw.addDevice(spec);
  // The name is only for display, so failing to read it gives an empty text and keeps the device.
  // The uid and the layout below are treated more strictly.
  sim.hw.failProperty(id, platform::kObjectName, kScopeGlobal, SimAudioHardware::Op::Get,
                      platform::kStatusUnspecified);
  std::vector<DeviceInfo> list = sim.port->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].inputs, 4);
  EXPECT_EQ(list[0].outputs, 0);
  EXPECT_EQ(list[0].name, "");

  // A uid that cannot be read skips the device; so does an unreadable layout.
  sim.hw.failProperty(id, platform::kDeviceUid, kScopeGlobal, SimAudioHardware::Op::Size,
                      platform::kStatusUnspecified);
  EXPECT_TRUE(sim.port->list().empty());
  // Without clearing, the uid failure would keep hiding the device and the layout failure would go
  // untested.
  sim.hw.clearFailures();
  sim.hw.failProperty(id, platform::kStreamConfiguration, platform::kScopeInput,
                      SimAudioHardware::Op::Get, platform::kStatusUnspecified);
  EXPECT_TRUE(sim.port->list().empty());
  // An empty device list gives an empty list.
  sim.hw.clearFailures();
  sim.hw.removeDevice(id);
  EXPECT_TRUE(sim.port->list().empty());
}

TEST(DeviceListTest, TextsStopAtTheirFirstNul) {
  SimPort sim;
  ObjectId const id = sim.hw.addDevice(device("uid", 2, 0));
  // The raw value is five bytes long with the terminator at index 3, so the text has to end there
  // and not at the property's size.
  std::vector<std::uint8_t> name = {'M', 'i', 'c', 0, 'x'};
  sim.hw.setRawProperty(id, {platform::kObjectName}, name);
  EXPECT_EQ(sim.port->list().at(0).name, "Mic");
}

TEST(DeviceListTest, ConstructionAsksForTheLayersOwnThreadAndListensToTheSystem) {
  SimPort sim;
  // Eight zero bytes are a null run loop pointer, which asks Core Audio to deliver its
  // notifications on a thread of its own. Without it they would depend on the application running
  // a loop.
  auto written = sim.hw.written(platform::kSystemObject, {platform::kRunLoop});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(sim.hw.listenerCount(), 3);
  // Destroying the port must take back all three listeners, or the system would later call into an
  // object that is gone.
  sim.port.reset();
  EXPECT_EQ(sim.hw.listenerCount(), 0);
}

TEST(DeviceListTest, ListenerRunsOnEveryChangeAndOutsideTheMutex) {
  SimPort sim;
  int calls = 0;
  sim.port->setChangeListener([&] { ++calls; });
  // Adding a device and moving each default are the three changes the port listens for. The rate
  // change below belongs to the device and not to the system object, so the count stays at 3.
  ObjectId const id = sim.hw.addDevice(device("a", 2, 2));  // 'dev#'
  sim.hw.setDefaultInput(id);                               // 'dIn '
  sim.hw.setDefaultOutput(id);                              // 'dOut'
  sim.hw.setNominalRate(id, 44100);                         // not a system change
  EXPECT_EQ(calls, 3);

  // A listener that replaces itself (taking the port's mutex) would deadlock if it were called
  // under that mutex.
  int replaced = 0;
  // The function is declared before it is assigned so that the lambda can capture it by reference
  // and install itself again.
  std::function<void()> again;
  again = [&] {
    ++replaced;
    sim.port->setChangeListener(again);
  };
  sim.port->setChangeListener(again);
  sim.hw.notify(platform::kSystemObject, {{platform::kDeviceList}});
  // The second notification shows that the replacement made inside the first call took effect.
  sim.hw.notify(platform::kSystemObject, {{platform::kDefaultOutput}});
  EXPECT_EQ(replaced, 2);
  // A listener that clears itself on its own thread does not wait for itself.
  sim.port->setChangeListener([&] {
    ++replaced;
    sim.port->setChangeListener({});
  });
  // The first notification runs the listener, which removes itself; the second finds none. The
  // total therefore rises by one, from 2 to 3. Clearing normally waits for a call in flight, so it
  // has to recognise its own thread or this would never return.
  sim.hw.notify(platform::kSystemObject, {{platform::kDeviceList}});
  sim.hw.notify(platform::kSystemObject, {{platform::kDeviceList}});
  EXPECT_EQ(replaced, 3);
}

TEST(DeviceListTest, LinuxHardwareListsNothing) {
  SystemClock clock;
  // This port gets only a clock and no simulated hardware. It must then behave like a machine
  // without devices: an empty list, and an open that answers with a code and a message.
  CoreAudioDevices port(clock);
  EXPECT_TRUE(port.list().empty());
  struct Sink : InputSink {
    void onInput(float const*, int, int, double) noexcept override {}
  } sink;
  OpenResult r = port.openInput("default-input", false, 256, sink);
  EXPECT_EQ(r.code, OpenCode::notThere);
  EXPECT_EQ(r.message, "The device is not connected.");
}

}  // namespace
}  // namespace tarnel::audio
