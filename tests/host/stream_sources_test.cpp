// Stream sources and taps: which document source takes a stream, when the same feed comes
// back, and how many channels a new tap gets from the newest plan's stream outputs.

#include "host_fixture.h"

namespace tarnel::audio {
namespace {

using test::OpenStep;

class StreamSources : public test::DocumentFixture {};

TEST_F(StreamSources, FirstEnabledEmbeddedSourceTakesTheStream) {
  apply(test::sources({R"({"id":"off","enabled":false,"kind":{"type":"embedded","stream":"cam"}})",
                       test::streamSource("first", "cam"), test::streamSource("second", "cam")}));
  std::string error;
  std::shared_ptr<SyncBuffer> const a = host.openStreamSource("cam", 2, 48000, error);
  ASSERT_NE(a, nullptr) << error;
  StateStore& store = host.engine->store();
  EXPECT_EQ(store.feeds.at("first"), a);
  EXPECT_FALSE(store.feeds.contains("second"));
  EXPECT_FALSE(store.feeds.contains("off"));
  EXPECT_DOUBLE_EQ(a->config().targetLatencyMs, 60.0);
  EXPECT_EQ(host.streamSources.at("cam"), a);

  // The same channels and rate: the same buffer; another rate: a new one replaces it.
  EXPECT_EQ(host.openStreamSource("cam", 2, 48000, error), a);
  std::shared_ptr<SyncBuffer> const b = host.openStreamSource("cam", 2, 44100, error);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(host.streamSources.at("cam"), b);
  EXPECT_EQ(store.feeds.at("first"), b);
}

// A source that a device input fed and that now takes a stream does not share the input's
// buffer: the input's thread may still write it until its new table arrives.
TEST_F(StreamSources, ASourceThatLeavesAnInputGetsItsOwnBuffer) {
  devices.setInput("dev:a", OpenStep{0, "", test::deviceFormat(1, 256)});
  apply(test::sources({test::deviceSource("s", "dev:a"), test::deviceSource("k", "dev:a")}));
  SyncBuffer* const fromInput = input("dev:a")->fanout->latest()->buffers[0];
  ASSERT_EQ(fromInput->config().channels, 1);
  // dev:a stays open for k; until its thread takes the new table it may still write s's buffer.
  apply(test::sources({test::streamSource("s", "cam"), test::deviceSource("k", "dev:a")}));
  ASSERT_NE(input("dev:a")->stream, nullptr);
  std::string error;
  std::shared_ptr<SyncBuffer> const b = host.openStreamSource("cam", 1, 48000, error);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b.get(), fromInput);
}

// A plan handed to the engine by hand, with stream and device sinks of the given shapes.
std::unique_ptr<Plan> planWithSinks(std::vector<SinkInfo> sinks) {
  auto plan = std::make_unique<Plan>();
  preparePlanHeader(*plan, 1, 256);
  for (SinkInfo& info : sinks) plan->sinks.emplace_back().info = std::move(info);
  return plan;
}

TEST_F(StreamSources, NewTapsTakeTheChannelsOfTheNewestStreamSink) {
  struct Row {
    char const* what;
    std::vector<SinkInfo> sinks;
    int channels;
  };
  Row const rows[] = {
      {"no such sink", {}, 2},
      {"stereo", {{"t", SinkInfo::stream, 2}}, 2},
      {"six", {{"t", SinkInfo::stream, 6}}, 6},
      {"no channels keeps the default", {{"t", SinkInfo::stream, 0}}, 2},
      {"too many are clamped", {{"t", SinkInfo::stream, 80}}, 64},
      {"the last one wins", {{"t", SinkInfo::stream, 3}, {"t", SinkInfo::stream, 5}}, 5},
      {"other kinds of the name do not count",
       {{"t", SinkInfo::device, 6}, {"t", SinkInfo::monitor, 4}, {"t", SinkInfo::cue, 1}},
       2},
  };
  apply(R"("mixes":[{"id":"m"}])");
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    host.engine->handOver(planWithSinks(row.sinks));
    host.taps.clear();
    std::shared_ptr<StreamTap> const t = host.tap("t");
    EXPECT_EQ(t->channels, row.channels);
    EXPECT_EQ(t->chunks[0].capacity, 256);
  }
}

}  // namespace
}  // namespace tarnel::audio
