// Shared helpers of the compiler tests: an Engine with the test configuration, documents
// parsed from JSON text and compiled against the engine's state store, and key spelling.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/compiler/compile_context.h"
#include "audio/compiler/state_keys.h"
#include "audio/document/desired_state.h"
#include "audio/document/json.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"
#include "audio/engine/state_store.h"

namespace tarnel::audio::test {

inline EngineConfig compilerConfig(int sampleRate = 48000, int blockFrames = 256) {
  EngineConfig c;
  c.sampleRate = sampleRate;
  c.blockFrames = blockFrames;
  c.minSceneFadeMs = 2.0;
  c.threadedMedia = false;
  return c;
}

// A document with "protocol": 1 and the given members.
inline ParseResult parseMembers(std::string_view members) {
  std::string text = "{\"protocol\":1";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  json::Document doc(text);
  return parseDesired(doc.root());
}

// Compiles documents one after another against one engine's state store, keeping every
// document and plan alive for the test (earlier plans keep their state objects).
class Compiler {
 public:
  explicit Compiler(EngineConfig config = compilerConfig()) : engine_(config) {}

  // Parses members, compiles them; parse problems are not part of the result's problems.
  Plan& compile(std::string_view members) {
    documents_.push_back(parseMembers(members));
    return compileParsed(documents_.back());
  }
  Plan& compileParsed(ParseResult const& parsed) {
    problems.clear();
    meterIds.clear();
    plans_.push_back(engine_.compile(parsed.state, problems, meterIds));
    return *plans_.back();
  }

  Engine& engine() { return engine_; }
  StateStore& store() { return engine_.store(); }
  ParseResult const& lastDocument() const { return documents_.back(); }

  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> meterIds;

 private:
  Engine engine_;
  std::deque<ParseResult> documents_;
  std::vector<std::unique_ptr<Plan>> plans_;
};

// The mix of a plan by id; fails the test when absent.
inline PlanMix const& mixOf(Plan const& plan, std::string_view id) {
  for (PlanMix const& mix : plan.mixes) {
    if (mix.id == id) return mix;
  }
  ADD_FAILURE() << "no mix " << id;
  static PlanMix const none;
  return none;
}

// Copies a document mix into the mix cache, as if an earlier compile had cached it.
inline void cacheMix(StateStore& store, std::string_view members, std::string const& mixId) {
  ParseResult const parsed = parseMembers(members);
  for (Mix const& mix : parsed.state.mixes) {
    if (mix.id == mixId) store.mixCache[mixId] = mix;
  }
}

}  // namespace tarnel::audio::test
