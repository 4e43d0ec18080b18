// Annex B byte streams and NAL units: splitting at start codes, length-prefixed access units,
// and the HEVC decoder configuration record (hvcC) built from VPS, SPS and PPS. Pure functions
// used by the encoder layer's output thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size);

void appendLengthPrefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal);

int h264NalType(const std::vector<uint8_t>& nal);
int hevcNalType(const std::vector<uint8_t>& nal);

// The record with lengthSizeMinusOne 3 and one array each for VPS, SPS and PPS; profile, tier,
// level, chroma format and bit depths come from the SPS. Empty when the SPS cannot be read.
std::vector<uint8_t> buildHvcC(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                               const std::vector<uint8_t>& pps);

}  // namespace tarnel
