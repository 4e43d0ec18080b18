// Little-endian field access for the binary frames, byte by byte so that neither the host's byte
// order nor alignment matters. Pure functions, any thread.
#pragma once

#include <bit>
#include <cstdint>

namespace tarnel::audio::le {

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putFloat(std::uint8_t* p, float v) {
  put32(p, std::bit_cast<std::uint32_t>(v));
}
inline void putDouble(std::uint8_t* p, double v) {
  put64(p, std::bit_cast<std::uint64_t>(v));
}

inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline float getFloat(const std::uint8_t* p) {
  return std::bit_cast<float>(get32(p));
}
inline double getDouble(const std::uint8_t* p) {
  return std::bit_cast<double>(get64(p));
}

}  // namespace tarnel::audio::le
