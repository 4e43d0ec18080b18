// Whole documents applied to an Engine and rendered block by block on one thread (apply,
// process, housekeeping), "document A, then document B", with numeric checks on what the
// outputs carry.

#include <cmath>
#include <functional>

#include "audio/engine/media/media_worker.h"
#include "compile_support.h"

namespace tarnel::audio {
namespace {

constexpr int kBlock = 256;
constexpr int kRampFrames = 480;  // 10 ms at 48 kHz
constexpr int kLookahead = 72;    // the limiter's 1.5 ms at 48 kHz

// An engine stepped by hand; records a sink's first channel and a source's first channel.
class Rig {
 public:
  Rig() : engine_(test::compilerConfig()) {}

  ApplyOutcome apply(std::string_view members) {
    documents_.push_back(
        test::parseMembers("\"rev\":" + std::to_string(++rev_) + "," + std::string(members)));
    return engine_.apply(documents_.back());
  }

  void run(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      block();
      engine_.housekeeping();
    }
  }

  // The control thread compiles `members` while the block thread renders one more block of
  // the plan it holds; the new plan is handed over after that block.
  void compileDuringBlock(std::string_view members) {
    documents_.push_back(
        test::parseMembers("\"rev\":" + std::to_string(++rev_) + "," + std::string(members)));
    std::vector<Problem> problems;
    std::map<std::string, std::uint16_t> meterIds;
    std::unique_ptr<Plan> plan = engine_.compile(documents_.back().state, problems, meterIds);
    block();
    engine_.handOver(std::move(plan));
  }

  // Starts recording channel `channel` of the sink named `name`.
  std::vector<float> const& record(std::string const& name, int channel = 0) {
    return sinks_[{name, channel}];
  }
  std::vector<float> const& source() const { return source_; }
  Engine& engine() { return engine_; }
  std::int64_t time() const { return time_; }

  std::function<void(Plan const&)> onBlock;

 private:
  void block() {
    engine_.process(kBlock, time_, static_cast<double>(time_) / 48.0);
    time_ += kBlock;
    Plan const& plan = *engine_.currentPlan();
    for (auto& [name, samples] : sinks_) {
      PlanSink const* sink = nullptr;
      for (PlanSink const& s : plan.sinks) {
        if (s.info.name == name.first) sink = &s;
      }
      for (int k = 0; k < kBlock; ++k) {
        samples.push_back(sink != nullptr && sink->out.channels > name.second
                              ? sink->out.ptrs[static_cast<std::size_t>(name.second)][k]
                              : 0.0f);
      }
    }
    for (int k = 0; k < kBlock; ++k) {
      source_.push_back(plan.sources.empty() ? 0.0f : plan.sources[0].output.ptrs[0][k]);
    }
    if (onBlock) onBlock(plan);
  }

  Engine engine_;
  std::deque<ParseResult> documents_;
  std::uint64_t rev_ = 0;
  std::int64_t time_ = 0;
  std::map<std::pair<std::string, int>, std::vector<float>> sinks_;
  std::vector<float> source_;
};

std::string const kTone =
    R"("sources":[{"id":"tone","enabled":true,"kind":{"type":"generator","frequency":997,"levelDb":-6}},
                  {"id":"low","enabled":true,"kind":{"type":"generator","frequency":211,"levelDb":-10}}])";

std::string outputFrom(std::string_view mix, std::string_view view, std::string_view bus,
                       std::string_view id = "out") {
  return R"({"id":")" + std::string(id) + R"(","enabled":true,"device":")" + std::string(id) +
         R"(","from":{"mix":")" + std::string(mix) + R"(","view":")" + std::string(view) +
         R"(","bus":")" + std::string(bus) + R"("}})";
}

std::string doc(std::string_view mixes, std::string_view outputs) {
  return kTone + R"(,"mixes":[)" + std::string(mixes) + R"(],"deviceOutputs":[)" +
         std::string(outputs) + "]";
}

// ratio[k] = a[k] / b[k] where |b[k]| is large enough to say, else NaN.
std::vector<double> ratio(std::vector<float> const& a, std::vector<float> const& b) {
  std::vector<double> out(a.size(), std::nan(""));
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (std::fabs(b[k]) > 0.05f) out[k] = static_cast<double>(a[k]) / b[k];
  }
  return out;
}

// The centre-pan coefficient of a mono channel in a stereo mix, as the plan holds it.
float panLeft(Engine& e) {
  return e.currentPlan()->mixes[0].channelList[0].matrix[0];
}

TEST(RenderEndToEnd, RemovedChannelFadesOutLinearlyOver10Ms) {
  std::string const with =
      doc(R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})",
          outputFrom("m", "program", "program"));
  std::string const without = doc(R"({"id":"m"})", outputFrom("m", "program", "program"));
  Rig test;
  Rig ref;
  auto const& out = test.record("out");
  auto const& expected = ref.record("out");
  test.apply(with);
  ref.apply(with);
  test.run(8);
  ref.run(8);
  test.apply(without);
  ref.apply(with);
  test.run(8);
  ref.run(8);
  std::vector<double> const r = ratio(out, expected);
  std::size_t const switchAt = 8 * kBlock + kLookahead;  // the program limiter delays by 1.5 ms
  for (std::size_t k = kBlock * 2; k < switchAt; ++k) {
    if (!std::isnan(r[k])) {
      ASSERT_NEAR(r[k], 1.0, 1e-5) << k;
    }
  }
  // The fade's gain at sample j of the fade is 1 - (j + 1) / 480.
  for (std::size_t j = 0; j < kRampFrames + 200; ++j) {
    double const want = std::max(0.0, 1.0 - static_cast<double>(j + 1) / kRampFrames);
    if (!std::isnan(r[switchAt + j])) {
      EXPECT_NEAR(r[switchAt + j], want, 2e-3) << j;
    }
  }
  for (std::size_t k = switchAt + kRampFrames; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << k;
  // The faded channel is gone from the plan and its states from the store; deliberately, its
  // pan state too, so an engine that meets new channel keys for days does not grow.
  EXPECT_TRUE(test.engine().currentPlan()->mixes[0].channelList.empty());
  EXPECT_FALSE(test.engine().store().channelStates.contains(k2("m", "a")));
  EXPECT_FALSE(test.engine().store().panStates.contains(k2("m", "a")));
}

// The largest step between neighbouring samples from `from` on.
float largestStep(std::vector<float> const& x, std::size_t from) {
  float step = 0.0f;
  for (std::size_t k = std::max<std::size_t>(from, 1); k < x.size(); ++k) {
    step = std::max(step, std::fabs(x[k] - x[k - 1]));
  }
  return step;
}

// Deliberate deviation: a fade-finished mark belongs to the life of the plan that set it.
// A channel comes back while its first fade ends in a block of the plan that removed it: that
// block's fade-finished mark belongs to the old removal, so removing the channel again fades
// it instead of cutting it (the 997 Hz tone at -6 dB moves at most 0.066 between samples).
TEST(RenderEndToEnd, ChannelBackDuringItsLastFadeBlockFadesOutAgain) {
  std::string const with =
      doc(R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})",
          outputFrom("m", "program", "program"));
  std::string const without = doc(R"({"id":"m"})", outputFrom("m", "program", "program"));
  Rig rig;
  auto const& out = rig.record("out");
  rig.apply(with);
  rig.run(6);
  rig.apply(without);
  rig.run(1);
  rig.compileDuringBlock(with);  // the 480-sample fade ends in this block
  rig.run(6);
  ASSERT_FALSE(rig.engine().currentPlan()->mixes[0].channelList[0].leaving);
  std::size_t const removed = out.size();
  rig.apply(without);
  rig.run(1);
  ASSERT_EQ(rig.engine().currentPlan()->mixes[0].channelList.size(), 1u);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes[0].channelList[0].leaving);
  rig.run(6);
  EXPECT_LT(largestStep(out, removed - kBlock), 0.07f);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes[0].channelList.empty());
}

// The same for a mix: its master's fade-finished mark from the first removal does not retire
// it in the middle of its second fade.
TEST(RenderEndToEnd, MixBackDuringItsLastFadeBlockFadesOutAgain) {
  std::string const with =
      doc(R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})",
          outputFrom("m", "program", "program"));
  std::string const without = doc("", outputFrom("m", "program", "program"));
  Rig rig;
  auto const& out = rig.record("out");
  rig.apply(with);
  rig.run(6);
  rig.apply(without);
  rig.run(2);
  rig.compileDuringBlock(with);  // the master rests at 0 past the look-ahead in this block
  rig.run(6);
  ASSERT_FALSE(rig.engine().currentPlan()->mixes[0].leaving);
  std::size_t const removed = out.size();
  rig.apply(without);
  rig.run(2);  // 480 samples of fade and 72 of look-ahead: still fading
  ASSERT_EQ(rig.engine().currentPlan()->mixes.size(), 1u);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes[0].leaving);
  rig.run(6);
  EXPECT_LT(largestStep(out, removed - kBlock), 0.07f);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes.empty());
}

// A file of constant frames: channel c holds levels[c].
class ConstantFile : public Decoder {
 public:
  explicit ConstantFile(std::vector<float> levels) : levels_(std::move(levels)) {}
  DecoderFormat format() const override {
    return {48000, static_cast<std::int32_t>(levels_.size()), 480000};
  }
  bool seek(std::int64_t frame) override {
    at_ = frame;
    return true;
  }
  int read(float* out, int frames) override {
    int const n = static_cast<int>(std::clamp<std::int64_t>(480000 - at_, 0, frames));
    for (int i = 0; i < n; ++i) {
      std::copy(levels_.begin(), levels_.end(), out + static_cast<std::size_t>(i) * levels_.size());
    }
    at_ += n;
    return n;
  }

 private:
  std::vector<float> levels_;
  std::int64_t at_ = 0;
};

class ConstantFiles : public DecoderPort {
 public:
  explicit ConstantFiles(std::vector<float> levels) : levels_(std::move(levels)) {}
  DecoderOpen open(std::string const&, int) override {
    return DecoderOpen{std::make_unique<ConstantFile>(levels_), 0, ""};
  }

 private:
  std::vector<float> levels_;
};

// A playing transport player feeds a channel through its up- or down-mix: a stereo file into
// a mono channel averages its two channels, a mono file into a stereo channel reaches both.
TEST(RenderEndToEnd, PlayerFedChannelsAreUpAndDownMixedFromThePlayer) {
  struct Case {
    char const* name;
    std::vector<float> file;
    char const* channelLayout;
    char const* mixLayout;
    std::vector<float> heard;  // the Program view's channels
  };
  Case const cases[] = {
      {"stereo into mono", {0.2f, 0.4f}, "mono", "mono", {0.3f}},
      {"mono into stereo", {0.2f}, "stereo", "stereo", {0.2f, 0.2f}},
      {"stereo into stereo", {0.2f, 0.4f}, "stereo", "stereo", {0.2f, 0.4f}},
  };
  for (Case const& cs : cases) {
    SCOPED_TRACE(cs.name);
    ConstantFiles files(cs.file);
    EngineConfig config = test::compilerConfig();
    config.decoders = &files;
    Engine engine(config);
    ParseResult const parsed = test::parseMembers(
        R"("rev":1,"players":[{"id":"clip","file":{"path":"/a.wav"},"mode":"engine"}],
           "mixes":[{"id":"m","layout":")" +
        std::string(cs.mixLayout) +
        R"(","channels":[{"key":"a","source":{"player":"clip"},"layout":")" +
        std::string(cs.channelLayout) + R"(","muted":false}]}])");
    ASSERT_TRUE(engine.apply(parsed).applied);
    engine.mediaWorker().runPass();  // opens the file and attaches the window
    engine.housekeeping();           // recompiles with the file's channel count
    double position = 0.0;
    std::string error;
    ASSERT_TRUE(engine.transport("clip", PlayerCommand::kPlay, -1, -1, position, error)) << error;
    std::int64_t t = 0;
    for (int block = 0; block < 12; ++block) {
      engine.process(kBlock, t, static_cast<double>(t) / 48.0);
      t += kBlock;
      engine.mediaWorker().runPass();
      engine.housekeeping();
    }
    PlanMix const& mix = engine.currentPlan()->mixes[0];
    ASSERT_EQ(mix.channelList.size(), 1u);
    Buffer const& program = mix.views[0].buffer;
    ASSERT_EQ(program.channels, static_cast<int>(cs.heard.size()));
    for (std::size_t c = 0; c < cs.heard.size(); ++c) {
      EXPECT_NEAR(program.ptrs[c][kBlock - 1], cs.heard[c], 1e-5) << c;
    }
  }
}

TEST(RenderEndToEnd, ProgramPathIsDelayedByTheLimiterLookahead) {
  Rig rig;
  auto const& out = rig.record("out");
  rig.apply(doc(R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})",
                outputFrom("m", "program", "program")));
  rig.run(6);
  float const pan = panLeft(rig.engine());
  // A new channel's fader rises from 0 over 10 ms; after that the output is the source, late
  // by exactly the look-ahead.
  EXPECT_EQ(pan, 1.0f);
  for (std::size_t k = 3 * kBlock; k < out.size(); ++k) {
    ASSERT_NEAR(out[k], pan * rig.source()[k - kLookahead], 1e-5) << k;
  }
}

TEST(RenderEndToEnd, ChangedOutputSourceCrossfadesWithoutADip) {
  std::string const mixes =
      R"({"id":"a","channels":[{"key":"x","source":{"ref":"tone"},"muted":false}]},
      {"id":"b","channels":[{"key":"y","source":{"ref":"low"},"muted":false}]})";
  Rig rig;
  auto const& out = rig.record("out");
  std::vector<float> oldBus;
  std::vector<float> newBus;
  rig.onBlock = [&](Plan const& plan) {
    for (int k = 0; k < kBlock; ++k) {
      oldBus.push_back(plan.mixes[0].views[0].buffer.ptrs[0][k]);
      newBus.push_back(plan.mixes[1].views[0].buffer.ptrs[0][k]);
    }
  };
  rig.apply(doc(mixes, outputFrom("a", "program", "program")));
  rig.run(6);
  rig.apply(doc(mixes, outputFrom("b", "program", "program")));
  rig.run(6);
  std::size_t const at = 6 * kBlock;
  for (std::size_t k = 2 * kBlock; k < at; ++k) ASSERT_EQ(out[k], oldBus[k]) << k;
  // out = g x new + (1 - g) x old, g rising linearly over 10 ms.
  for (std::size_t j = 0; j < kRampFrames; j += 7) {
    std::size_t const k = at + j;
    double const g = static_cast<double>(j + 1) / kRampFrames;
    EXPECT_NEAR(out[k], g * newBus[k] + (1.0 - g) * oldBus[k], 1e-4) << j;
  }
  for (std::size_t k = at + kRampFrames; k < out.size(); ++k) ASSERT_EQ(out[k], newBus[k]) << k;
}

TEST(RenderEndToEnd, SceneChangeMovesTheProgramToTheOtherScene) {
  auto mix = [](std::string_view open) {
    return R"({"id":"m","scenes":[{"id":"s1"},{"id":"s2","fadeMs":20}],
        "views":[{"id":"program","open":[")" +
           std::string(open) + R"("]}],
        "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"scene":"s1"},
                    {"key":"b","source":{"ref":"low"},"muted":false,"scene":"s2"}]})";
  };
  Rig test;
  Rig onlyS1;
  Rig onlyS2;
  auto const& out = test.record("out");
  auto const& s1 = onlyS1.record("out");
  auto const& s2 = onlyS2.record("out");
  test.apply(doc(mix("s1"), outputFrom("m", "program", "program")));
  onlyS1.apply(doc(mix("s1"), outputFrom("m", "program", "program")));
  onlyS2.apply(doc(mix("s2"), outputFrom("m", "program", "program")));
  test.run(8);
  onlyS1.run(8);
  onlyS2.run(16);
  for (std::size_t k = 4 * kBlock; k < 8 * kBlock; ++k) ASSERT_NEAR(out[k], s1[k], 1e-6) << k;
  test.apply(doc(mix("s2"), outputFrom("m", "program", "program")));
  test.run(8);
  // s2's gates fade over 20 ms (960 frames); afterwards only s2 sounds.
  std::size_t const done = 8 * kBlock + 960 + kLookahead;
  for (std::size_t k = done; k < out.size(); ++k) ASSERT_NEAR(out[k], s2[k], 1e-6) << k;
  double mid = 0.0;
  for (std::size_t k = 8 * kBlock + kLookahead; k < done; ++k) mid += std::fabs(out[k] - s2[k]);
  EXPECT_GT(mid, 1.0);  // the change is a fade, not a cut
}

// A view that nothing reaches plays the mix's shared silence; once a channel joins a scene the
// view opens, the view has its own buffer and plays it like any other view.
TEST(RenderEndToEnd, SilentViewSoundsOnceAChannelJoinsItsScene) {
  auto mix = [](std::string_view extra) {
    return R"({"id":"m","scenes":[{"id":"s1"},{"id":"s2"}],
        "views":[{"id":"program","open":["s1"]},{"id":"preview","open":["s2"]}],
        "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"scene":"s1"})" +
           std::string(extra) + "]}";
  };
  std::string const joined = R"(,{"key":"b","source":{"ref":"low"},"muted":false,"scene":"s2"})";
  Rig rig;
  auto const& out = rig.record("out");
  rig.apply(doc(mix(""), outputFrom("m", "preview", "program")));
  rig.run(4);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes[0].views[1].silent);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  rig.apply(doc(mix(joined), outputFrom("m", "preview", "program")));
  rig.run(4);
  PlanView const& preview = rig.engine().currentPlan()->mixes[0].views[1];
  EXPECT_FALSE(preview.silent);
  EXPECT_EQ(preview.buffer.storage.size(), 2u * kBlock);
  // The preview plays b (the 211 Hz tone at -10 dB on both channels of a stereo channel).
  float peak = 0.0f;
  for (std::size_t k = 6 * kBlock; k < out.size(); ++k) peak = std::max(peak, std::fabs(out[k]));
  EXPECT_NEAR(peak, 0.3162f, 0.01f);
}

TEST(RenderEndToEnd, SendReachesItsBusAndTheCueListensBeforeTheFader) {
  std::string const mix = R"({"id":"m","buses":[{"id":"b1"}],"cue":{"keys":["a"]},
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"gainDb":-6,
                   "sends":[{"bus":"b1","on":true,"gainDb":-12}]}]})";
  Rig rig;
  auto const& program = rig.record("out");
  auto const& bus = rig.record("aux");
  auto const& cue = rig.record("cue");
  rig.apply(doc(mix, outputFrom("m", "program", "program") + "," +
                         outputFrom("m", "program", "b1", "aux")) +
            R"(,"cue":{"device":"phones"})");
  rig.run(8);
  float const pan = panLeft(rig.engine());
  for (std::size_t k = 4 * kBlock; k < program.size(); ++k) {
    ASSERT_NEAR(program[k], pan * dbToGain(-6.0) * rig.source()[k - kLookahead], 1e-5) << k;
    // Post-fader send at -12 dB: the bus ends in its own limiter.
    ASSERT_NEAR(bus[k], pan * dbToGain(-18.0) * rig.source()[k - kLookahead], 1e-5) << k;
    // Pre-fader listening, no limiter on the cue bus.
    ASSERT_NEAR(cue[k], pan * rig.source()[k], 1e-5) << k;
  }
}

TEST(RenderEndToEnd, TalkbackDucksItsTargetAndReachesIt) {
  std::string const silentTalker = R"({"id":"m","buses":[{"id":"b1"}],
      "talkbacks":[{"id":"tb","source":"low","targets":["b1"],"dimDb":-12,"gainDb":-120}],
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,
                   "sends":[{"bus":"b1","on":true}]}]})";
  std::string const outputs = outputFrom("m", "program", "b1", "aux");
  Rig duck;
  Rig ref;
  auto const& ducked = duck.record("aux");
  auto const& plain = ref.record("aux");
  duck.apply(doc(silentTalker, outputs));
  ref.apply(doc(silentTalker, outputs));
  duck.engine().store().talkbackStates.at(k2("m", "tb"))->on.store(true);
  duck.run(8);
  ref.run(8);
  std::vector<double> const r = ratio(ducked, plain);
  for (std::size_t k = 4 * kBlock; k < r.size(); ++k) {
    if (!std::isnan(r[k])) {
      ASSERT_NEAR(r[k], dbToGain(-12.0), 1e-4) << k;
    }
  }

  // A channel-less bus carries the talkback's source alone (mono source to both channels).
  Rig talk;
  auto const& bus = talk.record("aux");
  std::vector<float> low;
  talk.onBlock = [&](Plan const& plan) {
    low.insert(low.end(), plan.sources[1].output.ptrs[0], plan.sources[1].output.ptrs[0] + kBlock);
  };
  talk.apply(doc(R"({"id":"m","buses":[{"id":"b1"}],
      "talkbacks":[{"id":"tb","source":"low","targets":["b1"]}]})",
                 outputs));
  talk.engine().store().talkbackStates.at(k2("m", "tb"))->on.store(true);
  talk.run(6);
  for (std::size_t k = 3 * kBlock; k < bus.size(); ++k) {
    ASSERT_NEAR(bus[k], low[k - kLookahead], 1e-5) << k;
  }
}

TEST(RenderEndToEnd, MeterKeysFollowProcessingOrderAfterSidechains) {
  Rig rig;
  ApplyOutcome const outcome = rig.apply(
      R"("mixes":[{"id":"m","views":[{"id":"program"},{"id":"preview"}],
        "channels":[{"key":"duck","strip":{"compressor":{"sidechain":"voice"}}},{"key":"voice"}]}])");
  ASSERT_TRUE(outcome.applied);
  std::map<std::string, std::uint16_t> const want = {{"m/program/voice", 0},
                                                     {"m/preview/voice", 1},
                                                     {"m/program/duck", 2},
                                                     {"m/preview/duck", 3},
                                                     {"m/program/bus:program", 4},
                                                     {"m/preview/bus:program", 5},
                                                     {"cue", 6}};
  EXPECT_EQ(outcome.meterIds, want);
  rig.run(1);
  Plan const& plan = *rig.engine().currentPlan();
  EXPECT_EQ(plan.meters.size(), 7u);
  EXPECT_EQ(plan.meterFirst.back(), 12);  // the cue point's first channel: total - 2
}

TEST(RenderEndToEnd, LoudnessIsMeasuredUnderItsKeys) {
  Rig rig;
  rig.apply(doc(R"({"id":"m","buses":[{"id":"b1"}],
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"sends":[{"bus":"b1","on":true}]}]})",
                outputFrom("m", "program", "program")));
  rig.run(40);  // 213 ms: one momentary window
  StateStore& store = rig.engine().store();
  std::vector<std::string> keys;
  for (auto const& [key, state] : store.loudnessStates) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"m/program/bus:b1", "m/program/bus:program"}));
  for (auto const& [key, state] : store.loudnessStates) {
    EXPECT_GT(state->meter.momentary.load(), -30.0f) << key;
  }
}

TEST(RenderEndToEnd, ReapplyingAnUnchangedDocumentIsBitIdentical) {
  std::string const show =
      doc(R"({"id":"m","layout":"5.1","scenes":[{"id":"s"}],
      "views":[{"id":"program","open":["s"]}],"buses":[{"id":"b1","layout":"stereo"}],
      "program":{"faderDb":-3,"delayMs":7,"strip":{"compressor":{"thresholdDb":-30}}},
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"scene":"s","pan":0.3,
                   "delayMs":3,"strip":{"eq":[{"type":"peak","frequency":1000,"gainDb":6}]},
                   "sends":[{"bus":"b1","on":true,"gainDb":-3}]},
                  {"key":"b","source":{"ref":"low"},"muted":false,"pan":{"x":0.5,"y":-0.5}}]})",
          outputFrom("m", "program", "program") + "," + outputFrom("m", "program", "b1", "aux"));
  Rig once;
  Rig twice;
  auto const& a = once.record("out", 4);
  auto const& b = twice.record("out", 4);
  auto const& auxA = once.record("aux", 1);
  auto const& auxB = twice.record("aux", 1);
  once.apply(show);
  twice.apply(show);
  once.run(12);
  twice.run(5);
  EXPECT_TRUE(twice.apply(show).applied);
  twice.run(7);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a, b);
  EXPECT_EQ(auxA, auxB);
  float peak = 0.0f;
  for (float s : a) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.01f);
}

TEST(RenderEndToEnd, RemovedBusPrunesItsStates) {
  std::string const withBus = doc(R"({"id":"m","buses":[{"id":"b1","strip":{"gate":{}}}],
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,
        "sends":[{"bus":"b1","on":true}],"strip":{"compressor":{"sidechain":"bus:b1"}}}]})",
                                  outputFrom("m", "program", "b1"));
  std::string const withoutBus =
      doc(R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})",
          outputFrom("m", "program", "program"));
  Rig rig;
  rig.apply(withBus);
  rig.run(4);
  StateStore& store = rig.engine().store();
  std::string const bus = k2("m", "b1");
  ASSERT_TRUE(store.busLimiters.contains(bus));
  ASSERT_TRUE(store.keyStates.contains(k2("m", "bus:b1")));
  auto const limiter = store.busLimiters.at(bus);
  rig.apply(withoutBus);
  rig.run(4);
  EXPECT_FALSE(store.ramps.contains(k3("bus", "m", "b1")));
  EXPECT_FALSE(store.ramps.contains(k3("send", "m", k2("a", "b1"))));
  EXPECT_FALSE(store.busLimiters.contains(bus));
  EXPECT_FALSE(store.procStates.contains(k2("m", "bus:b1")));
  EXPECT_FALSE(store.keyStates.contains(k2("m", "bus:b1")));
  EXPECT_FALSE(store.loudnessStates.contains("m/program/bus:b1"));
  rig.apply(withBus);
  rig.run(1);
  EXPECT_NE(store.busLimiters.at(bus), limiter);
}

TEST(RenderEndToEnd, RemovedMixFadesOutAndIsRetired) {
  std::string const mix =
      R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})";
  Rig rig;
  auto const& out = rig.record("out");
  rig.apply(doc(mix, outputFrom("m", "program", "program")));
  rig.run(6);
  RampState* master = rig.engine().store().ramps.at(k2("master", "m")).get();
  rig.apply(doc("", outputFrom("m", "program", "program")));
  rig.run(1);
  ASSERT_TRUE(rig.engine().currentPlan()->mixes[0].leaving);
  EXPECT_EQ(rig.engine().currentPlan()->mixes[0].master, master);
  rig.run(9);
  // The leaving fade takes 10 ms (plus the look-ahead still in the limiter); then the mix is
  // retired and its states leave the store.
  std::size_t const at = 6 * kBlock;
  for (std::size_t k = at + kRampFrames + kLookahead; k < out.size(); ++k) {
    ASSERT_EQ(out[k], 0.0f) << k;
  }
  float before = 0.0f;
  for (std::size_t k = at - kBlock; k < at; ++k) before = std::max(before, std::fabs(out[k]));
  float during = 0.0f;
  for (std::size_t k = at; k < at + kRampFrames; ++k) during = std::max(during, std::fabs(out[k]));
  EXPECT_GT(during, 0.0f);
  EXPECT_LE(during, before + 1e-6f);
  EXPECT_TRUE(rig.engine().currentPlan()->mixes.empty());
  EXPECT_FALSE(rig.engine().store().mixCache.contains("m"));
  EXPECT_FALSE(rig.engine().store().stripStates.contains("m"));
  EXPECT_FALSE(rig.engine().store().ramps.contains(k2("master", "m")));
}

// Deliberate deviation, for the reasons below.
// A leaving mix fades through its Program fader and strip as well as its master ramp: a mix
// whose fader is down must not jump to full level, and the output must not jump back by the
// limiter's look-ahead, nor lose the fade's tail still inside it when the mix is retired.
TEST(RenderEndToEnd, LeavingMixFadesThroughItsFaderAndStrip) {
  std::string const mix = R"({"id":"m","program":{"faderDb":-6},
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false}]})";
  Rig test;
  Rig ref;
  auto const& out = test.record("out");
  auto const& expected = ref.record("out");
  test.apply(doc(mix, outputFrom("m", "program", "program")));
  ref.apply(doc(mix, outputFrom("m", "program", "program")));
  test.run(6);
  ref.run(6);
  test.apply(doc("", outputFrom("m", "program", "program")));
  ref.apply(doc(mix, outputFrom("m", "program", "program")));
  test.run(6);
  ref.run(6);
  // out / ref: 1 until the look-ahead has passed, then the master ramp times the channel's own
  // leaving fade, both falling linearly to 0 over 10 ms.
  std::vector<double> const r = ratio(out, expected);
  std::size_t const at = 6 * kBlock + kLookahead;
  for (std::size_t j = 0; j < kRampFrames; ++j) {
    double const ramp = 1.0 - static_cast<double>(j + 1) / kRampFrames;
    if (!std::isnan(r[at + j])) {
      ASSERT_NEAR(r[at + j], ramp * ramp, 5e-3) << j;
    }
  }
}

// Deliberate deviation: the glide starts from the pan state, not the previous plan's matrix.
// A pan change glides from the matrix the block thread last rendered, so two compiles before
// one block glide from what was heard rather than jumping to the skipped plan's matrix.
TEST(RenderEndToEnd, PanGlidesFromTheLastRenderedMatrix) {
  auto mix = [](std::string_view pan) {
    return doc(
        R"({"id":"m","channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"gainDb":-6,"pan":)" +
            std::string(pan) + "}]}",
        outputFrom("m", "program", "program"));
  };
  // Both channels of the stereo channel carry the mono tone: the left gain is the fader times
  // the sum of the matrix's left row (1 at the centre, 2 hard left, 0 hard right). The fader
  // keeps the hard-left tone below the limiter's ceiling.
  auto leftGain = [](Rig& rig) {
    PlanChannel const& ch = rig.engine().currentPlan()->mixes[0].channelList[0];
    double sum = 0.0;
    for (int j = 0; j < ch.cols; ++j) sum += ch.matrix[static_cast<std::size_t>(j)];
    return sum * ch.target;
  };
  Rig rig;
  auto const& left = rig.record("out", 0);
  rig.apply(mix("0"));
  rig.run(4);
  double const centre = leftGain(rig);
  rig.apply(mix("1"));   // never rendered
  rig.apply(mix("-1"));  // taken by the next block
  rig.run(2);
  double const hardLeft = leftGain(rig);
  ASSERT_NE(centre, hardLeft);
  std::size_t const at = 4 * kBlock + kLookahead;
  for (std::size_t j = 0; j < kBlock; j += 5) {
    std::size_t const k = at + j;
    float const src = rig.source()[k - kLookahead];
    if (std::fabs(src) < 0.05f) continue;
    double const want = centre + (hardLeft - centre) * static_cast<double>(j + 1) / kBlock;
    ASSERT_NEAR(left[k] / src, want, 1e-3) << j;
  }
}

}  // namespace
}  // namespace tarnel::audio
