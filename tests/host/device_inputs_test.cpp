// Device inputs: the status text of a stream, the feed latency by profile, and the I/O thread's
// fan-out into one buffer per source (sequence, discontinuity, channel mismatches), which
// allocates nothing.

#include "host_fixture.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

TEST(DescribeStream, JoinsTheNonEmptyParts) {
  struct Row {
    StreamFormat format;
    std::string text;
  };
  Row const rows[] = {
      {{48000, 2, 512, 2.5, false, "", ""}, "512 frames (10.7 ms) \xc2\xb7 +2.5 ms"},
      {{48000, 2, 512, 0.05, false, "", ""}, "512 frames (10.7 ms)"},
      {{48000, 2, 0, 0.06, false, "", ""}, "+0.1 ms"},
      {{0, 2, 512, 0.0, false, "", ""}, ""},
      {{48000, 2, 480, 0.0, false, "system sound", "two taps"},
       "system sound \xc2\xb7 two taps \xc2\xb7 480 frames (10.0 ms)"},
      {{44100, 1, 0, 0.0, false, "", "detail only"}, "detail only"},
      {{}, ""},
  };
  for (Row const& row : rows) EXPECT_EQ(describeStream(row.format), row.text) << row.text;
}

class DeviceInputs : public test::DocumentFixture {};

TEST_F(DeviceInputs, FeedLatencyAddsBlockBufferDeviceAndProfileMargin) {
  struct Row {
    char const* profile;
    double latencyMs;
  };
  // 256 / 48 + 512 / 48 + 2 + margin.
  Row const rows[] = {{"balanced", 22.0}, {"low-latency", 19.5}, {"safe", 38.0}};
  devices.setInput("dev:a", OpenStep{0, "", test::deviceFormat(2, 512, 2.0)});
  for (Row const& row : rows) {
    SCOPED_TRACE(row.profile);
    apply(std::string(R"("engine":{"profile":")") + row.profile + R"("},)" +
          test::sources({test::deviceSource("s", "dev:a")}));
    SyncBuffer const& feed = *input("dev:a")->fanout->latest()->buffers[0];
    EXPECT_NEAR(feed.config().targetLatencyMs, row.latencyMs, 1e-9);
    EXPECT_EQ(feed.config().channels, 2);
    EXPECT_EQ(feed.config().sourceRate, 48000.0);
  }
}

TEST_F(DeviceInputs, FanOutWritesEverySourceOnceAndDropsMismatchedBlocks) {
  devices.setInput("dev:a", OpenStep{0, "", test::deviceFormat(2, 256)});
  apply(test::sources({test::deviceSource("x", "dev:a"), test::deviceSource("y", "dev:a")}));
  Host::DeviceIn& in = *input("dev:a");
  EXPECT_EQ(in.sequence, 0u);
  EXPECT_TRUE(in.resync);
  std::vector<float> block(512, 0.5f);
  std::vector<float> mono(256, 0.5f);

  struct Step {
    char const* what;
    int channels;
    std::uint32_t sequence;  // after the callback
    bool resync;
  };
  Step const steps[] = {
      {"first block", 2, 1, false},
      {"second block", 2, 2, false},
      {"wrong channel count", 1, 2, false},
      {"third block", 2, 3, false},
  };
  double t = now();
  for (Step const& step : steps) {
    SCOPED_TRACE(step.what);
    float const* data = step.channels == 2 ? block.data() : mono.data();
    in.onInput(data, step.channels, 256, t);
    t += 256 / 48.0;
    EXPECT_EQ(in.sequence, step.sequence);
    EXPECT_EQ(in.resync, step.resync);
  }
  EXPECT_EQ(in.callbacks.load(), 4u);
  // Both buffers saw the same three blocks in sequence: nothing late, nothing out of order.
  for (SyncBuffer* b : in.fanout->latest()->buffers) EXPECT_EQ(b->latePackets(), 0u);
}

TEST_F(DeviceInputs, OnInputAllocatesNothing) {
  devices.setInput("dev:a", OpenStep{0, "", test::deviceFormat(2, 256)});
  apply(test::sources({test::deviceSource("x", "dev:a"), test::deviceSource("y", "dev:a")}));
  Host::DeviceIn& in = *input("dev:a");
  std::vector<float> block(512, 0.25f);
  in.onInput(block.data(), 2, 256, now());  // takes the first table
  // A new table waits in the handover: the callback switches to it and hands the old one back.
  apply(test::sources({test::deviceSource("x", "dev:a")}));
  test::countThisThread(true);
  std::uint64_t const before = test::threadAllocationCount();
  for (int i = 1; i < 50; ++i) in.onInput(block.data(), 2, 256, now() + i * 256 / 48.0);
  std::uint64_t const during = test::threadAllocationCount() - before;
  test::countThisThread(false);
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(in.fanout->latest()->buffers.size(), 1u);
}

}  // namespace
}  // namespace tarnel::audio
