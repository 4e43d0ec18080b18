/*
 * Turns H.264 parameter sets into the JSON that configures the host's decoder. VtHardwareEncoder
 * runs the SPS through codecStringFromSps and both sets through buildAvcC, then gives the two
 * results to makeDecoderConfigJson, which encodes the record with base64Encode. For HEVC it passes
 * a fixed codec string and the session's hvcC atom instead, so the JSON step treats the
 * description as opaque bytes.
 */
#include "capture/codec_config.h"

#include <cstdio>

namespace tarnel {

std::vector<uint8_t> buildAvcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> out;
  if (sps.size() < 4 || pps.empty()) return out;
  // The 11 extra bytes are 6 ahead of the SPS length, 2 for each length and 1 for the PPS count.
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);
  out.push_back(sps[1]);
  out.push_back(sps[2]);
  out.push_back(sps[3]);
  out.push_back(0xFF);  // 4-byte NAL lengths
  out.push_back(0xE1);  // one SPS
  out.push_back(static_cast<uint8_t>((sps.size() >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(sps.size() & 0xFF));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<uint8_t>((pps.size() >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(pps.size() & 0xFF));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

std::string codecStringFromSps(const std::vector<uint8_t>& sps) {
  if (sps.size() <= 3) return "avc1.640034";
  // Five characters, six hex digits and the terminator take 12 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", sps[1], sps[2], sps[3]);
  return text;
}

std::string makeDecoderConfigJson(const std::string& codec, int width, int height,
                                  const std::vector<uint8_t>& description) {
  std::string json = "{\"codec\":\"";
  json += codec;
  json += "\",\"codedWidth\":";
  json += std::to_string(width);
  json += ",\"codedHeight\":";
  json += std::to_string(height);
  // An empty record, which buildAvcC returns for unusable sets, leaves the key out altogether.
  if (!description.empty()) {
    json += ",\"description\":\"";
    json += base64Encode(description.data(), description.size());
    json += '"';
  }
  json += '}';
  return json;
}

std::string base64Encode(const uint8_t* bytes, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const size_t left = size - i;
    // A lone last byte 0x4D gives v = 0x4D0000, hence indexes 19 and 16 and the text "TQ==".
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace tarnel
