// Sources of one block: generators, feeds and players, each into its own output buffer.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/dsp/vector_sine.h"
#include "audio/engine/media/media_player.h"
#include "audio/engine/render.h"

namespace tarnel::audio::render {
namespace {

// Paul Kellet's refined pink filter over xorshift white noise, single precision throughout.
void renderPink(GeneratorState& g, float level, float* out, int frames) noexcept {
  std::uint32_t x = g.noise;
  float* b = g.pinkState;
  for (int k = 0; k < frames; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    float const w = static_cast<float>(x) * 2.3283064365386963e-10f * 2.0f - 1.0f;
    b[0] = 0.99886f * b[0] + 0.0555179f * w;
    b[1] = 0.99332f * b[1] + 0.0750759f * w;
    b[2] = 0.96900f * b[2] + 0.1538520f * w;
    b[3] = 0.86650f * b[3] + 0.3104856f * w;
    b[4] = 0.55000f * b[4] + 0.5329522f * w;
    b[5] = -0.7616f * b[5] - 0.0168980f * w;
    out[k] = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w) * level * 0.11f;
    b[6] = 0.115926f * w;
  }
  g.noise = x;
}

// The phases follow the per-sample recurrence one after another, so their doubles are the
// formula's; their sines are taken 64 at a time in vector lanes, within an ulp of std::sin, so
// the float samples are std::sin's (but for a double within an ulp of a float rounding edge).
void renderSine(GeneratorState& g, double frequency, float level, double sampleRate, float* out,
                int frames) noexcept {
  constexpr double twoPi = 2.0 * std::numbers::pi;
  constexpr int kStep = 64;
  double const inc = twoPi * frequency / sampleRate;
  double phase = g.phase;
  double phases[kStep];
  double sines[kStep];
  for (int base = 0; base < frames; base += kStep) {
    int const n = std::min(kStep, frames - base);
    for (int k = 0; k < n; ++k) {
      phases[k] = phase;
      phase += inc;
      if (phase >= twoPi) phase -= twoPi;
    }
    dsp::vectorSine(phases, sines, n);
    float* const o = out + base;
    if (n == kStep) {
      // A whole step has a fixed count, which lets the compiler convert in vectors.
      for (int k = 0; k < kStep; ++k) o[k] = static_cast<float>(sines[k]) * level;
    } else {
      for (int k = 0; k < n; ++k) o[k] = static_cast<float>(sines[k]) * level;
    }
  }
  g.phase = phase;
}

}  // namespace

void renderSource(Block const& b, PlanSource& s) noexcept {
  int const F = b.frames;
  {
    Buffer& out = s.output;
    switch (s.kind) {
      case PlanSource::kindPlayer:
        if (s.player != nullptr) {
          s.player->render(s.params, out.data(), std::min(s.channels, out.channels), F, b.t0,
                           b.hostTimeMs);
        } else {
          clearBuffer(out, F);
        }
        break;
      case PlanSource::kindFeed:
        // The feed writes as many channels as it was made for: never more than the output has.
        if (s.feed != nullptr && s.feed->config().channels <= out.channels) {
          s.feed->read(out.data(), F, b.hostTimeMs);
        } else {
          clearBuffer(out, F);
        }
        break;
      case PlanSource::kindGenerator:
        // Generators are mono: channel 0 only.
        if (s.generator != nullptr && out.channels >= 1) {
          if (s.pink) {
            renderPink(*s.generator, s.level, out.ptrs[0], F);
          } else {
            renderSine(*s.generator, s.frequency, s.level, b.sampleRate, out.ptrs[0], F);
          }
        } else {
          clearBuffer(out, F);
        }
        break;
      default:
        clearBuffer(out, F);
        break;
    }
  }
}

}  // namespace tarnel::audio::render
