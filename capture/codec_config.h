// Decoder configuration records for the host: the H.264 avcC record, the RFC 6381 codec string,
// the configuration JSON and base64. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnel {

// The AVC decoder configuration record (avcC) for one SPS and one PPS, both single NAL units
// without start code; empty when the SPS is shorter than 4 bytes or the PPS is empty.
std::vector<uint8_t> buildAvcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

// "avc1.PPCCLL" from SPS bytes 1 to 3; "avc1.640034" when the SPS has 3 bytes or fewer.
std::string codecStringFromSps(const std::vector<uint8_t>& sps);

// {"codec":..,"codedWidth":..,"codedHeight":..[,"description":base64]} with no blanks.
std::string makeDecoderConfigJson(const std::string& codec, int width, int height,
                                  const std::vector<uint8_t>& description);

// Standard-alphabet base64 with "=" fill and no line breaks.
std::string base64Encode(const uint8_t* bytes, size_t size);

// The fixed codec string of every HEVC session.
inline constexpr const char* kHevcCodecString = "hvc1.1.6.L183.B0";

}  // namespace tarnel
