#include "audio/engine/dsp/limiter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/engine/dsp/block_kernels.h"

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

namespace {

// Frames per pass: the detector, the serial gain and the delay each run over a chunk.
constexpr int kChunk = 256;

}  // namespace

float Limiter::process(float ceiling, double b, float* const* audio, int channelCount,
                       int frames) noexcept {
  if (lookahead == 0 || frames <= 0) return 0.0f;
  int const k = std::min(channels, std::max(channelCount, 0));
  int const L = lookahead;
  int const slots = L + 2;
  double const rise = 1.0 - b;
  std::int64_t* const times = minTimes.data();
  float* const values = minValues.data();
  double* const window = box.data();
  int head = minHead, queued = minCount, pos = boxPos;
  std::int64_t index = sampleIndex, since = sinceRecompute;
  double g0 = gain, sum = boxSum;
  // Average over the look-ahead; re-summed every 65536 samples to shed rounding error.
  auto average = [&](double g) {
    sum += g - window[pos];
    window[pos] = g;
    if (since >= 65535) {
      sum = std::accumulate(box.begin(), box.end(), 0.0);
      since = 0;
    } else {
      ++since;
    }
    pos = pos + 1 == L ? 0 : pos + 1;
    return sum;
  };
  BlockKernels const& kernels = blockKernels();
  float smallest = 1.0f;
  float target[kChunk];
  double sums[kChunk];
  float g[kChunk];
  for (int at = 0; at < frames; at += kChunk) {
    int const len = std::min(kChunk, frames - at);
    kernels.peakLevels(audio, k, at, len, target);
    kernels.limiterTargets(target, len, ceiling);

    // At rest (the queue holding one entry of 1, every target 1, and the release at its fixed
    // point, which rounding reaches just below 1 or at 1) each frame leaves the gain as it is
    // and re-uses the queue's one slot: only the average runs.
    bool const atRest = queued == 1 && values[head] == 1.0f && std::min(b * g0 + rise, 1.0) == g0 &&
                        std::all_of(target, target + len, [](float t) { return t == 1.0f; });
    if (atRest) {
      for (int i = 0; i < len; ++i) sums[i] = average(g0);
      index += len;
      times[head] = index - 1;
    }
    for (int i = 0; i < len && !atRest; ++i) {
      // Sliding minimum over the last L + 1 samples.
      int back = head + queued - 1;
      if (back >= slots) back -= slots;
      while (queued > 0 && values[back] >= target[i]) {
        --queued;
        back = back == 0 ? slots - 1 : back - 1;
      }
      int const tail = back + 1 == slots ? 0 : back + 1;
      times[tail] = index;
      values[tail] = target[i];
      ++queued;
      // The window moves by one frame, so at most the front entry leaves it (the one just
      // appended never does).
      bool const expired = times[head] <= index - L - 1;
      int const next = head + 1 == slots ? 0 : head + 1;
      head = expired ? next : head;
      queued -= expired ? 1 : 0;
      double const windowMin = values[head];

      // Instant attack, release toward 1.
      g0 = std::min(b * g0 + rise, windowMin);

      sums[i] = average(g0);
      ++index;
    }
    smallest = kernels.limiterGains(sums, len, double(L), g, smallest);

    // The delay, a channel at a time: out = delayed x g, delayed = in.
    for (int c = 0; c < k; ++c) {
      float* const ring = delayed.data() + std::size_t(c) * std::size_t(L);
      float* const x = audio[c] + at;
      for (int i = 0, p = delayPos; i < len;) {
        int const run = std::min(len - i, L - p);
        kernels.delayGain(ring + p, x + i, g + i, run);
        i += run;
        p = 0;
      }
    }
    delayPos = int((std::int64_t(delayPos) + len) % L);
  }
  minHead = head;
  minCount = queued;
  boxPos = pos;
  sampleIndex = index;
  sinceRecompute = since;
  gain = g0;
  boxSum = sum;
  if (smallest < 1.0f) return smallest > 1e-6f ? float(-20.0 * std::log10(smallest)) : 120.0f;
  return 0.0f;
}

}  // namespace tarnel::audio
