/*
 * Turns a meter snapshot into one flat byte frame and back. The size function and the encoder take
 * their entry and pair counts from the same two helpers, so the buffer allocated up front is
 * exactly what the write loop fills; a layout change has to reach both of them and the decoder.
 * The decoder checks the remaining length before it reads each part and fills a local frame, so
 * the caller's frame changes only on success.
 */
#include "audio/document/meter_frame.h"

#include <algorithm>
#include <cmath>

#include "audio/document/little_endian.h"

namespace tarnel::audio {

namespace {

constexpr float kFloorDb = -120.0f;

std::size_t entryCount(const MeterFrame& frame) {
  return std::min(frame.entries.size(), kMaxMeterEntries);
}

std::size_t pairCount(const MeterEntry& entry) {
  return std::min({entry.peakDb.size(), entry.rmsDb.size(), kMaxMeterChannels});
}

// Positive infinity and NaN also land on the floor, not just very low levels. Gain reduction does
// not pass through here and is written as it is.
float level(float db) {
  return (std::isfinite(db) && db > kFloorDb) ? db : kFloorDb;
}

}  // namespace

std::size_t meterFrameBytes(const MeterFrame& frame) {
  std::size_t bytes = kMeterFrameHeaderBytes;
  std::size_t count = entryCount(frame);
  // Two entries with 2 and 1 pairs take 20 + 24 + 16 = 60 bytes.
  for (std::size_t i = 0; i < count; ++i) bytes += 8 + 8 * pairCount(frame.entries[i]);
  return bytes;
}

std::vector<std::uint8_t> encodeMeterFrame(const MeterFrame& frame) {
  std::vector<std::uint8_t> out(meterFrameBytes(frame));
  std::uint8_t* p = out.data();
  std::size_t count = entryCount(frame);
  p[0] = 'T';
  p[1] = 'M';
  p[2] = 1;
  p[3] = 0;
  le::put32(p + 4, frame.revision);
  le::putDouble(p + 8, frame.timeMs);
  le::put16(p + 16, static_cast<std::uint16_t>(count));
  le::put16(p + 18, 0);
  p += kMeterFrameHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const MeterEntry& e = frame.entries[i];
    std::size_t n = pairCount(e);
    le::put16(p, e.point);
    p[2] = static_cast<std::uint8_t>(n);
    p[3] = e.flags;
    le::putFloat(p + 4, e.gainReductionDb);
    for (std::size_t j = 0; j < n; ++j) {
      le::putFloat(p + 8 + 8 * j, level(e.peakDb[j]));
      le::putFloat(p + 12 + 8 * j, level(e.rmsDb[j]));
    }
    p += 8 + 8 * n;
  }
  return out;
}

FrameError decodeMeterFrame(std::span<const std::uint8_t> bytes, MeterFrame& frame) {
  if (bytes.size() < kMeterFrameHeaderBytes) return FrameError::truncated;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 'T' || p[1] != 'M') return FrameError::bad_magic;
  if (p[2] != 1) return FrameError::bad_version;
  MeterFrame f;
  f.revision = le::get32(p + 4);
  f.timeMs = le::getDouble(p + 8);
  std::size_t count = le::get16(p + 16);
  // Each entry takes at least 8 bytes: never reserve more than the input can hold.
  f.entries.reserve(std::min(count, (bytes.size() - kMeterFrameHeaderBytes) / 8));
  std::size_t pos = kMeterFrameHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 8) return FrameError::truncated;
    const std::uint8_t* e = p + pos;
    std::size_t n = e[2];
    // The check above guarantees that subtracting 8 cannot wrap below zero. With n = 2, 16 more
    // bytes must follow the entry's first 8.
    if (bytes.size() - pos - 8 < 8 * n) return FrameError::truncated;
    MeterEntry entry;
    entry.point = le::get16(e);
    entry.flags = e[3];
    entry.gainReductionDb = le::getFloat(e + 4);
    entry.peakDb.resize(n);
    entry.rmsDb.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      entry.peakDb[j] = le::getFloat(e + 8 + 8 * j);
      entry.rmsDb[j] = le::getFloat(e + 12 + 8 * j);
    }
    f.entries.push_back(std::move(entry));
    pos += 8 + 8 * n;
  }
  // Bytes left over after the last entry reject the whole frame.
  if (pos != bytes.size()) return FrameError::bad_size;
  frame = std::move(f);
  return FrameError::none;
}

}  // namespace tarnel::audio
