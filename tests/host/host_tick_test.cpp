// Host::tick: nothing retried before a document, device-change notices hastening retries, the
// background scan with a list call held open, callbacks making streams live, tap sizes that
// follow their stream outputs, and the load-peak roll.

#include <chrono>
#include <thread>

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

OpenStep opens(int channels = 2) {
  return OpenStep{0, "", test::deviceFormat(channels, 256)};
}
OpenStep busy() {
  return OpenStep{3, "Held.", {}};
}

class HostTick : public test::DocumentFixture {
 protected:
  // Waits until the running scan has stored its list, then takes it with one tick. The scan
  // thread only has to finish a list call the test released; the bound is a hang guard.
  void takeScan() {
    std::uint64_t const serial = host.deviceListSerial;
    for (int i = 0; i < 60000 && !host.scanDone.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.tick();
    ASSERT_EQ(host.deviceListSerial, serial + 1);
  }
};

TEST_F(HostTick, NothingIsRetriedBeforeADocument) {
  host.rebuildEngine(host.settings);
  host.inputs["dev:a"] = std::make_unique<Host::DeviceIn>("dev:a");
  host.outputs["dev:o"] = std::make_unique<Host::DeviceOut>("dev:o");
  host.captures["system"] = std::make_unique<Host::DeviceIn>("system");
  devices.setInput("dev:a", opens());
  devices.setOutput("dev:o", opens());
  captures.set("system", opens());
  devices.fireChange();
  tickAt(now() + 5000);
  EXPECT_TRUE(devices.opens().empty());
  EXPECT_TRUE(captures.openedKeys().empty());
}

TEST_F(HostTick, DeviceChangeRetriesClosedInputsAndOutputsButNotCaptures) {
  devices.setInput("dev:a", busy());
  devices.setOutput("dev:o", busy());
  captures.set("system", busy());
  apply(test::sources({test::deviceSource("d", "dev:a"), test::systemSource("s")}) +
        R"(,"mixes":[{"id":"m"}],)" + test::deviceOutputs({test::deviceOutput("o", "dev:o")}));
  devices.setInput("dev:a", opens());
  devices.setOutput("dev:o", opens());
  captures.set("system", opens());
  devices.setDevices(
      {DeviceInfo{"dev:a", "Mic", "coreaudio", 2, 0, {48000}, 48000, true, false, false, 0}});

  tickAt(now() + 10);  // nothing due yet, no notice
  EXPECT_EQ(input("dev:a")->stream, nullptr);
  ASSERT_TRUE(devices.fireChange());
  tickAt(now() + 10);
  EXPECT_NE(input("dev:a")->stream, nullptr);
  EXPECT_NE(output("dev:o")->stream, nullptr);
  EXPECT_EQ(capture("system")->stream, nullptr);
  // Without the background scan the list is taken in the same tick.
  EXPECT_EQ(host.deviceListSerial, 1u);
  EXPECT_TRUE(host.devicesKnown);
  EXPECT_TRUE(host.devicesUpdated);
  ASSERT_EQ(host.deviceList.size(), 1u);
  EXPECT_EQ(host.deviceList[0].key, "dev:a");
  // The table follows the reopened output.
  ASSERT_EQ(host.outTable->latest()->entries.size(), 1u);
  EXPECT_EQ(host.outTable->latest()->entries[0].buffer, output("dev:o")->buffer.get());

  // A capture port notice is a device change too; captures still wait for their timer.
  ASSERT_TRUE(captures.fireChange());
  tickAt(now() + 10);
  EXPECT_EQ(host.deviceListSerial, 2u);
  EXPECT_EQ(capture("system")->stream, nullptr);
  tickAt(capture("system")->retryAtMs);
  EXPECT_NE(capture("system")->stream, nullptr);
}

TEST_F(HostTick, NoticesDuringAScanGiveExactlyOneMoreScan) {
  host.scanInBackground = true;
  devices.holdList(true);
  devices.fireChange();
  host.tick();
  ASSERT_TRUE(devices.awaitListCalls(1));
  EXPECT_TRUE(host.scanRunning);
  devices.fireChange();
  host.tick();
  devices.fireChange();
  host.tick();
  EXPECT_TRUE(host.rescanWanted);
  EXPECT_EQ(devices.listCalls(), 1);
  EXPECT_EQ(host.deviceListSerial, 0u);

  devices.setDevices(
      {DeviceInfo{"dev:b", "Speakers", "coreaudio", 0, 2, {48000}, 48000, false, true, false, 0}});
  devices.holdList(false);
  takeScan();  // the first scan is taken and the one more starts
  EXPECT_TRUE(host.devicesUpdated);
  EXPECT_FALSE(host.rescanWanted);
  EXPECT_TRUE(host.scanRunning);
  takeScan();
  EXPECT_FALSE(host.scanRunning);
  for (int i = 0; i < 3; ++i) host.tick();
  EXPECT_EQ(devices.listCalls(), 2);
  EXPECT_EQ(host.deviceListSerial, 2u);
  ASSERT_EQ(host.deviceList.size(), 1u);
  EXPECT_EQ(host.deviceList[0].key, "dev:b");
}

TEST_F(HostTick, CallbacksMakeInputsAndOutputsLive) {
  devices.setInput("dev:a", opens());
  devices.setOutput("dev:o", opens());
  apply(test::sources({test::deviceSource("d", "dev:a")}) + R"(,"mixes":[{"id":"m"}],)" +
        test::deviceOutputs({test::deviceOutput("o", "dev:o")}));
  tickAt(now() + 1);
  EXPECT_EQ(input("dev:a")->state, SourceState::starting);
  EXPECT_EQ(output("dev:o")->state, OutputState::idle);
  float in[512] = {};
  float out[512];
  ASSERT_TRUE(devices.lastStream("dev:a", false)->deliver(in, 256, now()));
  ASSERT_TRUE(devices.lastStream("dev:o", true)->pull(out, 256, now()));
  tickAt(now() + 1);
  EXPECT_EQ(input("dev:a")->state, SourceState::live);
  EXPECT_EQ(output("dev:o")->state, OutputState::live);
  EXPECT_EQ(input("dev:a")->detail, "256 frames (5.3 ms)");
}

TEST_F(HostTick, TapsFollowTheChannelsOfTheirStreamOutput) {
  std::shared_ptr<StreamTap> const early = host.tap("s");  // no engine, no plan: 2 channels
  EXPECT_EQ(early->channels, 2);
  std::string const mixes = R"("mixes":[{"id":"m","layout":"5.1"}])";
  auto streamOut = [](char const* layout) {
    return std::string(
               R"("streamOutputs":[{"id":"s","from":{"mix":"m","view":"program","bus":"program"},"layout":)") +
           layout + "}]";
  };
  struct Row {
    std::string doc;
    int channels;
  };
  Row const rows[] = {
      {mixes + "," + streamOut(R"("5.1")"), 6},
      {mixes + "," + streamOut(R"({"discrete":3})"), 3},
      {mixes + "," + streamOut(R"("mono")"), 1},
      // A device output with the tap's id is not its output: back to the default.
      {mixes + R"(,"deviceOutputs":[{"id":"s","enabled":true,"device":"dev:o","layout":"5.1",)"
               R"("from":{"mix":"m","view":"program","bus":"program"}}])",
       2},
  };
  std::shared_ptr<StreamTap> previous = host.tap("s");
  for (Row const& row : rows) {
    SCOPED_TRACE(row.doc);
    apply(row.doc);
    tickAt(now() + 1);
    std::shared_ptr<StreamTap> const t = host.tap("s");
    EXPECT_EQ(t->channels, row.channels);
    EXPECT_EQ(t->name, "s");
    EXPECT_EQ(t->chunks[0].capacity, 256);
    if (t->channels != previous->channels) {
      EXPECT_NE(t, previous);
    }
    // The block thread fills the new tap: it is in the newest table.
    Host::OutTable const* table = host.outTable->latest();
    ASSERT_FALSE(table->entries.empty());
    EXPECT_EQ(table->entries.back().tap, t.get());
    previous = t;
  }
  EXPECT_EQ(early->channels, 2);  // a holder of an old tap keeps it
}

TEST_F(HostTick, LoadPeakRollsOncePerSecond) {
  tickAt(now());  // the first tick rolls (nothing rolled yet)
  double const t0 = now();
  EXPECT_EQ(host.loadRolledAt, t0);
  host.loadPeak.store(0.5);
  tickAt(t0 + 999);
  EXPECT_EQ(host.lastLoadPeak, 0.0);
  EXPECT_EQ(host.status().dspLoad, 0.5);
  tickAt(t0 + 1000);
  EXPECT_EQ(host.lastLoadPeak, 0.5);
  EXPECT_EQ(host.loadPeak.load(), 0.0);
  host.loadPeak.store(0.2);
  EXPECT_EQ(host.status().dspLoad, 0.5);  // the last period's peak stays visible
  tickAt(t0 + 1500);
  EXPECT_EQ(host.lastLoadPeak, 0.5);
  tickAt(t0 + 2000);
  EXPECT_EQ(host.lastLoadPeak, 0.2);
  EXPECT_EQ(host.status().dspLoad, 0.2);
}

// Reopening an input after its device came back restarts the block count without a late
// packet: the reopened input writes a fresh buffer.
TEST_F(HostTick, ReopenedInputCountsNoLatePacket) {
  devices.setInput("dev:a", opens());
  apply(test::sources({test::deviceSource("d", "dev:a")}));
  float block[512] = {};
  auto stream = devices.lastStream("dev:a", false);
  for (int i = 0; i < 4; ++i) stream->deliver(block, 256, now() + i * 5.3);
  stream->kill();
  tickAt(now() + 1);
  tickAt(now() + 300);
  stream = devices.lastStream("dev:a", false);
  ASSERT_FALSE(stream->destroyed());
  for (int i = 0; i < 4; ++i) stream->deliver(block, 256, now() + i * 5.3);
  EXPECT_EQ(host.counters().latePackets, 0u);
  EXPECT_EQ(host.status().latePackets, 0u);
}

}  // namespace
}  // namespace tarnel::audio
