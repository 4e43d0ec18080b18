/*
 * Turns a WavSpec into the bytes of a complete file: buildWav gathers the format chunk first, then
 * everything from "WAVE" on, and writes the outer header last, when the sizes are known. The put
 * helpers append in little-endian order and carry all the writing. The decode functions are
 * separate from that path: they take single codes or the bare contents of a data chunk and return
 * plain ints to compare with.
 */
#pragma once
// Builds WAV files byte by byte for the decoder tests (RIFF or RF64, plain or extensible format
// chunk, optional fact chunk) and decodes the compressed variants by their definitions, so that
// the tests compare the engine's decoders with an independent reading.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::audio::test {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits, low byte first, and drops the rest: 0x1234 becomes 34 12.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, std::uint32_t(v));
  put32(b, std::uint32_t(v >> 32));
}
// Adds no terminating zero. Chunk names must be exactly four characters, or every later offset
// shifts.
inline void putText(Bytes& b, char const* t) {
  b.insert(b.end(), t, t + std::strlen(t));
}

struct WavSpec {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 6 A-law, 7 mu-law, 2 MS ADPCM, 0x11 IMA ADPCM
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  // ADPCM needs it set: one channel of 4 bits would give 4 / 8 = 0.
  std::uint16_t blockAlign = 0;  // 0: channels x bits / 8
  bool extensible = false;
  bool rf64 = false;
  // Ignored when `extensible` is set, since buildWav then writes its own extension.
  Bytes fmtExtra;  // bytes after the 16-byte format body (cbSize and what follows)
  std::optional<std::uint32_t> fact;
  Bytes data;
};

inline Bytes buildWav(WavSpec const& s) {
  std::uint16_t const align = s.blockAlign ? s.blockAlign : std::uint16_t(s.channels * s.bits / 8);
  Bytes fmt;
  put16(fmt, s.extensible ? 0xFFFE : s.tag);
  put16(fmt, s.channels);
  put32(fmt, s.rate);
  put32(fmt, s.rate * align);
  put16(fmt, align);
  put16(fmt, s.bits);
  if (s.extensible) {
    // The extension's size: 2 bytes of valid bits, 4 of channel mask, 2 of tag and 14 of GUID make
    // 22, and the chunk 40.
    put16(fmt, 22);
    put16(fmt, s.bits);
    // Mask 3 is front left and front right; 0 assigns no speakers.
    put32(fmt, s.channels == 2 ? 3 : 0);
    // The real tag forms the first two bytes of the 16-byte sub-format GUID; the array below
    // supplies the other 14.
    put16(fmt, s.tag);
    std::uint8_t const guid[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid, guid + 14);
  } else {
    fmt.insert(fmt.end(), s.fmtExtra.begin(), s.fmtExtra.end());
  }
  Bytes body;
  putText(body, "WAVE");
  if (s.rf64) {
    putText(body, "ds64");
    // Three 64-bit sizes and a 32-bit table length of zero: 3 x 8 + 4 = 28.
    put32(body, 28);
    put64(body, 0);  // riff size, patched below
    put64(body, s.data.size());
    put64(body, s.fact.value_or(0));
    put32(body, 0);
  }
  putText(body, "fmt ");
  put32(body, std::uint32_t(fmt.size()));
  body.insert(body.end(), fmt.begin(), fmt.end());
  // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's own size.
  if (fmt.size() & 1) body.push_back(0);
  if (s.fact) {
    putText(body, "fact");
    put32(body, 4);
    // In RF64 the all-ones value sends the reader to the 64-bit field in ds64.
    put32(body, s.rf64 ? 0xFFFFFFFFu : *s.fact);
  }
  putText(body, "data");
  put32(body, s.rf64 ? 0xFFFFFFFFu : std::uint32_t(s.data.size()));
  body.insert(body.end(), s.data.begin(), s.data.end());
  if (s.data.size() & 1) body.push_back(0);
  Bytes out;
  putText(out, s.rf64 ? "RF64" : "RIFF");
  put32(out, s.rf64 ? 0xFFFFFFFFu : std::uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (s.rf64) {
    std::uint64_t const riff = out.size() - 8;
    // Offset 20 is the first ds64 field: 12 bytes up to the end of "WAVE", then 8 of chunk header.
    for (int i = 0; i < 8; ++i) out[20 + i] = std::uint8_t(riff >> (8 * i));
  }
  return out;
}

// G.711 A-law and mu-law to 16-bit linear.
inline int alawToLinear(std::uint8_t a) {
  // Undoes the inversion of alternate bits. 0xD5 becomes 0x80, which is segment 0 with the sign
  // bit set, and gives +8.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int const seg = (a & 0x70) >> 4;
  // Segment 0 has no implied leading bit, so only half a step (8) is added. Higher segments add
  // 0x100 for that bit as well: 0xAA gives (240 + 264) << 6 = 32256.
  if (seg == 0)
    t += 8;
  else
    t = (t + 0x108) << (seg - 1);
  return (a & 0x80) ? t : -t;
}
inline int mulawToLinear(std::uint8_t u) {
  u = std::uint8_t(~u);
  // 0x84 is the bias of 132, removed again after the shift: 0xFF decodes to 0 and 0x00 to 132 -
  // 32256 = -32124.
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

inline int clamp16(int v) {
  return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// IMA ADPCM blocks (WAV layout) to 16-bit frames, interleaved.
inline std::vector<int> decodeIma(Bytes const& data, int channels, int blockAlign) {
  static int const steps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
      25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
      88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
      307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
      1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
      3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
      12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static int const indexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
  // The header carries one frame and the remaining nibbles the others: for stereo blocks of 512
  // bytes, 504 x 8 / 8 + 1 = 505.
  int const perBlock = (blockAlign - 4 * channels) * 8 / (4 * channels) + 1;
  std::vector<int> out;
  // An incomplete block at the end is left out.
  for (std::size_t at = 0; at + blockAlign <= data.size(); at += blockAlign) {
    std::vector<int> pred(channels), index(channels);
    std::vector<int> block(std::size_t(perBlock) * channels);
    for (int c = 0; c < channels; ++c) {
      std::uint8_t const* h = &data[at + 4 * c];
      pred[c] = std::int16_t(h[0] | h[1] << 8);
      index[c] = h[2] > 88 ? 88 : h[2];
      block[c] = pred[c];
    }
    std::size_t p = at + 4 * channels;
    // Channels alternate in runs of 4 bytes, which is 8 samples each.
    for (int group = 0; group < (perBlock - 1) / 8; ++group) {
      for (int c = 0; c < channels; ++c) {
        for (int k = 0; k < 8; ++k) {
          std::uint8_t const byte = data[p + k / 2];
          // The low nibble comes first in time.
          int const n = (k & 1) ? byte >> 4 : byte & 0x0F;
          int const step = steps[index[c]];
          // Each term is truncated on its own. Step 7 with all three bits set gives 0 + 1 + 3 + 7
          // = 11, where a single multiplication would give 13.
          int diff = step >> 3;
          if (n & 1) diff += step >> 2;
          if (n & 2) diff += step >> 1;
          if (n & 4) diff += step;
          pred[c] = clamp16((n & 8) ? pred[c] - diff : pred[c] + diff);
          // The index moves only after its step was used, so the change applies to the next
          // sample.
          index[c] += indexAdjust[n];
          index[c] = index[c] < 0 ? 0 : (index[c] > 88 ? 88 : index[c]);
          block[std::size_t(1 + group * 8 + k) * channels + c] = pred[c];
        }
        p += 4;
      }
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// MS ADPCM blocks (mono, the seven standard coefficient pairs) to 16-bit samples.
inline std::vector<int> decodeMsAdpcmMono(Bytes const& data, int blockAlign) {
  static int const c1[7] = {256, 512, 0, 192, 240, 460, 392};
  static int const c2[7] = {0, -256, 0, 64, 0, -208, -232};
  static int const adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                768, 614, 512, 409, 307, 230, 230, 230};
  std::vector<int> out;
  for (std::size_t at = 0; at + blockAlign <= data.size(); at += blockAlign) {
    std::uint8_t const* b = &data[at];
    int const k = b[0] > 6 ? 6 : b[0];
    int delta = std::int16_t(b[1] | b[2] << 8);
    int s1 = std::int16_t(b[3] | b[4] << 8);
    int s2 = std::int16_t(b[5] | b[6] << 8);
    // s2 is the older of the two header samples, so it goes out first.
    out.push_back(s2);
    out.push_back(s1);
    for (int i = 7; i < blockAlign; ++i) {
      // The high nibble comes first here, the reverse of IMA.
      for (int nibble : {b[i] >> 4, b[i] & 0x0F}) {
        int const signedNibble = nibble >= 8 ? nibble - 16 : nibble;
        int const predicted = (s1 * c1[k] + s2 * c2[k]) >> 8;
        int const sample = clamp16(predicted + signedNibble * delta);
        s2 = s1;
        s1 = sample;
        out.push_back(sample);
        // Indexed by the unsigned nibble. Delta 16 with nibble 0 gives 3680 >> 8 = 14, which the
        // floor lifts back to 16.
        delta = (adapt[nibble] * delta) >> 8;
        if (delta < 16) delta = 16;
      }
    }
  }
  return out;
}

}  // namespace tarnel::audio::test
