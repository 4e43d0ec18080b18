#pragma once
// The working state of one `Engine::compile` run: the engine's config, state store and media
// worker, the plan under construction, the caller's problem list and meter numbering, and the
// compile-local indexes and used-sets that the phases share. Lives for one compile on the
// control thread; nothing in it is stored past the compile.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/problem.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"
#include "audio/engine/state_store.h"

namespace tarnel::audio {

class MediaWorker;

// One mix the plan renders: a document mix, or the cached copy of a mix that left the
// document and still fades out.
struct MixEntry {
  Mix const* mix = nullptr;
  bool leaving = false;
};

// One channel a mix renders, in processing order.
struct ChannelEntry {
  Channel const* channel = nullptr;
  bool leaving = false;
};

// The keys each pruned state kind was found or created under by this compile.
struct UsedSets {
  std::set<std::string> ramps;
  std::set<std::string> channelStates;
  std::set<std::string> panStates;
  std::set<std::string> outputDelays;
  std::set<std::string> channelDelays;
  std::set<std::string> busLimiters;
  std::set<std::string> sinkSources;
  std::set<std::string> procStates;
  std::set<std::string> keyStates;
  std::set<std::string> loudnessStates;
};

// The per-mix records of one `MixEntry` while its `PlanMix` is built.
struct MixBuild {
  MixEntry entry;
  PlanMix mix;
  std::map<std::string, std::int32_t> sceneIndex;  // scene id to index in mix.scenes
  std::map<std::string, std::int32_t> busIndex;    // bus id to index in mix.buses
  std::vector<ChannelEntry> channels;              // processing order
  std::set<std::string> documentChannelKeys;       // keys of the mix's own channels
  std::set<std::string> sidechainSources;          // names a compressor listens to

  Mix const& source() const { return *entry.mix; }
  bool leaving() const { return entry.leaving; }
};

struct CompileContext {
  CompileContext(EngineConfig const& engineConfig, StateStore& stateStore, MediaWorker& media,
                 DesiredState const& desired, Plan& target, std::vector<Problem>& problemList,
                 std::map<std::string, std::uint16_t>& meterIdMap)
      : config(engineConfig),
        store(stateStore),
        worker(media),
        document(desired),
        plan(target),
        problems(problemList),
        meterIds(meterIdMap) {}

  EngineConfig const& config;
  StateStore& store;
  MediaWorker& worker;
  DesiredState const& document;
  Plan& plan;
  std::vector<Problem>& problems;
  std::map<std::string, std::uint16_t>& meterIds;

  std::map<std::string, std::int32_t> sourceIndex;  // source id to index in plan.sources
  std::map<std::string, std::int32_t> playerIndex;  // player id to index in plan.sources
  std::vector<MixEntry> mixes;                      // document mixes, then leaving ones
  UsedSets used;

  // Filled by the later phases (meter points, mix assembly, outputs).
  std::vector<int> meterPoints;  // channel count of each meter point, in meter-index order
  // Mix id to bus name (view id + 0x1F + "program", or "program" + 0x1F + bus id) to buffer.
  std::map<std::string, std::map<std::string, Buffer*>> bufferIndex;
  // Device key to device channel to the problem path of the output playing on it.
  std::map<std::string, std::map<int, std::string>> deviceChannels;

  // Numbers a meter point of `channels` channels and names it `key` in the meter ids; -1 once
  // 65535 points exist, so a meter frame's 16-bit entry count always holds them. A repeated
  // key keeps the later index.
  std::int32_t numberMeter(std::string const& key, int channels) {
    std::size_t const n = meterPoints.size();
    if (n >= kMaxMeterPoints) return -1;
    meterPoints.push_back(channels);
    meterIds[key] = static_cast<std::uint16_t>(n);
    return static_cast<std::int32_t>(n);
  }
  static constexpr std::size_t kMaxMeterPoints = 65535;

  int sampleRate() const { return config.sampleRate; }
  int blockFrames() const { return plan.blockFrames; }

  void problem(std::string path, ProblemCode code, std::string message) {
    problems.push_back(Problem{std::move(path), code, std::move(message)});
  }

  // Keeps a state object alive as long as the plan; once per raw pointer stored.
  template <typename T>
  void keep(std::shared_ptr<T> const& object) {
    plan.keepAlive.push_back(std::shared_ptr<void const>(object));
  }

  // The find-or-create rule: marks key in used (when given), reuses the stored object when
  // fits(object) holds, else stores make() under key, replacing the old pointer (plans that
  // hold the old object keep it alive). Keeps the result alive and returns it.
  template <typename T, typename Fits, typename Make>
  T* findOrCreate(std::map<std::string, std::shared_ptr<T>>& container, std::set<std::string>* used,
                  std::string const& key, Fits&& fits, Make&& make) {
    if (used != nullptr) used->insert(key);
    std::shared_ptr<T>& slot = container[key];
    if (slot == nullptr || !fits(static_cast<T const&>(*slot))) slot = make();
    keep(slot);
    return slot.get();
  }

  // The ramp stored under key, marked and kept; null (nothing stored) when there is none.
  RampState* existingRamp(std::string const& key) {
    auto const it = store.ramps.find(key);
    if (it == store.ramps.end() || it->second == nullptr) return nullptr;
    used.ramps.insert(key);
    keep(it->second);
    return it->second.get();
  }

  // The ramp under key, created at rest at `initial`; an existing ramp is returned unchanged.
  RampState* rampFor(std::string const& key, float initial) {
    return findOrCreate(
        store.ramps, &used.ramps, key, [](RampState const&) { return true; },
        [initial] { return std::make_shared<RampState>(initial); });
  }
};

// Linear gain of a level in dB; -120 dB or less is exactly 0.
inline float dbToGain(double db) {
  if (!(db > -120.0)) return 0.0f;
  return static_cast<float>(std::pow(10.0, db / 20.0));
}

// Gain of a fader-like element: 0 when muted, else the gain of its level.
inline float targetGain(double db, bool muted) {
  return muted ? 0.0f : dbToGain(db);
}

// Frames of a duration at the sample rate, rounded half away from zero.
inline std::int64_t framesForMs(double ms, int sampleRate) {
  return std::llround(ms / 1000.0 * static_cast<double>(sampleRate));
}

}  // namespace tarnel::audio
