// Process audio on the PipeWire layer: applications' playback streams as process objects, and
// taps that hear the listed processes (application capture) or all but them (system capture
// that leaves a process out), read through a private aggregate device.
#include <gtest/gtest.h>

#include <cmath>

#include <set>

#include "audio/host/platform/linux_audio_hardware.h"
#include "audio/host/platform/tap_description.h"
#include "tests/host_pipewire/support/pipewire_server.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio::test {
namespace {

using namespace platform;

constexpr int kRate = 48000;
constexpr double kToneA = 500.0;
constexpr double kToneB = 1500.0;

// Keeps what an aggregate's I/O procedure delivers, in storage sized up front.
struct TapRecorder {
  static constexpr std::size_t kSamples = 2 * 48000 * 30;
  std::vector<float> samples = std::vector<float>(kSamples, 0.0f);
  std::atomic<std::size_t> written{0};
  std::atomic<std::uint64_t> allocations{0};
  int cycles = 0;
  std::uint64_t countStart = 0;

  static Status ioProc(ObjectId, TimeStamp const*, BufferList const* input, TimeStamp const*,
                       BufferList*, TimeStamp const*, void* client) {
    auto* self = static_cast<TapRecorder*>(client);
    // The data thread's allocations from its 20th cycle on count against the layer.
    if (++self->cycles == 20) {
      countThisThread(true);
      self->countStart = threadAllocationCount();
    } else if (self->cycles > 20) {
      self->allocations.store(threadAllocationCount() - self->countStart);
    }
    if (input == nullptr || input->count == 0 || input->buffers[0].data == nullptr) return 0;
    std::size_t const at = self->written.load(std::memory_order_relaxed);
    std::size_t const n = std::min<std::size_t>(kSamples - at, input->buffers[0].byteSize / 4);
    auto const* data = static_cast<float const*>(input->buffers[0].data);
    std::copy(data, data + n, self->samples.begin() + std::ptrdiff_t(at));
    self->written.store(at + n, std::memory_order_release);
    return 0;
  }
  std::vector<float> take() const {
    std::size_t const n = written.load(std::memory_order_acquire);
    return std::vector<float>(samples.begin(), samples.begin() + std::ptrdiff_t(n));
  }
};

class PipeWireProcessTaps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_apps", "Apps"));
    writeToneWav(server.dir() + "/a.wav", kToneA, 0.25, 120.0);
    writeToneWav(server.dir() + "/b.wav", kToneB, 0.25, 120.0);
    hw = std::make_unique<PipeWireAudioHardware>(linuxTimebase());
    ASSERT_TRUE(hw->connected());
    playerA = server.play("tarnel_apps", server.dir() + "/a.wav");
    playerB = server.play("tarnel_apps", server.dir() + "/b.wav");
    bool const seen = waitFor([&] { return process(playerA.pid()) && process(playerB.pid()); });
    std::string nodes;
    if (!seen) server.run("pw-dump", &nodes);
    ASSERT_TRUE(seen) << "players " << playerA.pid() << " and " << playerB.pid()
                      << " are no process objects; the graph:\n"
                      << nodes;
  }

  std::vector<ObjectId> processes() {
    std::uint32_t size = 0;
    if (hw->propertySize(kSystemObject, {kProcessObjectList}, &size) != 0) return {};
    std::vector<ObjectId> ids(size / 4);
    if (hw->getProperty(kSystemObject, {kProcessObjectList}, &size, ids.data()) != 0) return {};
    ids.resize(size / 4);
    return ids;
  }
  // The process object of a pid, 0 when there is none.
  ObjectId process(pid_t pid) {
    for (ObjectId id : processes()) {
      std::int32_t p = 0;
      std::uint32_t size = sizeof p;
      if (hw->getProperty(id, {kProcessPid}, &size, &p) == 0 && p == pid) return id;
    }
    return 0;
  }
  bool running(ObjectId process) {
    std::uint32_t v = 0;
    std::uint32_t size = sizeof v;
    return hw->getProperty(process, {kProcessRunningOutput}, &size, &v) == 0 && v == 1;
  }

  // What a tap hears through a private aggregate device: at least two seconds, taken once the
  // last second holds `tone` at its level on both channels (a busy machine can drop a cycle of a
  // player now and then, which lowers the level measured over a window that holds the gap).
  std::vector<float> capture(TapDescription const& description, TapRecorder& recorder,
                             double tone) {
    ObjectId tap = 0;
    EXPECT_EQ(hw->createProcessTap(description, &tap), 0);
    AggregateDescription aggregate;
    aggregate.name = "tarnel tap";
    aggregate.uid = newUuid();
    aggregate.isPrivate = true;
    aggregate.tapUids = {description.uuid};
    aggregate.tapAutoStart = true;
    ObjectId device = 0;
    EXPECT_EQ(hw->createAggregateDevice(aggregate, &device), 0);
    IOProcId proc = 0;
    EXPECT_EQ(hw->createIOProc(device, &TapRecorder::ioProc, &recorder, &proc), 0);
    EXPECT_EQ(hw->startDevice(device, proc), 0);
    std::vector<float> heard;
    waitFor([&] {
      if (recorder.written.load() < std::size_t(2 * 2 * kRate)) return false;
      std::vector<float> got = recorder.take();
      for (int c = 0; c < 2; ++c) {
        if (std::fabs(toneAmplitude(got, 2, c, kRate, tone, kRate) - 0.25) > 0.03) return false;
      }
      heard = std::move(got);
      return true;
    });
    EXPECT_EQ(hw->stopDevice(device, proc), 0);
    EXPECT_EQ(hw->destroyIOProc(device, proc), 0);
    EXPECT_EQ(hw->destroyAggregateDevice(device), 0);
    EXPECT_EQ(hw->destroyProcessTap(tap), 0);
    return heard.empty() ? recorder.take() : heard;
  }

  PipeWireServer server;
  std::unique_ptr<PipeWireAudioHardware> hw;
  PipeWireServer::Cat playerA;
  PipeWireServer::Cat playerB;
};

TEST_F(PipeWireProcessTaps, PlayingApplicationsAreProcessObjects) {
  ObjectId const a = process(playerA.pid());
  ObjectId const b = process(playerB.pid());
  EXPECT_NE(a, b);
  EXPECT_TRUE(waitFor([&] { return running(a) && running(b); }));
  // The identity falls back to the executable's name.
  char id[64] = {};
  std::uint32_t size = sizeof id;
  ASSERT_EQ(hw->getProperty(a, {kProcessBundleId}, &size, id), 0);
  EXPECT_EQ(std::string(id, size), "pw-cat");

  // A process that stops playing leaves 'prs#', and listeners hear of it.
  std::atomic<int> listChanges{0};
  PropertyListener const onList = [](ObjectId, std::uint32_t, PropertyAddress const*,
                                     void* client) -> Status {
    static_cast<std::atomic<int>*>(client)->fetch_add(1);
    return 0;
  };
  ASSERT_EQ(hw->addListener(kSystemObject, {kProcessObjectList}, onList, &listChanges), 0);
  playerA.stop();
  EXPECT_TRUE(waitFor([&] {
    return listChanges.load() > 0 && process(playerA.pid()) == 0 && process(playerB.pid()) != 0;
  }));
  EXPECT_EQ(hw->removeListener(kSystemObject, {kProcessObjectList}, onList, &listChanges), 0);
}

TEST_F(PipeWireProcessTaps, ApplicationCaptureHearsOnlyTheChosenProcess) {
  TapRecorder recorder;
  std::vector<float> const got =
      capture(TapDescription::stereoMixdown({process(playerA.pid())}), recorder, kToneA);
  ASSERT_GE(got.size(), std::size_t(2 * 2 * kRate));
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(toneAmplitude(got, 2, c, kRate, kToneA, kRate), 0.25, 0.03);
    EXPECT_LT(toneAmplitude(got, 2, c, kRate, kToneB, kRate), 0.01);
  }
  EXPECT_EQ(recorder.allocations.load(), 0u);
}

TEST_F(PipeWireProcessTaps, SystemCaptureExcludingAProcessLeavesItsToneOut) {
  TapRecorder recorder;
  std::vector<float> const got =
      capture(TapDescription::stereoGlobalExcluding({process(playerA.pid())}), recorder, kToneB);
  ASSERT_GE(got.size(), std::size_t(2 * 2 * kRate));
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(toneAmplitude(got, 2, c, kRate, kToneB, kRate), 0.25, 0.03);
    EXPECT_LT(toneAmplitude(got, 2, c, kRate, kToneA, kRate), 0.01);
  }
}

TEST_F(PipeWireProcessTaps, ChangingTheProcessListRelinksTheTap) {
  TapRecorder recorder;
  TapDescription description = TapDescription::stereoMixdown({process(playerA.pid())});
  ObjectId tap = 0;
  ASSERT_EQ(hw->createProcessTap(description, &tap), 0);
  AggregateDescription aggregate;
  aggregate.uid = newUuid();
  aggregate.isPrivate = true;
  aggregate.tapUids = {description.uuid};
  ObjectId device = 0;
  ASSERT_EQ(hw->createAggregateDevice(aggregate, &device), 0);
  IOProcId proc = 0;
  ASSERT_EQ(hw->createIOProc(device, &TapRecorder::ioProc, &recorder, &proc), 0);
  ASSERT_EQ(hw->startDevice(device, proc), 0);
  ASSERT_TRUE(waitFor(
      [&] { return toneAmplitude(recorder.take(), 2, 0, kRate, kToneA, kRate / 2) > 0.2; }));

  description.processes = {process(playerB.pid())};
  TapDescription const* pointer = &description;
  ASSERT_EQ(hw->setProperty(tap, {kTapDescription}, sizeof pointer, &pointer), 0);
  EXPECT_TRUE(waitFor([&] {
    std::vector<float> const got = recorder.take();
    return toneAmplitude(got, 2, 0, kRate, kToneB, kRate / 2) > 0.2 &&
           toneAmplitude(got, 2, 0, kRate, kToneA, kRate / 2) < 0.01;
  }));
  EXPECT_EQ(hw->stopDevice(device, proc), 0);
  EXPECT_EQ(hw->destroyIOProc(device, proc), 0);
  EXPECT_EQ(hw->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hw->destroyProcessTap(tap), 0);
}

}  // namespace
}  // namespace tarnel::audio::test
