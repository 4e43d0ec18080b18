// The platform decoder on real files that Debian's ffmpeg makes for the test: AAC in M4A and
// PCM in AIFF resampled from 44.1 kHz to 48 kHz, seeks, surround channel order, and the open
// failures.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "audio/host/mac/platform_decoder.h"
#include "tests/host_media/media_files.h"

namespace tarnel::audio {
namespace {

using test::channelOf;
using test::makeMedia;
using test::rms;
using test::toneFrequency;

std::vector<float> readAll(Decoder& d, int chunk) {
  int const ch = d.format().channels;
  std::vector<float> out, buf(std::size_t(chunk) * std::size_t(ch));
  for (int got; (got = d.read(buf.data(), chunk)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
  return out;
}

class FfmpegDecoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder();
    ASSERT_FALSE(folder_->path().empty());
    // One second of a 1 kHz sine at amplitude 1/8 (the generator's own level), mono 44.1 kHz.
    ASSERT_TRUE(
        makeMedia("-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 "
                  "-c:a aac -b:a 128k",
                  folder_->file("tone.m4a")));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string file(std::string const& name) { return folder_->file(name); }

  static test::TempFolder* folder_;
};
test::TempFolder* FfmpegDecoding::folder_ = nullptr;

TEST_F(FfmpegDecoding, AacInM4aResamplesTo48kHzWithItsLengthToneAndLevel) {
  DecoderOpen o = openWithAVFoundation(file("tone.m4a"), 48000);
  ASSERT_EQ(o.code, 0) << o.message;
  DecoderFormat const f = o.decoder->format();
  EXPECT_EQ(f.sampleRate, 48000);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.frames, 48000);
  std::vector<float> const s = readAll(*o.decoder, 1000);
  EXPECT_EQ(s.size(), 48000u);
  std::vector<float> const mid = channelOf(s, 1, 0, 4800, 43200);
  EXPECT_NEAR(toneFrequency(mid, 48000), 1000.0, 2.0);
  EXPECT_NEAR(rms(mid), 0.125 / std::sqrt(2.0), 0.005);
  std::vector<float> out(100);
  EXPECT_EQ(o.decoder->read(out.data(), 100), 0);
}

TEST_F(FfmpegDecoding, SeekDeliversTheSameFramesAsReadingThrough) {
  DecoderOpen whole = openWithAVFoundation(file("tone.m4a"), 48000);
  ASSERT_EQ(whole.code, 0);
  std::vector<float> const all = readAll(*whole.decoder, 4096);
  ASSERT_EQ(all.size(), 48000u);
  for (std::int64_t at : {24000, 1, 47000, 48000, 96000}) {
    SCOPED_TRACE(at);
    DecoderOpen o = openWithAVFoundation(file("tone.m4a"), 48000);
    ASSERT_TRUE(o.decoder->seek(at));
    std::vector<float> const rest = readAll(*o.decoder, 512);
    ASSERT_EQ(rest.size(), std::size_t(std::max<std::int64_t>(48000 - at, 0)));
    // One frame off would differ by up to 0.016 at this tone; allow for the decoder warming up.
    double worst = 0.0;
    for (std::size_t i = 256; i < rest.size(); ++i)
      worst = std::max(worst, double(std::abs(rest[i] - all[std::size_t(at) + i])));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST_F(FfmpegDecoding, PcmAtAnotherRateIsResampledWholeSmoothAndSeeksExactly) {
  // AIFF holds PCM whose frames carry no channel order: one resampler serves the whole file.
  std::string const path = file("tone.aiff");
  ASSERT_TRUE(makeMedia("-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1", path));
  DecoderOpen whole = openWithAVFoundation(path, 48000);
  ASSERT_EQ(whole.code, 0) << whole.message;
  EXPECT_EQ(whole.decoder->format().frames, 48000);
  std::vector<float> const all = readAll(*whole.decoder, 4096);
  EXPECT_EQ(all.size(), 48000u);
  // A 1 kHz sine at 1/8 bends by at most 0.125 (2 pi 1000 / 48000)^2 = 0.0021 per frame (the
  // file's first and last frames start and stop the tone).
  double bend = 0.0;
  for (std::size_t i = 100; i + 100 < all.size(); ++i)
    bend = std::max(bend, double(std::abs(all[i + 1] - 2.0f * all[i] + all[i - 1])));
  EXPECT_LT(bend, 0.003);
  for (std::int64_t at : {1000, 12345, 47000}) {
    SCOPED_TRACE(at);
    DecoderOpen o = openWithAVFoundation(path, 48000);
    ASSERT_TRUE(o.decoder->seek(at));
    std::vector<float> const rest = readAll(*o.decoder, 512);
    ASSERT_EQ(rest.size(), all.size() - std::size_t(at));
    double worst = 0.0;
    for (std::size_t i = 0; i < rest.size(); ++i)
      worst = std::max(worst, double(std::abs(rest[i] - all[std::size_t(at) + i])));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST_F(FfmpegDecoding, AGapInTheFileTimestampsIsSilence) {
  // 1024-sample frames at 48 kHz; every frame from 0.5 s on is stamped 0.1 s later, so the
  // frame after the 24th leaves 4800 frames of nothing before it.
  std::string const path = file("gap.mkv");
  ASSERT_TRUE(
      makeMedia("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 "
                "-af \"asetpts=PTS+gte(T\\,0.5)*0.1/TB\" -c:a pcm_f32le",
                path));
  DecoderOpen o = openWithAVFoundation(path, 48000);
  ASSERT_EQ(o.code, 0) << o.message;
  std::vector<float> const s = readAll(*o.decoder, 1000);
  ASSERT_EQ(s.size(), 48000u + 4800u);
  std::size_t const gapAt = 24 * 1024;
  for (std::size_t i = gapAt; i < gapAt + 4800; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  EXPECT_GT(rms(channelOf(s, 1, 0, gapAt - 1000, gapAt)), 0.08);
  EXPECT_GT(rms(channelOf(s, 1, 0, gapAt + 4800, gapAt + 5800)), 0.08);
  // The tone goes on after the gap where the file puts it: sample n after the gap is sample
  // gapAt + n of the generator.
  double const w = 2.0 * M_PI * 1000.0 / 48000.0;
  for (std::size_t n = 0; n < 100; ++n)
    ASSERT_NEAR(s[gapAt + 4800 + n], 0.125 * std::sin(w * double(gapAt + n)), 1e-4) << n;
}

TEST_F(FfmpegDecoding, SurroundChannelsComeInTheAskedOrder) {
  // Each input channel carries its own tone; the output order is checked by the tones.
  struct Case {
    char const* name;
    char const* layout;
    std::vector<int> inputHz;   // in FFmpeg's channel order of the layout
    std::vector<int> outputHz;  // in the decoder's order
  };
  Case const cases[] = {
      // 5.1 (FL FR FC LFE SL SR) is delivered as L R C LFE Ls Rs.
      {"5.1", "5.1", {200, 300, 400, 60, 600, 700}, {200, 300, 400, 60, 600, 700}},
      // 7.1 (FL FR FC LFE BL BR SL SR) is delivered as L R C LFE Ls Rs Rls Rrs.
      {"7.1",
       "7.1",
       {200, 300, 400, 60, 500, 600, 700, 800},
       {200, 300, 400, 60, 700, 800, 500, 600}},
      // Three channels: discrete, in the file's order.
      {"3.0", "3.0", {200, 300, 400}, {200, 300, 400}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expr;
    for (std::size_t i = 0; i < c.inputHz.size(); ++i)
      expr += (i ? "|" : "") + std::string("0.2*sin(2*PI*") + std::to_string(c.inputHz[i]) + "*t)";
    std::string const path = file(std::string("surround-") + c.name + ".wav");
    ASSERT_TRUE(makeMedia(
        "-f lavfi -i \"aevalsrc=" + expr + ":c=" + c.layout + ":s=48000:d=0.5\" -c:a pcm_f32le",
        path));
    DecoderOpen o = openWithAVFoundation(path, 48000);
    ASSERT_EQ(o.code, 0) << o.message;
    int const ch = o.decoder->format().channels;
    ASSERT_EQ(ch, int(c.outputHz.size()));
    std::vector<float> const s = readAll(*o.decoder, 4800);
    ASSERT_EQ(s.size(), 24000u * std::size_t(ch));
    for (int k = 0; k < ch; ++k)
      EXPECT_NEAR(toneFrequency(channelOf(s, ch, k, 0, 24000), 48000), c.outputHz[std::size_t(k)],
                  3.0)
          << "channel " << k;
  }
}

TEST_F(FfmpegDecoding, PlaysTheEnabledTrackOfTwo) {
  // The muxer enables the track marked default and leaves the other disabled.
  struct Case {
    int defaultTrack;
    int hz;
  };
  for (Case c : {Case{0, 440}, Case{1, 880}}) {
    std::string const path = file("two-" + std::to_string(c.defaultTrack) + ".m4a");
    std::string const d0 = c.defaultTrack == 0 ? "default" : "0";
    std::string const d1 = c.defaultTrack == 1 ? "default" : "0";
    ASSERT_TRUE(
        makeMedia("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 "
                  "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=0.5 "
                  "-map 0 -map 1 -c:a aac -disposition:a:0 " +
                      d0 + " -disposition:a:1 " + d1,
                  path));
    DecoderOpen o = openWithAVFoundation(path, 48000);
    ASSERT_EQ(o.code, 0) << o.message;
    std::vector<float> const s = readAll(*o.decoder, 4096);
    ASSERT_EQ(s.size(), 24000u);
    EXPECT_NEAR(toneFrequency(channelOf(s, 1, 0, 2400, 21600), 48000), c.hz, 2.0);
  }
}

TEST_F(FfmpegDecoding, TheEnabledTrackPlaysToItsEndPastAShorterTrack) {
  std::string const path = file("short-and-long.m4a");
  ASSERT_TRUE(
      makeMedia("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 "
                "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=1.5 "
                "-map 0 -map 1 -c:a aac -disposition:a:0 0 -disposition:a:1 default",
                path));
  DecoderOpen o = openWithAVFoundation(path, 48000);
  ASSERT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.decoder->format().frames, 72000);
  std::vector<float> const s = readAll(*o.decoder, 4096);
  ASSERT_EQ(s.size(), 72000u);
  EXPECT_NEAR(toneFrequency(channelOf(s, 1, 0, 48000, 69600), 48000), 880, 2.0);
}

TEST_F(FfmpegDecoding, OpenFailures) {
  ASSERT_TRUE(makeMedia("-f lavfi -i testsrc=size=64x64:rate=10:duration=0.5 -c:v mpeg4",
                        file("video.mp4")));
  {
    std::ofstream text(file("notes.txt"));
    text << "not a media file, just some words of text\n";
  }
  struct Case {
    std::string path;
    int code;
    char const* message;
  };
  Case const cases[] = {
      {file("video.mp4"), 3, "The file has no audio."},
      {file("notes.txt"), 2, "macOS cannot read this file."},
      {file("absent.m4a"), 2, "macOS cannot read this file."},
      {folder_->path(), 2, "macOS cannot read this file."},               // a folder
      {"concat:" + file("tone.m4a"), 2, "macOS cannot read this file."},  // no protocols
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    DecoderOpen o = openWithAVFoundation(c.path, 48000);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.decoder, nullptr);
  }
}

}  // namespace
}  // namespace tarnel::audio
