/*
 * Drives a MediaWorker by hand, one runPass at a time, against scripted decoders and a scripted
 * downloader, so that each step of filling a player's window can be checked without waiting for a
 * thread. The fixture registers one player; the first pass opens its file and creates the window,
 * and later passes top it up or answer a new request. The tests play the reader's part by writing
 * the window's request and consumed fields, then check what the worker published in validEnd,
 * endFrame and readyGeneration. A parameterised table covers the ways in which opening a file can
 * end without a window.
 */
#include "audio/engine/media/media_worker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/media/media_fakes.h"

namespace tarnel::audio {
namespace {

using test::RampScript;
using test::rampValue;
using test::ScriptedDecoders;
using test::ScriptedFetch;

// Must agree with the 3000.0 ms that start() puts in the worker's Config: 3000 x 48 = 144000.
constexpr std::int64_t kAhead = 144000;  // 3 s at 48 kHz

// The id comes back in the problem paths, as in players[p1].file. Tests that need a download set
// the remote flag themselves.
Player localPlayer(std::string const& id, std::string const& file) {
  Player p;
  p.id = id;
  p.file = file;
  return p;
}

// What the player does to ask for frames from `start` on.
void request(DecodeWindow& w, std::int64_t start) {
  // The reader's plain fields and the atomics get the same start, so that both views of the window
  // agree.
  w.playerConsumed = w.playerStart = start;
  w.consumed.store(start);
  w.requestStart.store(start);
  // The generation is stored last. The stores are sequentially consistent, so a worker that sees
  // the new number also sees the start that belongs to it; stored first, it could be paired with
  // the old start.
  ++w.playerGeneration;
  w.requestGeneration.store(w.playerGeneration);
}

// The worker answers a request by copying its generation into readyGeneration. Until the two are
// equal, validEnd and endFrame may still describe the previous request.
bool acknowledged(DecodeWindow const& w) {
  return w.readyGeneration.load() == w.playerGeneration;
}

struct WorkerFixture : ::testing::Test {
  // The worker holds plain pointers to both fakes. Members are destroyed in reverse order, so
  // declaring the fakes first keeps them alive until the worker is gone.
  ScriptedDecoders decoders;
  ScriptedFetch fetch;
  std::unique_ptr<MediaWorker> worker;
  std::shared_ptr<MediaPlayer> player;

  // Only registers the player: nothing is opened until the test calls runPass, so a test can still
  // change the list or the scripted answers. The script has to be set first because the pass reads
  // it when it opens the file.
  void start(RampScript script, std::int64_t startFrame = 0, bool withFetch = false) {
    decoders.set("/media/a.wav", {true, script, 0, ""});
    // The last Config value turns the worker's own thread off, which leaves runPass as the one
    // thing that moves the work on.
    worker = std::make_unique<MediaWorker>(&decoders, withFetch ? &fetch : nullptr,
                                           MediaWorker::Config{48000, 3000.0, 5000.0, false});
    player = std::make_shared<MediaPlayer>("p1", 48000, startFrame);
    worker->setPlayers({{player, localPlayer("p1", "/media/a.wav")}});
  }
  // Dereferences the window, so it may be called only after a pass has created it.
  DecodeWindow& window() { return *player->window(); }
  // Both ends are absolute frame numbers, with `to` excluded. ASSERT leaves just this helper on a
  // mismatch; the calling test carries on.
  void expectRamp(std::int64_t from, std::int64_t to, int channels = 2) {
    // 997 is prime, so the samples land at changing offsets within the 4096-frame chunks instead
    // of hitting the same spot in each, at a fraction of the cost of checking every frame.
    for (std::int64_t f = from; f < to; f += 997)
      for (int c = 0; c < channels; ++c)
        ASSERT_FLOAT_EQ(window().frame(f)[c], rampValue(f, c)) << "frame " << f;
  }
};

TEST_F(WorkerFixture, NotThreadedDecodesNothingUntilAPass) {
  start({});
  // The window is created by the pass that opens the file, not by setPlayers, and takeChanged
  // stays false until then.
  EXPECT_EQ(player->window(), nullptr);
  EXPECT_FALSE(worker->takeChanged());
  EXPECT_TRUE(worker->runPass());
  ASSERT_NE(player->window(), nullptr);
  // Reading the flag clears it: one new window is reported once, and the second call returns
  // false.
  EXPECT_TRUE(worker->takeChanged());
  EXPECT_FALSE(worker->takeChanged());
  EXPECT_EQ(window().channels, 2);
  EXPECT_EQ(window().capacity(), 262144);  // 5 s rounded up to a power of two
  EXPECT_DOUBLE_EQ(player->status().durationMs, 10000.0);
}

TEST_F(WorkerFixture, FillsAheadOfTheReaderAndFollowsIt) {
  start({});
  worker->runPass();
  DecodeWindow& w = window();
  EXPECT_TRUE(acknowledged(w));
  // 3 s ahead, in whole chunks of 4096 frames.
  EXPECT_EQ(w.validEnd.load(), 36 * 4096);
  // 144000 / 4096 is 35.2, so the fill takes 36 chunks and ends at 147456, a little beyond the
  // wanted distance.
  EXPECT_GE(w.validEnd.load(), kAhead);
  // The file is 480000 frames long and the fill stops well before that, so the end is not
  // published yet.
  EXPECT_EQ(w.endFrame.load(), DecodeWindow::kUnknownEnd);
  expectRamp(0, w.validEnd.load());
  EXPECT_FALSE(worker->runPass());  // far enough ahead: idle

  // The reader moves on; the worker refills behind it without ever overwriting frames above
  // `consumed`.
  w.playerConsumed = 100000;
  // With 100000 frames consumed the target becomes 244000. The frames still to be read span less
  // than the capacity of 262144, so the refill can wrap around without touching them.
  w.consumed.store(100000);
  EXPECT_TRUE(worker->runPass());
  EXPECT_GE(w.validEnd.load(), 100000 + kAhead);
  expectRamp(100000, w.validEnd.load());
}

TEST_F(WorkerFixture, NewRequestSeeksAndPublishesFromTheRequestStart) {
  start({});
  worker->runPass();
  DecodeWindow& w = window();
  // Frame 300000 lies beyond the 147456 frames decoded so far, so the worker has to move the
  // decoder instead of reading on.
  request(w, 300000);
  // The old acknowledgement must lapse at once, before any pass, or the reader would take the old
  // frames for the new ones.
  EXPECT_FALSE(acknowledged(w));
  worker->runPass();
  EXPECT_TRUE(acknowledged(w));
  EXPECT_EQ(decoders.log->seeks.back(), 300000);
  // One chunk of slack: the fill has to reach at least 439904, and the exact chunk on which it
  // stops is left open.
  EXPECT_GE(w.validEnd.load(), 300000 + kAhead - 4096);
  expectRamp(300000, w.validEnd.load());
}

TEST_F(WorkerFixture, EndOfAKnownFileIsPublishedAndThenIdle) {
  RampScript s;
  // Two whole chunks give 8192 frames and a third gives the last 1808, so the end falls inside a
  // chunk and validEnd must not be rounded up to 12288.
  s.frames = 10000;
  start(s);
  worker->runPass();
  DecodeWindow& w = window();
  EXPECT_EQ(w.validEnd.load(), 10000);
  EXPECT_EQ(w.endFrame.load(), 10000);
  expectRamp(0, 10000);
  // Asked twice, since a finished file must stay idle: a pass that kept reporting work at the end
  // would keep a worker loop busy for nothing.
  EXPECT_FALSE(worker->runPass());
  EXPECT_FALSE(worker->runPass());
}

TEST_F(WorkerFixture, RequestPastTheEndPublishesTheEndAtOnce) {
  RampScript s;
  s.frames = 10000;
  start(s);
  worker->runPass();
  // Counted before the request, so that the final check sees only the seeks this request causes.
  std::size_t const seeks = decoders.log->seeks.size();
  request(window(), 20000);
  worker->runPass();
  EXPECT_TRUE(acknowledged(window()));
  // An empty range at the requested start: validEnd and endFrame are both 20000, not the file's
  // 10000, so the reader finds the end exactly where it stands and does not wait for frames.
  EXPECT_EQ(window().validEnd.load(), 20000);
  EXPECT_EQ(window().endFrame.load(), 20000);
  EXPECT_EQ(decoders.log->seeks.size(), seeks);  // no seek beyond a known end
}

TEST_F(WorkerFixture, UnknownLengthEndsWhereTheDecoderEnds) {
  RampScript s;
  s.frames = 5000;
  // With no length reported, the duration is given as -1 and the end becomes known only when the
  // decoder runs dry, here after 5000 frames.
  s.reportLength = false;
  start(s);
  worker->runPass();
  EXPECT_DOUBLE_EQ(player->status().durationMs, -1.0);
  EXPECT_EQ(window().endFrame.load(), 5000);
  // Past the end of an unknown length: the decoder's seek fails, the end is where asked.
  request(window(), 9000);
  worker->runPass();
  // Unlike a file of known length, this one is worth a seek, because only the decoder can tell
  // that 9000 is too far.
  EXPECT_EQ(decoders.log->seeks.back(), 9000);
  EXPECT_EQ(window().endFrame.load(), 9000);
  EXPECT_EQ(window().validEnd.load(), 9000);
}

TEST_F(WorkerFixture, ReadErrorKeepsWhatWasDecodedAndEnds) {
  RampScript s;
  // The failure falls in the second chunk (4096 to 8191). The 1904 frames decoded before it have
  // to be kept, so the end is 6000 and not 4096.
  s.failAt = 6000;
  start(s);
  worker->runPass();
  EXPECT_EQ(window().endFrame.load(), 6000);
  expectRamp(0, 6000);
  auto problems = worker->takeProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], (Problem{"players[p1].file", ProblemCode::unsupported_audio,
                                  "Decoding stopped part way through the file."}));
  // A file that breaks off part way still has frames to play, so the player is not marked as
  // failed; it simply ends early.
  EXPECT_FALSE(player->failed());
  // takeProblems hands the list over and empties it, so one error is reported once.
  EXPECT_TRUE(worker->takeProblems().empty());
}

TEST_F(WorkerFixture, ForeignRateIsConvertedAndSeeksAheadOfTheRequest) {
  RampScript s;
  s.sampleRate = 24000;
  // 240000 frames at 24 kHz last 10 s, the same 10000 ms as the default script; the duration must
  // come from the file's rate, not the engine's.
  s.frames = 240000;
  s.sine = true;
  start(s);
  worker->runPass();
  EXPECT_DOUBLE_EQ(player->status().durationMs, 10000.0);
  // Requests are in engine frames: 48000 at 48 kHz is one second, which is source frame 24000.
  request(window(), 48000);
  worker->runPass();
  // Source frame 24000 less 64 settling frames; 128 converted frames dropped.
  EXPECT_EQ(decoders.log->seeks.back(), 24000 - 64);
  DecodeWindow& w = window();
  ASSERT_TRUE(acknowledged(w));
  EXPECT_GT(w.validEnd.load(), 48000 + 100000);
  double worst = 0.0;
  // 4800 frames are 100 ms, or 100 periods of the sine.
  for (std::int64_t f = 48000; f < 48000 + 4800; ++f) {
    double const want = 0.5 * std::sin(2.0 * M_PI * 1000.0 * double(f) / 48000.0);
    worst = std::max(worst, std::fabs(w.frame(f)[0] - want));
  }
  // One period is 48 frames, so a result shifted by a single frame would be off by up to about
  // 0.065. The limit of 0.01 therefore catches an error of one frame in the number dropped.
  EXPECT_LT(worst, 0.01);  // the 1 kHz sine at 48 kHz, in phase with the request
}

// Deliberate deviation: the decode buffer follows the file's real channel count.
TEST_F(WorkerFixture, MoreThan64ChannelsKeepsTheFirst64) {
  RampScript s;
  s.channels = 70;
  s.frames = 9000;
  start(s);
  worker->runPass();
  ASSERT_EQ(window().channels, 64);
  // Frame 0 would look right with any source stride; the later frames show that the decoder's data
  // is stepped through by 70 channels and not by 64. 4095 and 4096 lie on either side of a chunk
  // boundary and 8999 is the last frame.
  for (std::int64_t f : {0, 4095, 4096, 8999})
    for (int c : {0, 33, 63}) EXPECT_FLOAT_EQ(window().frame(f)[c], rampValue(f, c));
}

TEST_F(WorkerFixture, SamePlayerKeepsItsFeederAndANewOneOpensAgain) {
  start({});
  worker->runPass();
  DecodeWindow* first = player->window();
  // The list is a new one but holds the same MediaPlayer object, so the open file and the window
  // carry on and playback is not disturbed.
  worker->setPlayers({{player, localPlayer("p1", "/media/a.wav")}});
  worker->runPass();
  EXPECT_EQ(player->window(), first);
  EXPECT_EQ(decoders.opened().size(), 1u);

  // The id and file are the same but the object is new. Feeders go by the object, so the file is
  // opened a second time and the new player gets a window of its own.
  auto fresh = std::make_shared<MediaPlayer>("p1", 48000, 0);
  worker->setPlayers({{fresh, localPlayer("p1", "/media/a.wav")}});
  worker->runPass();
  EXPECT_EQ(decoders.opened().size(), 2u);
  EXPECT_NE(fresh->window(), nullptr);
}

// Deliberate deviation: two feeders would write one window.
TEST_F(WorkerFixture, APlayerListedTwiceGetsOneFeeder) {
  start({});
  worker->setPlayers(
      {{player, localPlayer("p1", "/media/a.wav")}, {player, localPlayer("p1", "/media/a.wav")}});
  worker->runPass();
  // A second pass gives a wrongly added second feeder another chance to open the file or to write
  // into the window.
  worker->runPass();
  EXPECT_EQ(decoders.opened().size(), 1u);
  ASSERT_NE(player->window(), nullptr);
  EXPECT_TRUE(acknowledged(window()));
  expectRamp(0, window().validEnd.load());
}

TEST_F(WorkerFixture, TransportPlayerWindowStartsAtItsInPoint) {
  start({}, 96000);
  worker->runPass();
  // No request is made by the test: the start frame given to the player is its first request, so
  // decoding begins at 96000 (2 s) and nothing before it is read.
  EXPECT_EQ(decoders.log->seeks.front(), 96000);
  EXPECT_TRUE(acknowledged(window()));
  expectRamp(96000, window().validEnd.load());
}

TEST_F(WorkerFixture, PendingDownloadWaitsThenPlaysTheFetchedFile) {
  start({}, 0, true);
  Player remote = localPlayer("r", "https://example.test/a.wav");
  remote.remote = true;
  auto rp = std::make_shared<MediaPlayer>("r", 48000, 0);
  // This list replaces the one from start() before any pass ran, so the local player is dropped
  // without its file being opened.
  worker->setPlayers({{rp, remote}});
  // Waiting for a download counts as no work, and each pass asks the fetcher again, which makes
  // two calls for two passes.
  EXPECT_FALSE(worker->runPass());
  EXPECT_FALSE(worker->runPass());
  EXPECT_EQ(fetch.calls(), 2);
  EXPECT_EQ(rp->window(), nullptr);
  EXPECT_TRUE(worker->takeProblems().empty());
  // From here the fetcher answers with a local path. The decoder must be given that path, not the
  // address.
  fetch.set("https://example.test/a.wav", {FetchResult::kReady, "/media/a.wav", ""});
  EXPECT_TRUE(worker->runPass());
  ASSERT_NE(rp->window(), nullptr);
  EXPECT_EQ(decoders.opened().back(), "/media/a.wav");
}

// One row of the table below: the first group of fields sets up the player and what its fetcher
// and decoder answer, the rest is what must come out. `code` and `message` are compared only when
// expectProblem is set.
struct FailureCase {
  char const* name;
  bool remote;
  bool withFetch;
  bool withDecoders;
  FetchResult fetched;
  ScriptedDecoders::Answer answer;
  bool expectProblem;
  ProblemCode code;
  std::string message;
  bool failed;
  bool silent;
  std::int32_t state;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(FailureCase const& c, std::ostream* os) {
  *os << c.name;
}

class WorkerFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkerFailures, ReportsTheProblemAndMarksThePlayer) {
  FailureCase const& t = GetParam();
  ScriptedDecoders decoders;
  ScriptedFetch fetch;
  // Both answers are scripted for every row; `remote` decides below which one is asked for first.
  decoders.set("/m/x", t.answer);
  fetch.set("https://h/x", t.fetched);
  MediaWorker worker(t.withDecoders ? &decoders : nullptr, t.withFetch ? &fetch : nullptr,
                     {48000, 3000.0, 5000.0, false});
  auto player = std::make_shared<MediaPlayer>("p9", 48000, 0);
  Player settings = localPlayer("p9", t.remote ? "https://h/x" : "/m/x");
  settings.remote = t.remote;
  worker.setPlayers({{player, settings}});
  // A pass that ends in failure or silence still counts as work, because the player's state has
  // changed.
  EXPECT_TRUE(worker.runPass());
  auto problems = worker.takeProblems();
  if (t.expectProblem) {
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], (Problem{"players[p9].file", t.code, t.message}));
  } else {
    EXPECT_TRUE(problems.empty());
  }
  // Failed and silent are separate outcomes: a file without audio makes the player silent and
  // reports nothing, while the other rows report a problem and fail the player.
  EXPECT_EQ(player->failed(), t.failed);
  EXPECT_EQ(player->silent(), t.silent);
  EXPECT_EQ(player->window(), nullptr);
  EXPECT_EQ(player->status().state, t.state);
  // Done: later passes do nothing and report nothing.
  EXPECT_FALSE(worker.runPass());
  EXPECT_TRUE(worker.takeProblems().empty());
}

RampScript noChannels() {
  RampScript s;
  s.channels = 0;
  return s;
}
// A rate of zero is refused as an unusable format, before any ratio is formed; a rate of 1 passes
// that check and is refused by the converter, with another message.
RampScript noRate() {
  RampScript s;
  s.sampleRate = 0;
  return s;
}
RampScript rate(std::int32_t sampleRate) {
  RampScript s;
  s.sampleRate = sampleRate;
  return s;
}

// Rows are filled by position, so a field added to or moved within FailureCase shifts the booleans
// without a compile error. The number in the decoder's answer picks the outcome: 1 reports
// missing_file, 2 unsupported_audio, and 3 leaves a silent player. An empty message is replaced by
// a general text. Row names become part of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFailures,
    ::testing::Values(FailureCase{"RemoteWithoutFetch",
                                  true,
                                  false,
                                  true,
                                  {},
                                  {},
                                  true,
                                  ProblemCode::feature_unavailable,
                                  "This engine cannot fetch remote files; the player is silent.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"DownloadFailed",
                                  true,
                                  true,
                                  true,
                                  {FetchResult::kFailed, "", "The server did not send the file."},
                                  {},
                                  true,
                                  ProblemCode::missing_file,
                                  "The server did not send the file.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"DownloadFailedSilently",
                                  true,
                                  true,
                                  true,
                                  {FetchResult::kFailed, "", ""},
                                  {},
                                  true,
                                  ProblemCode::missing_file,
                                  "The file could not be downloaded.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"NoDecoders",
                                  false,
                                  false,
                                  false,
                                  {},
                                  {},
                                  true,
                                  ProblemCode::feature_unavailable,
                                  "This engine has no decoders; the player is silent.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"NoAudio",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {false, {}, 3, "The file has no audio."},
                                  false,
                                  ProblemCode::invalid,
                                  "",
                                  false,
                                  true,
                                  1},
                      FailureCase{"Missing",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {false, {}, 1, "The file is not there."},
                                  true,
                                  ProblemCode::missing_file,
                                  "The file is not there.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"MissingNoMessage",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {false, {}, 1, ""},
                                  true,
                                  ProblemCode::missing_file,
                                  "The file's audio cannot be decoded.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"Undecodable",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {false, {}, 2, "Bad codec."},
                                  true,
                                  ProblemCode::unsupported_audio,
                                  "Bad codec.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"NoChannels",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {true, noChannels(), 0, ""},
                                  true,
                                  ProblemCode::unsupported_audio,
                                  "The file's audio format is not usable.",
                                  true,
                                  false,
                                  6},
                      FailureCase{"NoRate",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {true, noRate(), 0, ""},
                                  true,
                                  ProblemCode::unsupported_audio,
                                  "The file's audio format is not usable.",
                                  true,
                                  false,
                                  6},
                      // Deliberate deviation: a rate the converter cannot take fails the player.
                      // 48000 / 1 is beyond what the converter runs (at most 256).
                      FailureCase{"RateBeyondTheConverter",
                                  false,
                                  false,
                                  true,
                                  {},
                                  {true, rate(1), 0, ""},
                                  true,
                                  ProblemCode::unsupported_audio,
                                  "The file's sample rate cannot be converted.",
                                  true,
                                  false,
                                  6}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnel::audio
