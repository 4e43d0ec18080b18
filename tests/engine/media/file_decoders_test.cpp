#include "audio/engine/media/file_decoders.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "tests/engine/media/media_fakes.h"
#include "tests/engine/media/wav_bytes.h"

namespace tarnel::audio {
namespace {

using test::Bytes;
using test::WavSpec;

constexpr double kStep16 = 1.0 / 32768.0;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tarnel-media-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(std::string const& name, Bytes const& bytes) const {
    std::string const p = (path / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
};

std::vector<float> readAll(Decoder& d, int chunk = 1000) {
  std::vector<float> all;
  std::vector<float> buf(std::size_t(chunk) * std::size_t(d.format().channels));
  for (;;) {
    int const n = d.read(buf.data(), chunk);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n) * d.format().channels);
  }
  return all;
}

// One WAV variant: the file's bytes and the samples its definition gives.
struct WavCase {
  std::string name;
  WavSpec spec;
  std::vector<double> expected;  // interleaved
  double tolerance;
};

std::vector<WavCase> wavCases() {
  std::mt19937 rng(7);
  std::vector<WavCase> cases;
  int const frames = 1500;
  auto pcm = [&](std::string name, int bits, bool extensible, bool rf64) {
    WavCase c{name, {}, {}, 1e-7};
    c.spec.bits = std::uint16_t(bits);
    c.spec.extensible = extensible;
    c.spec.rf64 = rf64;
    double const full = std::ldexp(1.0, bits - 1);
    for (int i = 0; i < frames * 2; ++i) {
      std::int64_t v = std::int64_t(rng() % (1ull << bits)) - std::int64_t(full);
      if (bits == 8) {
        c.spec.data.push_back(std::uint8_t(v + 128));  // 8-bit WAV is unsigned
      } else {
        for (int b = 0; b < bits / 8; ++b) c.spec.data.push_back(std::uint8_t(v >> (8 * b)));
      }
      c.expected.push_back(double(v) / full);
    }
    return c;
  };
  cases.push_back(pcm("Pcm8", 8, false, false));
  cases.push_back(pcm("Pcm16", 16, false, false));
  cases.push_back(pcm("Pcm24", 24, false, false));
  cases.push_back(pcm("Pcm32", 32, false, false));
  cases.push_back(pcm("Extensible16", 16, true, false));
  cases.push_back(pcm("Rf64Pcm24", 24, false, true));

  auto floats = [&](std::string name, bool wide, bool extensible) {
    WavCase c{name, {}, {}, 1e-7};
    c.spec.tag = 3;
    c.spec.bits = wide ? 64 : 32;
    c.spec.extensible = extensible;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < frames * 2; ++i) {
      double const v = u(rng);
      if (wide) {
        std::uint64_t w;
        std::memcpy(&w, &v, 8);
        test::put64(c.spec.data, w);
      } else {
        float const f = float(v);
        std::uint32_t w;
        std::memcpy(&w, &f, 4);
        test::put32(c.spec.data, w);
      }
      c.expected.push_back(v);
    }
    return c;
  };
  cases.push_back(floats("Float32", false, false));
  cases.push_back(floats("Float64", true, false));
  cases.push_back(floats("ExtensibleFloat", false, true));

  for (int law : {6, 7}) {
    WavCase c{law == 6 ? "ALaw" : "MuLaw", {}, {}, 1e-7};
    c.spec.tag = std::uint16_t(law);
    c.spec.bits = 8;
    c.spec.fact = frames;
    for (int i = 0; i < frames * 2; ++i) {
      std::uint8_t const b = std::uint8_t(i % 256);
      c.spec.data.push_back(b);
      c.expected.push_back((law == 6 ? test::alawToLinear(b) : test::mulawToLinear(b)) / 32768.0);
    }
    cases.push_back(c);
  }

  for (int channels : {1, 2}) {
    WavCase c{channels == 1 ? "ImaAdpcmMono" : "ImaAdpcmStereo", {}, {}, kStep16};
    int const align = 256 * channels;
    int const perBlock = (align - 4 * channels) * 8 / (4 * channels) + 1;
    c.spec.tag = 0x11;
    c.spec.channels = std::uint16_t(channels);
    c.spec.bits = 4;
    c.spec.blockAlign = std::uint16_t(align);
    test::put16(c.spec.fmtExtra, 2);
    test::put16(c.spec.fmtExtra, std::uint16_t(perBlock));
    for (int block = 0; block < 4; ++block) {
      for (int ch = 0; ch < channels; ++ch) {
        test::put16(c.spec.data, std::uint16_t(std::int16_t(rng() % 2000) - 1000));
        c.spec.data.push_back(std::uint8_t(rng() % 40));
        c.spec.data.push_back(0);
      }
      for (int i = 4 * channels; i < align; ++i) c.spec.data.push_back(std::uint8_t(rng()));
    }
    std::uint32_t const real = std::uint32_t(4 * perBlock - 37);  // the last block is partial
    c.spec.fact = real;
    auto const decoded = test::decodeIma(c.spec.data, channels, align);
    for (std::size_t i = 0; i < std::size_t(real) * channels; ++i)
      c.expected.push_back(decoded[i] / 32768.0);
    cases.push_back(c);
  }

  {
    WavCase c{"MsAdpcmMono", {}, {}, kStep16};
    int const align = 256;
    int const perBlock = (align - 7) * 2 + 2;
    c.spec.tag = 2;
    c.spec.channels = 1;
    c.spec.bits = 4;
    c.spec.blockAlign = align;
    test::put16(c.spec.fmtExtra, 32);
    test::put16(c.spec.fmtExtra, std::uint16_t(perBlock));
    test::put16(c.spec.fmtExtra, 7);
    int const coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    for (int v : coefs) test::put16(c.spec.fmtExtra, std::uint16_t(std::int16_t(v)));
    for (int block = 0; block < 3; ++block) {
      c.spec.data.push_back(std::uint8_t(rng() % 7));
      test::put16(c.spec.data, std::uint16_t(16 + rng() % 200));
      test::put16(c.spec.data, std::uint16_t(std::int16_t(rng() % 2000) - 1000));
      test::put16(c.spec.data, std::uint16_t(std::int16_t(rng() % 2000) - 1000));
      // Codes of small steps keep the signal and its step size well inside 16 bits, as an
      // encoder would.
      std::uint8_t const small[9] = {0, 1, 2, 3, 4, 0xC, 0xD, 0xE, 0xF};
      for (int i = 7; i < align; ++i)
        c.spec.data.push_back(std::uint8_t(small[rng() % 9] << 4 | small[rng() % 9]));
    }
    std::uint32_t const real = std::uint32_t(3 * perBlock - 50);
    c.spec.fact = real;
    auto const decoded = test::decodeMsAdpcmMono(c.spec.data, align);
    for (std::size_t i = 0; i < real; ++i) c.expected.push_back(decoded[i] / 32768.0);
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(WavCase const& c, std::ostream* os) {
  *os << c.name;
}

class WavVariants : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavVariants, DecodeAsTheFormatDefinesAndSeekExactly) {
  WavCase const& c = GetParam();
  TempDir dir;
  std::string const path = dir.write(c.name + ".wav", test::buildWav(c.spec));
  EXPECT_EQ(sniffMedia(path), MediaKind::Wav);
  FileDecoders decoders;
  DecoderOpen opened = decoders.open(path, 48000);
  ASSERT_TRUE(opened.decoder) << opened.message;
  EXPECT_EQ(opened.code, 0);
  EXPECT_EQ(opened.message, "");
  Decoder& d = *opened.decoder;
  int const ch = c.spec.channels;
  std::int64_t const frames = std::int64_t(c.expected.size()) / ch;
  EXPECT_EQ(d.format().sampleRate, 48000);
  EXPECT_EQ(d.format().channels, ch);
  EXPECT_EQ(d.format().frames, frames);  // the real count, not whole blocks

  std::vector<float> const all = readAll(d, 333);
  ASSERT_EQ(all.size(), c.expected.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_NEAR(all[i], c.expected[i], c.tolerance) << "sample " << i;
  float probe[2];
  EXPECT_EQ(d.read(probe, 1), 0);  // at the end
  EXPECT_EQ(d.read(probe, 0), 0);

  for (std::int64_t at : {std::int64_t(0), frames / 3, frames - 1}) {
    ASSERT_TRUE(d.seek(at));
    ASSERT_EQ(d.read(probe, 1), 1);
    for (int k = 0; k < ch; ++k)
      EXPECT_NEAR(probe[k], c.expected[std::size_t(at * ch + k)], c.tolerance) << "frame " << at;
  }
  // Past the end: nothing left to read, and a later seek back still works.
  EXPECT_TRUE(d.seek(frames + 10));
  EXPECT_EQ(d.read(probe, 1), 0);
  ASSERT_TRUE(d.seek(1));
  EXPECT_EQ(d.read(probe, 1), 1);
  EXPECT_NEAR(probe[0], c.expected[std::size_t(ch)], c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, WavVariants, ::testing::ValuesIn(wavCases()),
                         [](auto const& info) { return info.param.name; });

// Writes interleaved samples through libsndfile in the given format.
std::string writeWithSndfile(std::string const& path, int format, int channels, int rate,
                             std::vector<int> const& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return sf_strerror(nullptr);
  sf_writef_int(f, samples.data(), sf_count_t(samples.size() / std::size_t(channels)));
  sf_close(f);
  return "";
}

TEST(FlacDecoder, DecodesLosslesslyAndSeeksExactly) {
  TempDir dir;
  for (int bits : {16, 24}) {
    std::mt19937 rng(bits);
    int const frames = 20000;
    std::vector<int> samples;  // left-justified 32-bit, as libsndfile takes them
    for (int i = 0; i < frames * 2; ++i) {
      int const v = int(rng() % (1u << bits)) - (1 << (bits - 1));
      samples.push_back(v * (1 << (32 - bits)));
    }
    std::string const path = (dir.path / ("x" + std::to_string(bits) + ".flac")).string();
    ASSERT_EQ(
        writeWithSndfile(path, SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24),
                         2, 44100, samples),
        "");
    EXPECT_EQ(sniffMedia(path), MediaKind::Flac);
    DecoderOpen opened = FileDecoders().open(path, 48000);
    ASSERT_TRUE(opened.decoder);
    Decoder& d = *opened.decoder;
    EXPECT_EQ(d.format().sampleRate, 44100);
    EXPECT_EQ(d.format().channels, 2);
    EXPECT_EQ(d.format().frames, frames);
    auto const all = readAll(d, 4096);
    ASSERT_EQ(all.size(), samples.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      ASSERT_EQ(all[i], float(samples[i] / 2147483648.0)) << i;
    float probe[2];
    ASSERT_TRUE(d.seek(12345));
    ASSERT_EQ(d.read(probe, 1), 1);
    EXPECT_EQ(probe[1], float(samples[12345 * 2 + 1] / 2147483648.0));
    EXPECT_FALSE(d.seek(frames + 1));
    EXPECT_EQ(d.read(probe, 1), 0);
  }
}

TEST(FlacDecoder, UnknownLengthReportsMinusOneAndStillReadsToTheEnd) {
  TempDir dir;
  std::vector<int> samples(2 * 5000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = int(i) << 12;
  std::string const path = (dir.path / "u.flac").string();
  ASSERT_EQ(writeWithSndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, samples), "");
  // Clear the stream's total sample count (36 bits at the end of STREAMINFO's 18th byte).
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char b[26];
  f.read(b, 26);
  b[21] = char(b[21] & 0xF0);
  b[22] = b[23] = b[24] = b[25] = 0;
  f.seekp(0);
  f.write(b, 26);
  f.close();
  DecoderOpen opened = FileDecoders().open(path, 48000);
  ASSERT_TRUE(opened.decoder);
  Decoder& d = *opened.decoder;
  EXPECT_EQ(d.format().frames, -1);
  std::vector<float> const all = readAll(d);
  EXPECT_EQ(all.size(), samples.size());
  // A seek past the end fails and leaves nothing to read; a seek back to a frame of the file
  // works again, after one failed seek or several, and after reading to the end.
  float probe[2];
  for (int frame : {1234, 0, 4999, 2500}) {
    SCOPED_TRACE(frame);
    EXPECT_FALSE(d.seek(5000 + frame));
    EXPECT_EQ(d.read(probe, 1), 0);
    EXPECT_FALSE(d.seek(1 << 30));
    ASSERT_TRUE(d.seek(frame));
    ASSERT_EQ(d.read(probe, 1), 1);
    EXPECT_EQ(probe[1], all[std::size_t(frame) * 2 + 1]);
    EXPECT_EQ(readAll(d).size(), all.size() - std::size_t(frame + 1) * 2);
  }
}

// Debian's libsndfile writes MP3 through LAME; the decode is checked against the source signal
// (a lossy codec has no exact reference) and against itself read in other chunk sizes.
TEST(Mp3Decoder, DecodesSixteenBitFramesAndReadsTheSameInAnyChunking) {
  TempDir dir;
  int const frames = 48000;
  std::vector<int> samples;
  for (int i = 0; i < frames; ++i) {
    double const v = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    samples.push_back(int(v * 2147483647.0));
    samples.push_back(int(-v * 2147483647.0));
  }
  std::string const path = (dir.path / "tone.bin").string();  // no extension: sniffed by content
  std::string const err =
      writeWithSndfile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 48000, samples);
  if (!err.empty()) GTEST_SKIP() << "this libsndfile cannot write MP3: " << err;
  EXPECT_EQ(sniffMedia(path), MediaKind::Mp3);
  DecoderOpen a = FileDecoders().open(path, 48000);
  ASSERT_TRUE(a.decoder) << a.message;
  EXPECT_EQ(a.decoder->format().frames, -1);
  EXPECT_EQ(a.decoder->format().channels, 2);
  EXPECT_EQ(a.decoder->format().sampleRate, 48000);
  std::vector<float> one(2 * 10000);
  ASSERT_EQ(a.decoder->read(one.data(), 10000), 10000);
  for (float v : one) {
    ASSERT_EQ(v, std::round(v * 32768.0f) / 32768.0f);  // 16-bit steps
  }
  DecoderOpen b = FileDecoders().open(path, 48000);
  std::vector<float> chunked;
  for (int got = 0; got < 10000;) {
    std::vector<float> part(2 * 777);
    int const n = b.decoder->read(part.data(), std::min(777, 10000 - got));
    ASSERT_GT(n, 0);
    chunked.insert(chunked.end(), part.begin(), part.begin() + 2 * n);
    got += n;
  }
  EXPECT_EQ(chunked, one);
  // Close to the source, channels in opposite phase, after the codec has settled.
  double err2 = 0.0;
  for (int i = 2000; i < 10000; ++i) {
    err2 += std::pow(one[2 * i] - 0.5 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0), 2);
    EXPECT_NEAR(one[2 * i], -one[2 * i + 1], 2 * kStep16);
  }
  EXPECT_LT(std::sqrt(err2 / 8000.0), 0.02);
  std::vector<float> all = one;
  auto const rest = readAll(*a.decoder, 4096);
  all.insert(all.end(), rest.begin(), rest.end());
  std::int64_t const total = std::int64_t(all.size() / 2);
  EXPECT_GE(total, frames);
  float probe[2];
  EXPECT_FALSE(a.decoder->seek(10 * frames));
  EXPECT_EQ(a.decoder->read(probe, 1), 0);
  // Every seek lands on the frame a continuous read gives there, with the samples that follow
  // it within one 16-bit step, wherever the MPEG frames around it start (the decoder needs the
  // frames before the target to decode it right; a bare seek gives silence and then wrong
  // samples for a few thousand frames).
  std::vector<float> run(2 * 1000);
  for (std::int64_t at :
       {std::int64_t(0), std::int64_t(1234), std::int64_t(5000), std::int64_t(9999),
        std::int64_t(20000), std::int64_t(33333), std::int64_t(3000), total - 1000}) {
    ASSERT_TRUE(a.decoder->seek(at));
    ASSERT_EQ(a.decoder->read(run.data(), 1000), 1000) << at;
    for (std::size_t i = 0; i < run.size(); ++i)
      ASSERT_NEAR(run[i], all[2 * std::size_t(at) + i], kStep16 * 1.01)
          << "seek to " << at << ", sample " << i;
  }
}

struct SniffCase {
  char const* name;
  Bytes bytes;
  MediaKind kind;
};

Bytes text(std::string const& t) {
  return Bytes(t.begin(), t.end());
}

TEST(SniffMedia, RecognisesFilesByTheirFirstBytes) {
  using namespace std::string_literals;
  TempDir dir;
  SniffCase const cases[] = {
      {"riff", text("RIFF\x10\0\0\0WAVEfmt "s), MediaKind::Wav},
      {"rf64", text("RF64....WAVE"), MediaKind::Wav},
      {"riffavi", text("RIFF....AVI LIST"), MediaKind::Other},
      {"shortriff", text("RIFF....WAV"), MediaKind::Other},
      {"flac", text("fLaC"), MediaKind::Flac},
      {"id3", text("ID3"), MediaKind::Mp3},
      {"mpeg", Bytes{0xFF, 0xFB, 0x90, 0x00}, MediaKind::Mp3},
      {"mpeg2", Bytes{0xFF, 0xF3}, MediaKind::Mp3},
      {"adts", Bytes{0xFF, 0xF1, 0x50, 0x80}, MediaKind::Other},
      {"webm", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x01}, MediaKind::WebM},
      {"mp4", text("\0\0\0 ftypisom"s), MediaKind::IsoMedia},
      {"empty", Bytes{}, MediaKind::Other},
      {"textfile", text("hello, world"), MediaKind::Other},
  };
  for (auto const& c : cases) EXPECT_EQ(sniffMedia(dir.write(c.name, c.bytes)), c.kind) << c.name;
  EXPECT_EQ(sniffMedia((dir.path / "absent").string()), MediaKind::Unreadable);
  EXPECT_EQ(sniffMedia(dir.path.string()), MediaKind::Unreadable);  // a folder
  // Deliberate deviations: folders, FIFOs and paths with a NUL byte count as unreadable.
  // A NUL byte would cut the path short, to a file that is there.
  std::string const wav = dir.write("cut", text("RIFF....WAVE"));
  EXPECT_EQ(sniffMedia(wav + std::string(1, '\0') + ".txt"), MediaKind::Unreadable);
  EXPECT_EQ(FileDecoders().open(wav + std::string(1, '\0'), 48000).code, 1);
}

// A platform decoder that answers with a script and counts its calls.
struct FakePlatform final : DecoderPort {
  std::int32_t code = 2;
  bool decoder = false;
  int calls = 0;
  DecoderOpen open(std::string const&, int) override {
    ++calls;
    if (decoder)
      return {std::make_unique<test::RampDecoder>(test::RampScript{},
                                                  std::make_shared<test::RampLog>()),
              0, ""};
    return {nullptr, code, code == 3 ? "The file has no audio." : "The platform cannot read it."};
  }
};

TEST(FileDecoders, RoutesByKindAndAnswersWithCodesAndMessages) {
  TempDir dir;
  std::string const webm = dir.write("a.webm", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0, 0, 0, 0});
  std::string const mp4 = dir.write("a.mp4", {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'm', 'p', '4'});
  std::string const other = dir.write("a.txt", text("just some text"));
  std::string const brokenWav = dir.write("b.wav", text("RIFF\x10___WAVEjunkjunk"));
  std::string const absent = (dir.path / "nothing.wav").string();

  FileDecoders plain;
  DecoderOpen r = plain.open(absent, 48000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "The file is not there (" + absent + ").");
  r = plain.open(webm, 48000);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message,
            "WebM audio (Opus, Vorbis) is not decoded by the audio engine yet; this file plays "
            "silent.");
  for (auto const& p : {mp4, other, brokenWav}) {
    r = plain.open(p, 48000);
    EXPECT_FALSE(r.decoder);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "The file's audio cannot be decoded.");
  }

  FakePlatform platform;
  FileDecoders withPlatform(true, &platform);
  platform.decoder = true;
  EXPECT_TRUE(withPlatform.open(mp4, 48000).decoder);
  EXPECT_TRUE(withPlatform.open(other, 48000).decoder);
  EXPECT_EQ(platform.calls, 2);
  platform.decoder = false;
  platform.code = 2;
  r = withPlatform.open(webm, 48000);  // never handed over
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(platform.calls, 2);
  r = withPlatform.open(other, 48000);
  EXPECT_EQ(r.message, "The platform cannot read it.");

  FileDecoders disallowed(false, &platform);
  EXPECT_EQ(disallowed.open(mp4, 48000).code, 2);
  EXPECT_EQ(platform.calls, 3);
}

TEST(FileDecoders, Mp3GoesToThePlatformFirst) {
  TempDir dir;
  std::vector<int> samples(2 * 4800, 1 << 28);
  std::string const path = (dir.path / "a.mp3").string();
  if (!writeWithSndfile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 48000, samples).empty())
    GTEST_SKIP() << "this libsndfile cannot write MP3";
  FakePlatform platform;
  FileDecoders decoders(true, &platform);
  platform.code = 2;  // the platform cannot: the built-in decoder plays it
  DecoderOpen r = decoders.open(path, 48000);
  ASSERT_TRUE(r.decoder);
  EXPECT_EQ(r.decoder->format().frames, -1);
  platform.code = 3;  // no audio track: stays silent, not retried
  r = decoders.open(path, 48000);
  EXPECT_FALSE(r.decoder);
  EXPECT_EQ(r.code, 3);
  platform.decoder = true;
  r = decoders.open(path, 48000);
  ASSERT_TRUE(r.decoder);
  EXPECT_EQ(r.decoder->format().frames, 480000);  // the platform's own decoder
  EXPECT_EQ(platform.calls, 3);
}

}  // namespace
}  // namespace tarnel::audio
