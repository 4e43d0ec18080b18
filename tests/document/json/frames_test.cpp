#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/document/audio_packet.h"
#include "audio/document/meter_frame.h"

namespace tarnel::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encodeHeader(const AudioPacketHeader& h) {
  Bytes out(kAudioPacketHeaderBytes + 8, 0xEE);  // guard bytes after the header
  EXPECT_EQ(encodeAudioPacketHeader(h, out.data()), 32);
  for (std::size_t i = 32; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past 32";
  out.resize(32);
  return out;
}

std::uint32_t payloadField(const Bytes& header) {
  return header[28] | header[29] << 8 | header[30] << 16 | std::uint32_t{header[31]} << 24;
}

TEST(AudioPacket, EncodesTheReferenceHeader) {
  AudioPacketHeader h;
  h.flags = 0;
  h.sequence = 1;
  h.sampleRate = 48000;
  h.channels = 2;
  h.frames = 256;
  h.timeMs = 1000.5;
  h.streamId = 3;
  const Bytes expected = {0x54, 0x41, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0xbb, 0x00,
                          0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44,
                          0x8f, 0x40, 0x03, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
  Bytes bytes = encodeHeader(h);
  EXPECT_EQ(bytes, expected);

  AudioPacketHeader back;
  std::uint32_t payload = 0;
  ASSERT_EQ(decodeAudioPacketHeader(bytes, back, payload), FrameError::none);
  EXPECT_EQ(back, h);
  EXPECT_EQ(payload, 2048u);
}

TEST(AudioPacket, PayloadSizeFollowsFlagsAndShape) {
  struct Case {
    std::uint8_t flags;
    std::uint16_t channels, frames;
    std::uint32_t payload;
  };
  const Case cases[] = {
      {AudioPacketHeader::silent, 2, 256, 0},
      {AudioPacketHeader::silent | AudioPacketHeader::end, 64, 65535, 0},
      {AudioPacketHeader::discontinuity, 1, 64, 256},
      {AudioPacketHeader::end, 0, 100, 0},
      {0xF8, 3, 5, 60},  // bits without meaning do not matter
      {0, 256, 65535, 67107840},
      // Past 32 bits: saturated, so that no receiver takes it for a smaller packet.
      {0, 65535, 65535, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    AudioPacketHeader h;
    h.flags = c.flags;
    h.channels = c.channels;
    h.frames = c.frames;
    Bytes bytes = encodeHeader(h);
    EXPECT_EQ(payloadField(bytes), c.payload);
    EXPECT_EQ(bytes[3], c.flags);
  }
  AudioPacketHeader huge;
  huge.channels = huge.frames = 65535;
  EXPECT_EQ(audioPacketPayloadBytes(huge), 65535ull * 65535 * 4);
  AudioPacketHeader back;
  std::uint32_t payload = 0;
  EXPECT_EQ(decodeAudioPacketHeader(encodeHeader(huge), back, payload), FrameError::bad_size);
}

TEST(AudioPacket, DecoderRefusesBadHeaders) {
  AudioPacketHeader h;
  h.channels = 2;
  h.frames = 4;
  const Bytes good = encodeHeader(h);
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    FrameError error;
  };
  const Case cases[] = {
      {0, 'X', FrameError::bad_magic},
      {1, 'M', FrameError::bad_magic},
      {2, 0, FrameError::bad_version},
      {2, 2, FrameError::bad_version},
      {28, 33, FrameError::bad_size},
      {31, 1, FrameError::bad_size},
      {3, AudioPacketHeader::silent, FrameError::bad_size},  // silent must carry no payload
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    AudioPacketHeader out;
    out.sequence = 77;
    std::uint32_t payload = 5;
    EXPECT_EQ(decodeAudioPacketHeader(bad, out, payload), c.error) << c.offset;
    EXPECT_EQ(out.sequence, 77u) << "left untouched on failure";
    EXPECT_EQ(payload, 5u);
  }
  AudioPacketHeader out;
  std::uint32_t payload = 0;
  EXPECT_EQ(decodeAudioPacketHeader(std::span(good).first(31), out, payload),
            FrameError::truncated);
  EXPECT_FALSE(describe(FrameError::bad_size).empty());
  EXPECT_TRUE(describe(FrameError::none).empty());
}

TEST(AudioPacket, SamplesAreLittleEndianBinary32) {
  const float samples[] = {1.0f, -0.5f, 0.0f, std::numeric_limits<float>::infinity()};
  Bytes bytes(16);
  encodeSamples(samples, 4, bytes.data());
  const Bytes expected = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x7f};
  EXPECT_EQ(bytes, expected);
  float back[4];
  decodeSamples(bytes.data(), 4, back);
  EXPECT_EQ(std::memcmp(back, samples, sizeof samples), 0);
}

MeterEntry entry(std::uint16_t point, std::uint8_t flags, float gr, std::vector<float> peak,
                 std::vector<float> rms) {
  MeterEntry e;
  e.point = point;
  e.flags = flags;
  e.gainReductionDb = gr;
  e.peakDb = std::move(peak);
  e.rmsDb = std::move(rms);
  return e;
}

TEST(MeterFrame, EncodesTheReferenceFrame) {
  MeterFrame f;
  f.revision = 7;
  f.timeMs = 2500;
  f.entries.push_back(entry(4, MeterEntry::clipped, 3.5f, {-6, -200}, {-12, -120}));
  const Bytes expected = {0x54, 0x4d, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x88, 0xa3, 0x40, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
                          0x02, 0x01, 0x00, 0x00, 0x60, 0x40, 0x00, 0x00, 0xc0, 0xc0, 0x00,
                          0x00, 0x40, 0xc1, 0x00, 0x00, 0xf0, 0xc2, 0x00, 0x00, 0xf0, 0xc2};
  Bytes bytes = encodeMeterFrame(f);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(meterFrameBytes(f), expected.size());

  MeterFrame back;
  ASSERT_EQ(decodeMeterFrame(bytes, back), FrameError::none);
  EXPECT_EQ(back.revision, 7u);
  EXPECT_EQ(back.timeMs, 2500);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0], entry(4, 1, 3.5f, {-6, -120}, {-12, -120}));
}

TEST(MeterFrame, EmptyFrameIsTheHeaderAlone) {
  MeterFrame f;
  f.revision = 0xFFFFFFFF;
  Bytes bytes = encodeMeterFrame(f);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[16], 0);
  EXPECT_EQ(bytes[17], 0);
  MeterFrame back;
  ASSERT_EQ(decodeMeterFrame(bytes, back), FrameError::none);
  EXPECT_EQ(back, f);
}

TEST(MeterFrame, PairsUpToTheShorterListAndFloorsLevels) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MeterFrame f;
  f.entries.push_back(entry(1, 0, 0, {-1, -2, -3}, {-4, -5}));
  f.entries.push_back(
      entry(2, 3, nan, {-inf, nan, -120, -300, -119.5f, inf}, {-119.5f, 0, 6, -120.0001f, nan, 1}));
  Bytes bytes = encodeMeterFrame(f);
  ASSERT_EQ(bytes.size(), 20u + (8 + 16) + (8 + 48));
  EXPECT_EQ(bytes[20 + 2], 2);  // n of the first entry
  MeterFrame back;
  ASSERT_EQ(decodeMeterFrame(bytes, back), FrameError::none);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[0], entry(1, 0, 0, {-1, -2}, {-4, -5}));
  const MeterEntry& e = back.entries[1];
  EXPECT_EQ(e.flags, 3);
  EXPECT_TRUE(std::isnan(e.gainReductionDb));  // the gain reduction is written unchanged
  EXPECT_EQ(e.peakDb, (std::vector<float>{-120, -120, -120, -120, -119.5f, -120}));
  EXPECT_EQ(e.rmsDb, (std::vector<float>{-119.5f, 0, 6, -120, -120, 1}));
}

TEST(MeterFrame, StaysReadablePastTheFormatLimits) {
  MeterFrame f;
  f.entries.push_back(entry(9, 0, 0, std::vector<float>(300, -1), std::vector<float>(300, -2)));
  Bytes bytes = encodeMeterFrame(f);
  EXPECT_EQ(bytes.size(), 20u + 8 + 8 * 255);
  MeterFrame back;
  ASSERT_EQ(decodeMeterFrame(bytes, back), FrameError::none);
  EXPECT_EQ(back.entries[0].peakDb.size(), 255u);

  MeterFrame many;
  many.entries.resize(65536);
  for (std::size_t i = 0; i < many.entries.size(); ++i) {
    many.entries[i].point = static_cast<std::uint16_t>(i);
  }
  bytes = encodeMeterFrame(many);
  EXPECT_EQ(bytes.size(), 20u + 8 * 65535);
  ASSERT_EQ(decodeMeterFrame(bytes, back), FrameError::none);
  EXPECT_EQ(back.entries.size(), 65535u);
  EXPECT_EQ(back.entries.back().point, 65534);
}

TEST(MeterFrame, DecoderRefusesInconsistentFrames) {
  MeterFrame f;
  f.entries.push_back(entry(1, 0, 0, {-1}, {-2}));
  f.entries.push_back(entry(2, 0, 0, {-1, -2}, {-3, -4}));
  const Bytes good = encodeMeterFrame(f);  // 20 + 16 + 24 = 60 bytes

  auto decode = [](const Bytes& bytes) {
    MeterFrame out;
    out.revision = 99;
    FrameError e = decodeMeterFrame(bytes, out);
    if (e != FrameError::none) {
      EXPECT_EQ(out.revision, 99u) << "left untouched on failure";
    }
    return e;
  };
  Bytes bad = good;
  bad[0] = 'X';
  EXPECT_EQ(decode(bad), FrameError::bad_magic);
  bad = good;
  bad[2] = 2;
  EXPECT_EQ(decode(bad), FrameError::bad_version);
  bad = good;
  bad.push_back(0);
  EXPECT_EQ(decode(bad), FrameError::bad_size);  // trailing byte
  bad = good;
  bad[16] = 3;  // a third entry that is not there
  EXPECT_EQ(decode(bad), FrameError::truncated);
  bad = good;
  bad[20 + 16 + 2] = 200;  // n larger than the rest of the frame
  EXPECT_EQ(decode(bad), FrameError::truncated);
  bad = good;
  bad[16] = 0xFF;  // 65535 entries claimed in 60 bytes
  bad[17] = 0xFF;
  EXPECT_EQ(decode(bad), FrameError::truncated);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_NE(decode(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))),
              FrameError::none)
        << cut;
  }
  EXPECT_EQ(decode(good), FrameError::none);
}

}  // namespace
}  // namespace tarnel::audio
