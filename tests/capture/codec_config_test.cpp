/*
 * Pins the exact bytes and text that describe a stream to a decoder: base64, the codec string, the
 * avcC record and the JSON that joins them. The parameter sets feed both the codec string and the
 * record, and the JSON carries the record as base64. Parameter sets that are too short give a
 * fixed codec string and an empty record, and an empty record leaves the description out.
 */
#include "capture/codec_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel {
namespace {

std::string b64(const std::string& s) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(b64(in), out) << in;
}

TEST(Base64, UsesPlusAndSlashForHighValues) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values whose characters differ
  // between base64 alphabets.
  const uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(bytes, 3), "+/+/");
}

TEST(CodecString, FromSpsBytesOneToThreeInLowercase) {
  EXPECT_EQ(codecStringFromSps({0x67, 0x64, 0x00, 0x28}), "avc1.640028");
  EXPECT_EQ(codecStringFromSps({0x67, 0x42, 0xC0, 0x1F, 0x99}), "avc1.42c01f");
  // Three bytes are one too few: the string needs bytes 1 to 3, so the fixed fallback is used.
  EXPECT_EQ(codecStringFromSps({0x67, 0x42, 0xC0}), "avc1.640034");
  EXPECT_EQ(codecStringFromSps({}), "avc1.640034");
}

TEST(AvcC, LayoutForSpsOf25AndPpsOf4Bytes) {
  std::vector<uint8_t> sps(25);
  // Every byte differs, so a copy shifted by one position would not compare equal.
  for (size_t i = 0; i < sps.size(); ++i) sps[i] = static_cast<uint8_t>(0x60 + i);
  const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
  const std::vector<uint8_t> rec = buildAvcC(sps, pps);
  // 11 fixed bytes + 25 + 4 = 40. The lengths are big-endian, so 25 appears as 00 19.
  ASSERT_EQ(rec.size(), 40u);
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], sps[1]);
  EXPECT_EQ(rec[2], sps[2]);
  EXPECT_EQ(rec[3], sps[3]);
  EXPECT_EQ(rec[4], 0xFF);
  EXPECT_EQ(rec[5], 0xE1);
  EXPECT_EQ(rec[6], 0x00);
  EXPECT_EQ(rec[7], 0x19);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 8, rec.begin() + 33), sps);
  EXPECT_EQ(rec[33], 0x01);
  EXPECT_EQ(rec[34], 0x00);
  EXPECT_EQ(rec[35], 0x04);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 36, rec.end()), pps);
}

TEST(AvcC, EmptyForShortSpsOrEmptyPps) {
  EXPECT_TRUE(buildAvcC({0x67, 0x64, 0x00}, {0x68}).empty());
  EXPECT_TRUE(buildAvcC({0x67, 0x64, 0x00, 0x28}, {}).empty());
  EXPECT_EQ(buildAvcC({0x67, 0x64, 0x00, 0x28}, {0x68}).size(), 11u + 4 + 1);
}

TEST(AvcC, LengthFieldsHoldLow16Bits) {
  // 0x10005 is 65541 bytes, more than a 16-bit length can hold; the field keeps 0x0005.
  std::vector<uint8_t> sps(0x10005, 0x11);
  sps[0] = 0x67;
  const std::vector<uint8_t> rec = buildAvcC(sps, {0x68});
  EXPECT_EQ(rec[6], 0x00);
  EXPECT_EQ(rec[7], 0x05);
}

TEST(DecoderConfigJson, ExactText) {
  EXPECT_EQ(makeDecoderConfigJson("avc1.640028", 1920, 1080, {}),
            "{\"codec\":\"avc1.640028\",\"codedWidth\":1920,\"codedHeight\":1080}");
  EXPECT_EQ(makeDecoderConfigJson("hvc1.1.6.L183.B0", 5120, 2880, {'f', 'o'}),
            "{\"codec\":\"hvc1.1.6.L183.B0\",\"codedWidth\":5120,\"codedHeight\":2880,"
            "\"description\":\"Zm8=\"}");
}

TEST(DecoderConfigJson, ShortSpsGivesNoDescription) {
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00};
  // The same short set goes through all three functions: fallback string, empty record, no
  // description member.
  EXPECT_EQ(makeDecoderConfigJson(codecStringFromSps(sps), 2, 2, buildAvcC(sps, {0x68})),
            "{\"codec\":\"avc1.640034\",\"codedWidth\":2,\"codedHeight\":2}");
}

}  // namespace
}  // namespace tarnel
