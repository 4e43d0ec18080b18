// FileDecoders with the platform decoder allowed: which files go to it, and when its refusal
// falls back to the built-in decoders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/media/file_decoders.h"
#include "audio/host/mac/platform_decoder.h"
#include "audio/host/platform/scripted_asset.h"
#include "tests/host_media/media_files.h"

namespace tarnel::audio {
namespace {

enum class Opener { Ffmpeg, NoAsset, NoTracks };

std::unique_ptr<DecoderPort> platformPort(Opener kind, std::vector<std::string>* asked) {
  if (kind == Opener::Ffmpeg) return makePlatformDecoder();
  return std::make_unique<PlatformDecoder>([kind, asked](std::string const& path) {
    asked->push_back(path);
    platform::AssetScript s;
    s.opens = kind != Opener::NoAsset;
    s.duration = platform::MediaTime::at(1, 1);  // tracks stay empty: no audio
    return platform::makeScriptedAsset(s, nullptr);
  });
}

TEST(FileDecodersPlatform, RefusalCode2FallsBackForMp3OnlyAndCode3Stands) {
  test::TempFolder folder;
  std::string const mp3 = folder.file("tone.mp3");
  std::string const m4a = folder.file("tone.m4a");
  std::string const lavfi = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 ";
  ASSERT_TRUE(test::makeMedia(lavfi + "-c:a libmp3lame", mp3));
  ASSERT_TRUE(test::makeMedia(lavfi + "-c:a aac", m4a));

  struct Case {
    char const* name;
    bool allowed;
    Opener opener;
    std::string path;
    int code;
    std::string message;
    int rate;  // the decoder's rate: 48000 platform, 44100 built-in
    bool platformAsked;
  };
  Case const cases[] = {
      {"mp3 platform", true, Opener::Ffmpeg, mp3, 0, "", 48000, false},
      {"mp3 code 2 falls back", true, Opener::NoAsset, mp3, 0, "", 44100, true},
      {"mp3 code 3 stands", true, Opener::NoTracks, mp3, 3, "The file has no audio.", 0, true},
      {"mp3 not allowed", false, Opener::NoTracks, mp3, 0, "", 44100, false},
      {"m4a platform", true, Opener::Ffmpeg, m4a, 0, "", 48000, false},
      {"m4a code 2 stands", true, Opener::NoAsset, m4a, 2, "macOS cannot read this file.", 0, true},
      {"m4a not allowed", false, Opener::Ffmpeg, m4a, 2, "The file's audio cannot be decoded.", 0,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    std::unique_ptr<DecoderPort> platform = platformPort(c.opener, &asked);
    FileDecoders decoders(c.allowed, platform.get());
    DecoderOpen o = decoders.open(c.path, 48000);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    ASSERT_EQ(o.decoder != nullptr, c.code == 0);
    if (o.decoder) {
      EXPECT_EQ(o.decoder->format().sampleRate, c.rate);
      std::vector<float> out(1024 * 2);
      EXPECT_GT(o.decoder->read(out.data(), 1024), 0);
    }
    EXPECT_EQ(asked,
              c.platformAsked ? std::vector<std::string>{c.path} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarnel::audio
