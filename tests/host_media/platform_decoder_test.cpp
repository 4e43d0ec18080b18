// The platform decoder on the scripted asset: open codes, track and format choice, and how
// timestamped buffers become a gapless stream with exact positions.

#include "audio/host/mac/platform_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/host/platform/scripted_asset.h"

namespace tarnel::audio {
namespace {

using platform::AssetLog;
using platform::AssetScript;
using platform::AssetTrack;
using platform::contiguousBuffers;
using platform::MediaTime;
using platform::ScriptedBuffer;
using platform::scriptedSample;

// Scripts a fake asset, opens it through the decoder's real entry point and checks what comes out.
// A test takes the stereo script built here, edits it, and hands it to openScript, which returns
// the open result together with a log of what the decoder asked of the asset. Tests of the audio
// read it back through readAll and turn samples into frame codes with codeAt. At the default 48000
// Hz a buffer's codes usually equal its frame positions, so a dropped, repeated or shifted frame
// shows up as a wrong number.
AssetScript stereoScript(std::vector<ScriptedBuffer> buffers) {
  AssetScript s;
  s.tracks = {{true, 2}};
  s.duration = MediaTime::at(1, 1);
  s.buffers = std::move(buffers);
  return s;
}

// The log is shared with the scripted asset, so a test can still inspect it after the decoder has
// taken the asset over, and again after a later seek.
struct Opened {
  DecoderOpen open;
  std::shared_ptr<AssetLog> log;
};

// The script is taken by value and moved into the asset, so a test can open the same script again
// or go on using its own copy.
Opened openScript(AssetScript script, int rate = 48000) {
  auto log = std::make_shared<AssetLog>();
  DecoderOpen open = openAssetDecoder(platform::makeScriptedAsset(std::move(script), log), rate);
  return {std::move(open), log};
}

// Reads everything in chunks of `chunk` frames; stops at 0 or -1.
std::vector<float> readAll(Decoder& d, int chunk, int channels, int* last = nullptr) {
  // last is overwritten after each read, so it ends as the value that stopped the loop: 0 for a
  // normal end, -1 for a failure. The frames read before a failure are still returned.
  std::vector<float> out;
  std::vector<float> buf(std::size_t(chunk) * std::size_t(channels));
  for (;;) {
    int const got = d.read(buf.data(), chunk);
    if (last) *last = got;
    if (got <= 0) break;
    // A read may return fewer frames than asked, so got frames are kept and not the whole chunk;
    // the rest of buf is left from earlier reads.
    out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
  }
  return out;
}

// The frame code of an output frame of a stereo stream (-1 for silence, -2 for a mismatch).
std::int64_t codeAt(std::vector<float> const& s, std::size_t frame) {
  // The left sample alone gives the code: 641 gives (641 - 1) / 64 = 10. Encoding that code again
  // and comparing both channels exactly catches swapped channels, altered values and frames mixed
  // from two places. Silence is tested first because zero samples belong to no code. The largest
  // codes here stay far below 2^24 after scaling, so a float holds them exactly.
  float const l = s[frame * 2], r = s[frame * 2 + 1];
  if (l == 0.0f && r == 0.0f) return -1;
  std::int64_t const code = (std::int64_t(l) - 1) / 64;
  return scriptedSample(code, 0) == l && scriptedSample(code, 1) == r ? code : -2;
}

TEST(PlatformDecoder, OpenCodesAndTexts) {
  struct Case {
    char const* name;
    // Lambdas without captures convert to plain function pointers, so each row can carry its own
    // change to an otherwise good script.
    void (*edit)(AssetScript&);
    int code;
    char const* message;
  };
  Case const cases[] = {
      {"opens", [](AssetScript&) {}, 0, ""},
      {"not an asset", [](AssetScript& s) { s.opens = false; }, 2, "macOS cannot read this file."},
      {"unreadable", [](AssetScript& s) { s.readable = false; }, 2, "macOS cannot read this file."},
      {"no audio track", [](AssetScript& s) { s.tracks.clear(); }, 3, "The file has no audio."},
      {"no reader", [](AssetScript& s) { s.readersBeforeFailure = 0; }, 2,
       "macOS cannot decode this file's audio."},
      {"output refused", [](AssetScript& s) { s.refusesOutput = true; }, 2,
       "macOS cannot decode this file's audio."},
      {"start fails", [](AssetScript& s) { s.startFails = true; }, 2,
       "macOS cannot decode this file's audio."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    AssetScript s = stereoScript(contiguousBuffers(0, 100, 50, 48000));
    c.edit(s);
    Opened o = openScript(s);
    EXPECT_EQ(o.open.code, c.code);
    EXPECT_EQ(o.open.message, c.message);
    // The decoder must be present exactly when the code is 0: a failed open hands back none, and a
    // successful one is never empty.
    EXPECT_EQ(o.open.decoder != nullptr, c.code == 0);
  }
}

TEST(PlatformDecoder, ChoosesFirstEnabledTrackElseFirstTrack) {
  struct Case {
    std::vector<AssetTrack> tracks;
    std::size_t chosen;
    int channels;
  };
  // In the second row track 0 is disabled and tracks 1 and 2 are enabled, so index 1 wins: neither
  // the first track nor the last enabled one. The differing channel counts prove that the format
  // comes from the chosen track too.
  Case const cases[] = {
      {{{true, 2}}, 0, 2},
      {{{false, 1}, {true, 6}, {true, 2}}, 1, 6},
      {{{false, 1}, {false, 6}}, 0, 1},  // none enabled: a disabled track still plays
  };
  for (Case const& c : cases) {
    AssetScript s = stereoScript({});
    s.tracks = c.tracks;
    Opened o = openScript(s);
    ASSERT_EQ(o.open.code, 0);
    // Exactly one track may be handed to the reader. The size is asserted first because the next
    // line indexes the log.
    ASSERT_EQ(o.log->tracks.size(), 1u);
    EXPECT_EQ(o.log->tracks[0], c.chosen);
    EXPECT_EQ(o.open.decoder->format().channels, c.channels);
  }
}

TEST(PlatformDecoder, AsksForInterleavedFloatWithClampedChannelsAndLayout) {
  struct Case {
    int trackChannels;
    int channels;
    std::uint32_t layout;
  };
  // A count of 0 falls back to stereo and 100 is clamped to 64. The layout follows the clamped
  // count, not the track's: its low part is the channel count, and 0x40 is 64. One and two
  // channels need no layout.
  Case const cases[] = {
      {0, 2, platform::kLayoutNone},  // no stream description
      {1, 1, platform::kLayoutNone},
      {2, 2, platform::kLayoutNone},
      {3, 3, 0x930003},  // discrete, in order
      {5, 5, 0x930005},
      {6, 6, 0x790006},  // 5.1: L R C LFE Ls Rs
      {8, 8, 0x800008},  // 7.1: L R C LFE Ls Rs Rls Rrs
      {64, 64, 0x930040},
      {100, 64, 0x930040},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.trackChannels);
    AssetScript s = stereoScript({});
    s.tracks = {{true, c.trackChannels}};
    Opened o = openScript(s, 44100);
    ASSERT_EQ(o.open.code, 0);
    // One format request is expected per open. Its rate is the 44100 passed to openScript, which
    // differs from the 48000 default, so a decoder that ignored the argument would fail here.
    ASSERT_EQ(o.log->formats.size(), 1u);
    platform::PcmFormat const& f = o.log->formats[0];
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.layout, c.layout);
    EXPECT_EQ(f.rate, 44100);
    EXPECT_EQ(f.bitDepth, 32);
    EXPECT_TRUE(f.isFloat);
    EXPECT_FALSE(f.nonInterleaved);
    EXPECT_FALSE(f.bigEndian);
    EXPECT_EQ(o.open.decoder->format().channels, c.channels);
  }
}

TEST(PlatformDecoder, RateDefaultsTo48000AndFramesRoundHalfAway) {
  struct Case {
    int askedRate;
    MediaTime duration;
    int rate;
    std::int64_t frames;
  };
  // The frame count is duration times the resolved rate, rounded to nearest: 10001/20000 s at
  // 48000 is 24002.4 and gives 24002, while 1/96000 s is exactly 0.5 and gives 1. A rate of zero
  // or below becomes 48000. A duration without a value gives -1, which keeps an unknown length
  // apart from an empty file's 0.
  Case const cases[] = {
      {0, MediaTime::at(1, 1), 48000, 48000},
      {-44100, MediaTime::at(1, 1), 48000, 48000},
      {44100, MediaTime::at(2, 1), 44100, 88200},
      {48000, MediaTime::at(44100, 44100), 48000, 48000},
      {48000, MediaTime::at(1, 3), 48000, 16000},
      {48000, MediaTime::at(1, 96000), 48000, 1},          // half a frame: away from zero
      {48000, MediaTime::at(3, 96000 * 2), 48000, 1},      // 0.75 frames
      {48000, MediaTime::at(1, 192000), 48000, 0},         // a quarter frame
      {48000, MediaTime::at(10001, 20000), 48000, 24002},  // 24002.4
      {48000, MediaTime::none(), 48000, -1},
  };
  for (Case const& c : cases) {
    AssetScript s = stereoScript({});
    s.duration = c.duration;
    Opened o = openScript(s, c.askedRate);
    ASSERT_EQ(o.open.code, 0);
    DecoderFormat const f = o.open.decoder->format();
    EXPECT_EQ(f.sampleRate, c.rate);
    EXPECT_EQ(f.frames, c.frames) << c.duration.value << "/" << c.duration.scale;
    // The reader must be asked for the same rate the decoder reports, or positions and samples
    // would disagree. Using at() turns a missing log entry into a test failure instead of an
    // invalid access.
    EXPECT_EQ(o.log->formats.at(0).rate, c.rate);
  }
}

// Expected stream: per output frame, the frame code or -1 for silence.
struct StreamCase {
  char const* name;
  std::vector<ScriptedBuffer> buffers;
  // A run {1100, 900} stands for codes 1100 to 1999 in order, while {-1, 100} is 100 silent
  // frames; the -1 does not count up.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // (first code or -1, length)
};

// Time and code are separate arguments so that a test can place recognisable data anywhere: code
// 960 at 882/44100 s shows both where the buffer landed and which data it carried.
ScriptedBuffer buf(std::int64_t pts, std::int32_t scale, std::int64_t frames, std::int64_t code) {
  ScriptedBuffer b;
  b.pts = MediaTime::at(pts, scale);
  b.frames = frames;
  b.firstCode = code;
  return b;
}

TEST(PlatformDecoder, TimestampsBecomeAGaplessStream) {
  // Code 5000 lies far from the neighbouring codes, so the output shows that this data was placed
  // at frame 300 purely because the stream had reached it.
  ScriptedBuffer untimed = buf(0, 1, 100, 5000);
  untimed.pts = MediaTime::none();
  ScriptedBuffer noData = buf(300, 48000, 100, 300);
  noData.noData = true;
  // The rules compare a buffer's start with the frames already delivered. A later start is filled
  // with silence: 1100 against 1000 gives 100 silent frames. An earlier start loses its overlap: a
  // buffer at 900 with 1100 frames drops its first 100 and adds 1000, ending at 2000. A buffer at
  // 200 with 100 frames adds nothing.
  StreamCase const cases[] = {
      {"contiguous", contiguousBuffers(0, 1000, 128, 48000), {{0, 1000}}},
      {"gap of 100 frames",
       {buf(0, 48000, 1000, 0), buf(1100, 48000, 900, 1100)},
       {{0, 1000}, {-1, 100}, {1100, 900}}},
      {"overlap dropped", {buf(0, 48000, 1000, 0), buf(900, 48000, 1100, 900)}, {{0, 2000}}},
      {"buffer wholly inside what was delivered",
       {buf(0, 48000, 1000, 0), buf(200, 48000, 100, 200), buf(1000, 48000, 100, 1000)},
       {{0, 1100}}},
      {"missing time continues where the stream stands",
       {buf(0, 48000, 300, 0), untimed, buf(400, 48000, 100, 400)},
       {{0, 300}, {5000, 100}, {400, 100}}},
      {"first buffer late: leading silence", {buf(250, 48000, 50, 250)}, {{-1, 250}, {250, 50}}},
      {"another timescale",
       {buf(0, 44100, 480, 0), buf(882, 44100, 100, 960)},
       {{0, 480}, {-1, 480}, {960, 100}}},  // 882/44100 s = frame 960 at 48 kHz
      {"rounding half away", {buf(1, 96000, 10, 1)}, {{-1, 1}, {1, 10}}},
      {"no data block is silence",
       {buf(0, 48000, 300, 0), noData, buf(400, 48000, 10, 400)},
       {{0, 300}, {-1, 100}, {400, 10}}},
  };
  for (StreamCase const& c : cases) {
    // The result must not depend on how the caller slices its reads. One frame at a time stops
    // inside every gap and buffer, 7 and 256 straddle their edges, and 4096 is longer than any
    // stream in the table.
    for (int chunk : {1, 7, 256, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Opened o = openScript(stereoScript(c.buffers));
      ASSERT_EQ(o.open.code, 0);
      int last = 1;
      std::vector<float> const s = readAll(*o.open.decoder, chunk, 2, &last);
      EXPECT_EQ(last, 0);
      std::size_t frame = 0;
      for (auto [first, length] : c.runs) {
        for (std::int64_t i = 0; i < length; ++i, ++frame) {
          // This stops the test before codeAt would index past the end when the stream is too
          // short; the size check after the runs catches one that is too long.
          ASSERT_LT(frame * 2, s.size());
          ASSERT_EQ(codeAt(s, frame), first < 0 ? -1 : first + i) << "frame " << frame;
        }
      }
      EXPECT_EQ(s.size(), frame * 2);
    }
  }
}

// A data block shorter than its buffer's frames is never read past: a run that does not fit in
// it is silence, runs that fit are copied.
TEST(PlatformDecoder, ShortDataBlockIsNotReadPast) {
  ScriptedBuffer shortData = buf(0, 48000, 100, 0);
  shortData.shortData = true;  // holds 99 frames
  struct Case {
    int chunk;
    std::int64_t realFrames;
  };
  // With 99 frames held, one read of 100 does not fit and is all silence. Reads of 50 copy frames
  // 0 to 49, then the run up to 100 does not fit. Single frames copy 99 and leave just the last
  // one silent.
  for (Case c : {Case{100, 0}, Case{50, 50}, Case{1, 99}}) {
    Opened o = openScript(stereoScript({shortData}));
    std::vector<float> const s = readAll(*o.open.decoder, c.chunk, 2);
    // Silence replaces the missing data without shortening the stream: 100 frames of two channels
    // are 200 samples.
    ASSERT_EQ(s.size(), 200u);
    for (std::int64_t f = 0; f < 100; ++f)
      EXPECT_EQ(codeAt(s, std::size_t(f)), f < c.realFrames ? f : -1) << c.chunk << " " << f;
  }
}

TEST(PlatformDecoder, SeekLandsOnTheAskedFrame) {
  struct Case {
    std::int64_t seek;
    std::int64_t expectFirst;  // code of the first frame read, -1 none
    std::int64_t asked;        // the start time given to the reader, in frames
  };
  // A negative target is clamped to 0, but one at or past the end is passed on unchanged and
  // leaves nothing to read. Such a seek still succeeds; the end appears at the next read.
  Case const cases[] = {{1000, 1000, 1000}, {0, 0, 0},          {-5, 0, 0},
                        {4095, 4095, 4095}, {9999, 9999, 9999}, {10000, -1, 10000},
                        {20000, -1, 20000}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.seek);
    Opened o = openScript(stereoScript(contiguousBuffers(0, 10000, 1024, 48000)));
    ASSERT_EQ(o.open.code, 0);
    ASSERT_TRUE(o.open.decoder->seek(c.seek));
    // The open starts the first reader and the seek starts another, so entry 1 belongs to the
    // seek.
    ASSERT_EQ(o.log->starts.size(), 2u);
    EXPECT_EQ(o.log->starts[1].value, c.asked);
    EXPECT_EQ(o.log->starts[1].scale, 48000);
    EXPECT_EQ(o.log->cancels, 1);  // the reader of the open
    std::vector<float> const s = readAll(*o.open.decoder, 333, 2);
    if (c.expectFirst < 0) {
      EXPECT_TRUE(s.empty());
      continue;
    }
    // Seeking to 4095 leaves 10000 - 4095 = 5905 frames. Checking the length and then the codes
    // shows that nothing is skipped or repeated after the landing point.
    ASSERT_EQ(s.size(), std::size_t(10000 - c.expectFirst) * 2);
    for (std::size_t f = 0; f < s.size() / 2; ++f)
      ASSERT_EQ(codeAt(s, f), c.expectFirst + std::int64_t(f));
  }
}

TEST(PlatformDecoder, SeekIntoAGapGivesSilenceUpToTheNextBuffer) {
  Opened o = openScript(stereoScript({buf(0, 48000, 1000, 0), buf(1100, 48000, 100, 1100)}));
  ASSERT_TRUE(o.open.decoder->seek(1050));
  std::vector<float> const s = readAll(*o.open.decoder, 64, 2);
  // Frame 1050 lies in the gap from 1000 to 1099, so 50 silent frames come before the 100 real
  // ones.
  ASSERT_EQ(s.size(), 150u * 2);
  for (std::size_t f = 0; f < 50; ++f) EXPECT_EQ(codeAt(s, f), -1);
  for (std::size_t f = 50; f < 150; ++f) EXPECT_EQ(codeAt(s, f), 1100 + std::int64_t(f) - 50);
}

TEST(PlatformDecoder, ZeroRequestEndAndFailure) {
  Opened o = openScript(stereoScript(contiguousBuffers(0, 100, 64, 48000)));
  // The value 7 marks memory that no read has touched. The buffer holds 200 stereo frames, the
  // largest request below.
  std::vector<float> out(2 * 200, 7.0f);
  EXPECT_EQ(o.open.decoder->read(out.data(), 0), 0);
  EXPECT_EQ(o.open.decoder->read(out.data(), -3), 0);
  EXPECT_EQ(out[0], 7.0f);  // nothing written
  EXPECT_EQ(o.open.decoder->read(out.data(), 60), 60);
  EXPECT_EQ(codeAt(out, 0), 0);  // the zero-frame reads consumed nothing
  // Of 100 frames 60 are gone, so a request for 200 is cut to 40. The end is reported by the next
  // read and stays 0 when asked again.
  EXPECT_EQ(o.open.decoder->read(out.data(), 200), 40);
  EXPECT_EQ(o.open.decoder->read(out.data(), 200), 0);
  EXPECT_EQ(o.open.decoder->read(out.data(), 200), 0);

  // A reader failing after its data: the frames first, then -1.
  AssetScript failing = stereoScript(contiguousBuffers(0, 100, 64, 48000));
  failing.failsAtEnd = true;
  Opened f = openScript(failing);
  EXPECT_EQ(f.open.decoder->read(out.data(), 200), 100);
  EXPECT_EQ(f.open.decoder->read(out.data(), 200), -1);
}

TEST(PlatformDecoder, FailedSeekLeavesTheDecoderFailed) {
  struct Case {
    char const* name;
    void (*edit)(AssetScript&);
  };
  // Each script lets the open succeed and the seek's restart fail.
  Case const cases[] = {
      {"no reader", [](AssetScript& s) { s.readersBeforeFailure = 1; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    AssetScript s = stereoScript(contiguousBuffers(0, 100, 64, 48000));
    c.edit(s);
    Opened o = openScript(s);
    ASSERT_EQ(o.open.code, 0);
    EXPECT_FALSE(o.open.decoder->seek(10));
    std::vector<float> out(2 * 64);
    // After a failed seek reads give -1, not 0, so a caller cannot mistake the failure for the end
    // of the file. The second read shows that the state lasts.
    EXPECT_EQ(o.open.decoder->read(out.data(), 64), -1);
    EXPECT_EQ(o.open.decoder->read(out.data(), 64), -1);
  }
}

}  // namespace
}  // namespace tarnel::audio
