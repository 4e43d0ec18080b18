// Output devices: the buffer's latency and largest read from the device's format, the output
// table, the I/O thread's pull with its mismatch answers, silence after closing, and a pull that
// allocates nothing.

#include <algorithm>

#include "host_fixture.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

// The document has one mix and one output on dev:o, so a test varies only the profile and the
// scripted device format.
std::string outputDoc(char const* profile) {
  return std::string(R"("engine":{"profile":")") + profile + R"("},"mixes":[{"id":"m"}],)" +
         test::deviceOutputs({test::deviceOutput("o", "dev:o")});
}

class Outputs : public test::DocumentFixture {};

TEST_F(Outputs, BufferLatencyAndLargestReadFollowTheDevice) {
  struct Row {
    int bufferFrames;
    double deviceLatencyMs;
    char const* profile;
    double latencyMs;
    int maxFrames;
  };
  // The expected latency is two device blocks at 48 kHz, plus the device's own latency, plus an
  // amount set by the profile. For the first row that is 21.333 + 3 + 20 = 44.333 ms, for the last
  // 10.667 + 1 + 1.5 = 13.167 ms. The largest read stays at 4096 frames for the small blocks and
  // becomes 8192, twice the block, for a device that asks for 4096.
  Row const rows[] = {
      {512, 3.0, "safe", 2 * 512 * 1000.0 / 48000 + 3 + 20, 4096},
      {4096, 0.0, "balanced", 2 * 4096 * 1000.0 / 48000 + 4, 8192},
      {256, 1.0, "low-latency", 2 * 256 * 1000.0 / 48000 + 1 + 1.5, 4096},
  };
  // The rows share one fixture, so each apply has to replace the sizes and latency that the row
  // before it left on the same key.
  for (Row const& row : rows) {
    SCOPED_TRACE(row.profile);
    devices.setOutput(
        "dev:o", OpenStep{0, "", test::deviceFormat(2, row.bufferFrames, row.deviceLatencyMs)});
    apply(outputDoc(row.profile));
    Host::DeviceOut& out = *output("dev:o");
    EXPECT_NEAR(out.latencyMs, row.latencyMs, 1e-9);
    EXPECT_NEAR(out.buffer->config().targetLatencyMs, row.latencyMs, 1e-9);
    EXPECT_EQ(out.maxFrames, row.maxFrames);
    EXPECT_EQ(out.buffer->config().maxBlock, row.maxFrames);
    // The scratch area is planar: a full largest read for channel 0, then one for channel 1, which
    // is why the second pointer starts maxFrames samples in.
    EXPECT_EQ(out.scratch.size(), static_cast<std::size_t>(row.maxFrames) * 2);
    EXPECT_EQ(out.channelPtrs[1], out.scratch.data() + row.maxFrames);
    // This block holds two channels of 256 frames in each row, so it does not grow with the
    // device's block or largest read.
    EXPECT_EQ(out.outState->block.size(), 2u * 256);
    EXPECT_EQ(out.liveBuffer.load(), out.buffer.get());
    EXPECT_EQ(out.state, OutputState::idle);
  }
}

TEST_F(Outputs, PullsAnswerMismatchesWithSilenceAndCountThem) {
  devices.setOutput("dev:o", OpenStep{0, "", test::deviceFormat(2, 256)});
  apply(outputDoc("balanced"));
  Host::DeviceOut& out = *output("dev:o");
  std::vector<float> area(2 * 8192);
  struct Step {
    char const* what;
    int channels;
    int frames;
    std::uint64_t mismatches;
  };
  // The counts are running totals, so the order of the steps matters. 4097 frames is one more than
  // the largest read of 4096 and counts; the last step asks for exactly 4096 and leaves the total
  // at 2.
  Step const steps[] = {
      {"fits", 2, 256, 0},
      {"too many frames", 2, 4097, 1},
      {"other channel count", 6, 256, 2},
      {"largest that fits", 2, 4096, 2},
  };
  for (Step const& step : steps) {
    SCOPED_TRACE(step.what);
    // A non-zero fill tells silence that was written from memory that was never touched. It also
    // serves as the guard value just past the requested area.
    std::fill(area.begin(), area.end(), 7.0f);
    out.onOutput(area.data(), step.channels, step.frames, now());
    EXPECT_EQ(out.mismatches.load(), step.mismatches);
    auto const end = area.begin() + step.channels * step.frames;
    // No block has been rendered, so even the requests that fit have only silence to deliver.
    EXPECT_TRUE(std::all_of(area.begin(), end, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(*end, 7.0f);  // nothing written beyond the callback's area
  }
  // The callback count includes the two mismatches.
  EXPECT_EQ(out.callbacks.load(), 4u);

  // Closed: silence, not counted as a mismatch.
  host.closeOutput(out);
  // The callback takes its buffer from this pointer, and closing clears it while the DeviceOut
  // itself stays usable for a late callback.
  EXPECT_EQ(out.liveBuffer.load(), nullptr);
  std::fill(area.begin(), area.end(), 7.0f);
  // Six channels would be a mismatch on the open stereo device. The total staying at 2 shows that
  // a closed output is recognised before the shape is compared.
  out.onOutput(area.data(), 6, 256, now());
  EXPECT_TRUE(std::all_of(area.begin(), area.begin() + 6 * 256, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(out.mismatches.load(), 2u);
}

TEST_F(Outputs, TableHoldsOpenDevicesInKeyOrderThenTaps) {
  devices.setOutput("dev:b", OpenStep{0, "", test::deviceFormat(2, 256)});
  devices.setOutput("dev:a", OpenStep{0, "", test::deviceFormat(4, 256)});
  // The document names dev:b before dev:a, yet the table sorts by device key. Nothing is scripted
  // for dev:x, so it does not open and gets no entry: two devices and two taps make four.
  apply(R"("mixes":[{"id":"m"}],)" +
        test::deviceOutputs({test::deviceOutput("first", "dev:b"),
                             test::deviceOutput("second", "dev:a"),
                             test::deviceOutput("closed", "dev:x")}) +
        R"(,"streamOutputs":[{"id":"s","from":{"mix":"m","view":"program","bus":"program"}}])");
  // The taps are asked for in reverse order, so finding s before z below proves that they are
  // sorted by name too.
  host.tap("z");
  host.tap("s");
  Host::OutTable const* table = host.outTable->latest();
  ASSERT_EQ(table->entries.size(), 4u);
  EXPECT_EQ(table->entries[0].buffer, output("dev:a")->buffer.get());
  EXPECT_EQ(table->entries[0].channels, 4);
  EXPECT_EQ(table->entries[1].buffer, output("dev:b")->buffer.get());
  EXPECT_EQ(table->entries[2].tap, host.taps.at("s").get());
  EXPECT_EQ(table->entries[3].tap, host.taps.at("z").get());
  EXPECT_EQ(table->entries[2].buffer, nullptr);
  EXPECT_TRUE(table->entries[2].sinks.empty());
  // Asking again for an existing tap returns it and publishes nothing new.
  std::size_t const owned = host.outTable->ownedCount();
  // Comparing the pointer alone would miss a table that was published and then dropped, so the
  // owned count and the pending flag are compared as well.
  bool const pending = host.outTable->hasPending();
  EXPECT_EQ(host.tap("s"), host.taps.at("s"));
  EXPECT_EQ(host.outTable->latest(), table);
  EXPECT_EQ(host.outTable->ownedCount(), owned);
  EXPECT_EQ(host.outTable->hasPending(), pending);
  // The table keeps every buffer, state and tap it points to.
  EXPECT_EQ(table->keep.size(), 2u * 2 + 2);
}

TEST_F(Outputs, OnOutputAllocatesNothing) {
  devices.setOutput("dev:o", OpenStep{0, "", test::deviceFormat(2, 256)});
  apply(outputDoc("balanced"));
  Host::DeviceOut& out = *output("dev:o");
  // Eight blocks are rendered before counting starts, so the pulls have real audio to read and the
  // render side's allocations stay out of the count. Each block moves the clock by 256 / 48 =
  // 5.333 ms.
  for (int b = 0; b < 8; ++b) {
    renderBlock();
    clock.advance(256 / 48.0);
  }
  // The area has to exist before counting starts. It holds 5000 frames because the last pull goes
  // over the largest read of 4096 to cover the mismatch path.
  std::vector<float> area(2 * 5000);
  test::countThisThread(true);
  std::uint64_t const before = test::threadAllocationCount();
  for (int i = 0; i < 20; ++i) out.onOutput(area.data(), 2, 256, now() + i * 256 / 48.0);
  out.onOutput(area.data(), 2, 5000, now());  // a mismatch
  // The difference is taken before counting is switched off and before the expectation runs, so
  // the test's own work does not add to it.
  std::uint64_t const during = test::threadAllocationCount() - before;
  test::countThisThread(false);
  EXPECT_EQ(during, 0u);
}

}  // namespace
}  // namespace tarnel::audio
