#include "capture/platform/nal_units.h"

namespace tarnel {
namespace {

// Reads bits of an RBSP (emulation prevention bytes already removed), MSB first.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bits(1) == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + bits(zeros);
  }
  void skip(int n) {
    for (int i = 0; i < n; ++i) bits(1);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::vector<uint8_t> unescape(const std::vector<uint8_t>& nal, size_t from) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (size_t i = from; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

void putArray(std::vector<uint8_t>& out, int type, const std::vector<uint8_t>& nal) {
  out.push_back(static_cast<uint8_t>(0x80 | type));  // array completeness, NAL unit type
  out.push_back(0);
  out.push_back(1);  // one NAL unit
  out.push_back(static_cast<uint8_t>(nal.size() >> 8));
  out.push_back(static_cast<uint8_t>(nal.size()));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0;
  auto startCodeAt = [&](size_t p) {
    return p + 3 <= size && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1;
  };
  while (i < size && !startCodeAt(i)) ++i;
  while (i < size) {
    i += 3;
    size_t end = i;
    while (end < size && !startCodeAt(end)) ++end;
    size_t last = end;
    while (last > i && data[last - 1] == 0) --last;  // trailing zeros belong to the next start code
    if (last > i) units.emplace_back(data + i, data + last);
    i = end;
  }
  return units;
}

void appendLengthPrefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal) {
  const uint32_t n = static_cast<uint32_t>(nal.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), nal.begin(), nal.end());
}

int h264NalType(const std::vector<uint8_t>& nal) {
  return nal.empty() ? -1 : nal[0] & 0x1F;
}

int hevcNalType(const std::vector<uint8_t>& nal) {
  return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F;
}

std::vector<uint8_t> buildHvcC(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                               const std::vector<uint8_t>& pps) {
  if (sps.size() < 3 || vps.empty() || pps.empty()) return {};
  const std::vector<uint8_t> rbsp = unescape(sps, 2);  // after the 2-byte NAL header
  if (rbsp.size() < 13) return {};
  BitReader r(rbsp);
  r.skip(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = r.bits(3);
  const uint32_t temporalIdNesting = r.bits(1);
  r.skip(96);  // general profile, tier, compatibility, constraints and level: read as bytes below
  std::vector<bool> profilePresent(maxSubLayersMinus1), levelPresent(maxSubLayersMinus1);
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.bits(1);
    levelPresent[i] = r.bits(1);
  }
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  const uint32_t chromaFormat = r.ue();
  if (chromaFormat == 3) r.skip(1);
  r.ue();  // width
  r.ue();  // height
  if (r.bits(1)) {
    for (int i = 0; i < 4; ++i) r.ue();  // conformance window
  }
  const uint32_t bitDepthLuma = r.ue();
  const uint32_t bitDepthChroma = r.ue();
  if (!r.ok() || chromaFormat > 3 || bitDepthLuma > 7 || bitDepthChroma > 7) return {};

  std::vector<uint8_t> out;
  out.push_back(1);
  out.insert(out.end(), rbsp.begin() + 1, rbsp.begin() + 13);  // profile .. general_level_idc
  out.push_back(0xF0);                                         // min_spatial_segmentation_idc 0
  out.push_back(0x00);
  out.push_back(0xFC);  // parallelismType 0
  out.push_back(static_cast<uint8_t>(0xFC | chromaFormat));
  out.push_back(static_cast<uint8_t>(0xF8 | bitDepthLuma));
  out.push_back(static_cast<uint8_t>(0xF8 | bitDepthChroma));
  out.push_back(0);  // avgFrameRate
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(((maxSubLayersMinus1 + 1) << 3) | (temporalIdNesting << 2) |
                                     3));  // constantFrameRate 0, 4-byte lengths
  out.push_back(3);                        // arrays: VPS, SPS, PPS
  putArray(out, 32, vps);
  putArray(out, 33, sps);
  putArray(out, 34, pps);
  return out;
}

}  // namespace tarnel
