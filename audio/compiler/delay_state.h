#pragma once
// The delay lines of channels and outputs: the frames of a delay and the find-or-create rule of
// their `SinkDelayState`s. Control thread, inside `Engine::compile`.

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "audio/compiler/compile_context.h"

namespace tarnel::audio {

// A delay clamped to 0 .. 10000 ms; NaN counts as 0.
inline double clampDelayMs(double ms) {
  return std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, 10000.0);
}

// Frames of an output's delay: rate x ms / 1000, rounded to nearest.
inline std::int32_t delayFrames(double ms, int sampleRate) {
  return static_cast<std::int32_t>(
      std::llround(static_cast<double>(sampleRate) * clampDelayMs(ms) / 1000.0));
}

// Frames of a channel's delay: rate x (ms / 1000), which rounds a product that lands next to a
// half (175 ms at 44100 Hz) otherwise than the output form does.
inline std::int32_t channelDelayFrames(double ms, int sampleRate) {
  return static_cast<std::int32_t>(framesForMs(clampDelayMs(ms), sampleRate));
}

// The delay state under key, kept while it has `channels` channels and room for `frames`; a
// new one holds at least half a second, so that a growing delay seldom restarts from silence.
inline SinkDelayState* delayStateFor(CompileContext& ctx,
                                     StateStore::Shared<SinkDelayState>& container,
                                     std::set<std::string>& used, std::string const& key,
                                     int channels, std::int32_t frames) {
  int const half = ctx.sampleRate() / 2;
  return ctx.findOrCreate(
      container, &used, key,
      [channels, frames](SinkDelayState const& s) {
        return s.channels == channels && s.capacity > frames;
      },
      [channels, frames, half] {
        auto made = std::make_shared<SinkDelayState>();
        made->channels = channels;
        made->capacity = std::max(frames + 1, half);
        made->line.prepare(channels, std::max(made->capacity, 1));
        return made;
      });
}

}  // namespace tarnel::audio
