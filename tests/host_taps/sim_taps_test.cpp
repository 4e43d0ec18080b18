// The simulated layer's process objects, taps and aggregate devices: the process list and its
// notifications, what a tap hears, mixes of several taps, description writes and failures.
#include <gtest/gtest.h>

#include "audio/host/platform/sim_audio_hardware.h"
#include "audio/host/platform/timebase.h"

namespace tarnel::audio::platform {
namespace {

// Drives the simulated audio hardware directly, with no port or stream above it, through the
// object ids that addProcess, createProcessTap and createAggregateDevice give out. The processes
// in the mix test have loudness 1, 2 and 4, so a mixed sample tells which of them were heard and
// how often. Notifications are counted in a plain int passed as the listener's client pointer, so
// that int must stay alive while notifications can come. An aggregate names its taps by uuid, so
// the taps are made first.
struct Counter {
  static Status count(ObjectId, std::uint32_t, PropertyAddress const*, void* client) {
    ++*static_cast<int*>(client);
    return 0;
  }
};

TEST(SimTapsTest, ProcessListAndNotifications) {
  ManualTimebase timebase{1, 1};
  SimAudioHardware hw{timebase};
  int listChanges = 0;
  int runningChanges = 0;
  ASSERT_EQ(hw.addListener(kSystemObject, {kProcessObjectList}, &Counter::count, &listChanges), 0);
  ObjectId const a = hw.addProcess({10, "com.a", false, 1});
  ObjectId const b = hw.addProcess({11, std::nullopt, true, 2});
  ASSERT_EQ(hw.addListener(a, {kProcessRunningOutput}, &Counter::count, &runningChanges), 0);
  hw.setProcessRunning(a, true);
  hw.removeProcess(b);
  // Two additions and one removal make three list changes; the running change on a goes only to
  // the listener registered on a itself.
  EXPECT_EQ(listChanges, 3);
  EXPECT_EQ(runningChanges, 1);
  ObjectId list[4] = {};
  std::uint32_t size = sizeof list;
  ASSERT_EQ(hw.getProperty(kSystemObject, {kProcessObjectList}, &size, list), 0);
  // The size goes in as the room for four ids and comes back as the bytes written: one id, since b
  // has gone.
  EXPECT_EQ(size, sizeof(ObjectId));
  EXPECT_EQ(list[0], a);
  std::uint32_t running = 0;
  size = sizeof running;
  ASSERT_EQ(hw.getProperty(a, {kProcessRunningOutput}, &size, &running), 0);
  EXPECT_EQ(running, 1u);
  // A vanished process keeps its object; one without a bundle id has no 'pbid'.
  EXPECT_EQ(hw.propertySize(b, {kProcessBundleId}, &size), kStatusUnknownProperty);
}

TEST(SimTapsTest, TapsHearTheirListsAndAggregatesSumTheirTaps) {
  ManualTimebase timebase{1, 1};
  SimAudioHardware hw{timebase};
  ObjectId const a = hw.addProcess({10, "com.a", true, 1});
  ObjectId const b = hw.addProcess({11, "com.b", true, 2});
  ObjectId const c = hw.addProcess({12, "com.c", true, 4});
  TapDescription const only = TapDescription::stereoMixdown({a, c});
  TapDescription const except = TapDescription::stereoGlobalExcluding({a});
  ObjectId t1 = 0, t2 = 0, device = 0;
  ASSERT_EQ(hw.createProcessTap(only, &t1), 0);
  ASSERT_EQ(hw.createProcessTap(except, &t2), 0);
  EXPECT_EQ(hw.heardBy(t1), (std::vector<ObjectId>{a, c}));
  EXPECT_EQ(hw.heardBy(t2), (std::vector<ObjectId>{b, c}));
  ASSERT_EQ(hw.createAggregateDevice({"agg", "uid", true, {only.uuid, except.uuid}, true}, &device),
            0);
  std::vector<float> samples(2 * 8, -1.0f);
  std::vector<std::uint8_t> bytes(bufferListBytes(1));
  auto* list = reinterpret_cast<BufferList*>(bytes.data());
  list->count = 1;
  list->buffers[0] = {2, std::uint32_t(samples.size() * 4), samples.data()};
  ASSERT_EQ(hw.mixTaps(device, list), 0);
  // The first tap gives 1 + 4 and the excluding one 2 + 4, so c counts twice and each sample is
  // 11. The -1 fill leaves no trace: mixing overwrites the buffer and does not add to it.
  EXPECT_EQ(samples, std::vector<float>(16, 1 + 4 + 2 + 4));
  // A new description changes what the tap hears; a wrong size or a null one is refused.
  TapDescription changed = only;
  changed.processes = {b};
  TapDescription const* pointer = &changed;
  ASSERT_EQ(hw.setProperty(t1, {kTapDescription}, sizeof pointer, &pointer), 0);
  EXPECT_EQ(hw.heardBy(t1), (std::vector<ObjectId>{b}));
  EXPECT_EQ(hw.setProperty(t1, {kTapDescription}, 4, &pointer), kStatusBadPropertySize);
  TapDescription const* null = nullptr;
  EXPECT_EQ(hw.setProperty(t1, {kTapDescription}, sizeof null, &null), kStatusIllegalOperation);
  EXPECT_EQ(hw.setProperty(device, {kTapDescription}, sizeof pointer, &pointer), kStatusBadObject);
  hw.failProperty(t1, kTapDescription, kScopeGlobal, SimAudioHardware::Op::Set, -7);
  EXPECT_EQ(hw.setProperty(t1, {kTapDescription}, sizeof pointer, &pointer), -7);
  // One write is counted: the wrong size, the null pointer and the injected failure leave the
  // count alone.
  EXPECT_EQ(hw.taps().front().descriptionWrites, 1);
  // Gone objects.
  EXPECT_EQ(hw.destroyAggregateDevice(device), 0);
  EXPECT_EQ(hw.mixTaps(device, list), kStatusBadDevice);
  EXPECT_EQ(hw.destroyAggregateDevice(device), kStatusBadDevice);
  EXPECT_EQ(hw.destroyProcessTap(t1), 0);
  EXPECT_EQ(hw.destroyProcessTap(t1), kStatusBadObject);
}

TEST(SimTapsTest, UniqueIdsAreVersionFourText) {
  std::string const a = newUuid();
  std::string const b = newUuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  // Character 19 carries the variant, whose two top bits are fixed at binary 10, which leaves only
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace tarnel::audio::platform
