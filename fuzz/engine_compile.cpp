// Arbitrary JSON documents through the whole control path of the engine: parse, compile,
// hand over, render blocks, recompile a second document over the state the first one left, and
// let leaving mixes and channels fade out. Checks that no meter reading is NaN.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/document/desired_state.h"
#include "audio/engine/engine.h"

namespace audio = tarnel::audio;
namespace json = tarnel::audio::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void render(audio::Engine& engine, std::int64_t& sampleTime, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    engine.process(engine.config().blockFrames, sampleTime, double(sampleTime) / 48.0);
    sampleTime += engine.config().blockFrames;
    engine.housekeeping();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two documents in one input, cut at the first form feed; the second recompiles over the
  // first one's state.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view second;
  if (auto cut = text.find('\f'); cut != std::string_view::npos) {
    second = text.substr(cut + 1);
    text = text.substr(0, cut);
  }

  json::Document doc(text);
  if (!doc.ok()) return 0;
  audio::ParseResult first = audio::parseDesired(doc.root());
  if (!first.ok) return 0;

  // Media files are never opened here: the fuzzer must not read whatever paths it makes up.
  audio::EngineConfig config;
  config.sampleRate = first.state.engine.sampleRate;
  config.blockFrames = first.state.engine.blockFrames;
  config.decoders = nullptr;
  config.threadedMedia = false;
  audio::Engine engine(config);

  std::int64_t sampleTime = 0;
  audio::ApplyOutcome outcome = engine.apply(first);
  // Not applied: the revision was the engine's initial one, or the mixes need more memory than
  // a plan may take.
  bool const refused =
      std::any_of(outcome.problems.begin(), outcome.problems.end(),
                  [](audio::Problem const& p) { return p.code == audio::ProblemCode::overload; });
  check(outcome.applied || first.state.rev == engine.lastRevision() || refused);
  render(engine, sampleTime, 4);

  if (!second.empty()) {
    json::Document next(second);
    if (next.ok()) {
      audio::ParseResult r = audio::parseDesired(next.root());
      engine.apply(r);
      render(engine, sampleTime, 8);
    }
  }
  render(engine, sampleTime, 4);

  audio::MeterFrame frame;
  while (engine.popMeters(frame)) {
    for (audio::MeterEntry const& e : frame.entries) {
      check(!std::isnan(e.gainReductionDb));
      for (float db : e.peakDb) check(!std::isnan(db));
      for (float db : e.rmsDb) check(!std::isnan(db));
    }
  }
  return 0;
}
