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

// Frames of a delay clamped to 0 .. 10000 ms (NaN counts as 0), rounded to nearest.
inline std::int32_t delayFrames(double ms, int sampleRate) {
  double const d = std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, 10000.0);
  return static_cast<std::int32_t>(std::llround(static_cast<double>(sampleRate) * d / 1000.0));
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
