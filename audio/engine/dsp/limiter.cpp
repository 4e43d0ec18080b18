#include "audio/engine/dsp/limiter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarnel::audio {

int Limiter::lookaheadFor(int sampleRate) {
  return std::max(1, int(std::lround(double(sampleRate) * 0.0015)));
}

void Limiter::prepare(int channelCount, int sampleRate) {
  lookahead = lookaheadFor(sampleRate);
  channels = std::max(1, channelCount);
  std::size_t const l = std::size_t(lookahead);
  delayed.assign(l * std::size_t(channels), 0.0f);
  minTimes.assign(l + 2, 0);
  minValues.assign(l + 2, 1.0f);
  box.assign(l, 1.0);
  boxSum = double(lookahead);
  gain = 1.0;
  delayPos = boxPos = minHead = minCount = 0;
  sampleIndex = sinceRecompute = 0;
}

float Limiter::process(float ceiling, double b, float* const* audio, int channelCount,
                       int frames) noexcept {
  if (lookahead == 0 || frames <= 0) return 0.0f;
  int const k = std::min(channels, std::max(channelCount, 0));
  int const L = lookahead;
  int const slots = L + 2;
  std::size_t const stride = std::size_t(L);
  float smallest = 1.0f;
  for (int i = 0; i < frames; ++i) {
    float peak = 0.0f;
    for (int c = 0; c < k; ++c) peak = std::max(peak, std::fabs(audio[c][i]));
    float const target = peak > ceiling ? ceiling / peak : 1.0f;

    // Sliding minimum over the last L + 1 samples.
    while (minCount > 0) {
      int const back = (minHead + minCount - 1) % slots;
      if (minValues[std::size_t(back)] < target) break;
      --minCount;
    }
    int const tail = (minHead + minCount) % slots;
    minTimes[std::size_t(tail)] = sampleIndex;
    minValues[std::size_t(tail)] = target;
    ++minCount;
    while (minCount > 0 && minTimes[std::size_t(minHead)] <= sampleIndex - L - 1) {
      minHead = (minHead + 1) % slots;
      --minCount;
    }
    double const windowMin = minValues[std::size_t(minHead)];

    // Instant attack, release toward 1.
    gain = std::min(b * gain + (1.0 - b), windowMin);

    // Average over the look-ahead; re-summed every 65536 samples to shed rounding error.
    boxSum += gain - box[std::size_t(boxPos)];
    box[std::size_t(boxPos)] = gain;
    if (sinceRecompute >= 65535) {
      boxSum = std::accumulate(box.begin(), box.end(), 0.0);
      sinceRecompute = 0;
    } else {
      ++sinceRecompute;
    }
    boxPos = boxPos + 1 == L ? 0 : boxPos + 1;
    float const g = float(std::min(boxSum / L, 1.0));

    for (int c = 0; c < k; ++c) {
      float& slot = delayed[std::size_t(c) * stride + std::size_t(delayPos)];
      float const in = audio[c][i];
      audio[c][i] = slot * g;
      slot = in;
    }
    delayPos = delayPos + 1 == L ? 0 : delayPos + 1;
    ++sampleIndex;
    smallest = std::min(smallest, g);
  }
  if (smallest < 1.0f) return smallest > 1e-6f ? float(-20.0 * std::log10(smallest)) : 120.0f;
  return 0.0f;
}

}  // namespace tarnel::audio
