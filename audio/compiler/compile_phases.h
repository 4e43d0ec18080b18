#pragma once
// The phases of `Engine::compile`, in the order the compile runs them over one CompileContext
// (and, per mix, one MixBuild). Control thread only; each phase reads what earlier ones built.

#include "audio/compiler/compile_context.h"

namespace tarnel::audio {

// The render memory one plan may take for its mixes (buffers, gate rows and states, channel
// matrices) and outputs. With several plans alive during hand-overs this stays well inside a
// machine.
inline constexpr std::uint64_t kPlanMemoryBudget = 64ull * 1024 * 1024;
// Before anything else, and without touching the state store: false, with an "overload"
// problem at the largest mix or output, when the document would need more than the budget.
bool checkMemoryBudget(CompileContext& ctx);

// Plan header: revision, block frames, kept document, stereo cue bus, empty snapshot rings.
void compileHeader(CompileContext& ctx, std::shared_ptr<ParseResult const> const& kept);

// One PlanSource per document source; the source index; generator states and feeds.
void compileSources(CompileContext& ctx);
// One PlanSource per player after the sources; the player slots; the media worker's list.
void compilePlayers(CompileContext& ctx);

// The MixEntry list: document mixes, then the cached mixes that still fade out.
void compileMixList(CompileContext& ctx);

// The loudness meter under key, made again when its channel count differs.
LoudnessState* loudnessFor(CompileContext& ctx, std::string const& key, int channels);

// The key of a view's gate for a scene: k3("gate", mix id, view id + 0x1F + scene id).
std::string gateKey(std::string const& mixId, std::string const& viewId,
                    std::string const& sceneId);

// The sidechain key signal k2(mix id, name), made again when shorter than a block.
KeyState* keyStateFor(CompileContext& ctx, std::string const& mixId, std::string const& name);

// Per mix, in this order.
void startMix(CompileContext& ctx, MixBuild& build);
void compileScenes(CompileContext& ctx, MixBuild& build);
void compileBuses(CompileContext& ctx, MixBuild& build);
void compileViews(CompileContext& ctx, MixBuild& build);
void compileChannelOrder(CompileContext& ctx, MixBuild& build);
void compileChannels(CompileContext& ctx, MixBuild& build);      // channels, sends, cue
void compileMixMeters(CompileContext& ctx, MixBuild& build);     // meter points of the mix
void compileProgramChain(CompileContext& ctx, MixBuild& build);  // master, fader, strip
void compileTalkbacks(CompileContext& ctx, MixBuild& build);
// Buffer index entries and the mix cache; then appendMix moves the record into the plan.
void assembleMix(CompileContext& ctx, MixBuild& build);
void appendMix(CompileContext& ctx, MixBuild& build);

// After the last mix.
void compileOutputs(CompileContext& ctx);       // cue meter point and sinks
void compileMeterStorage(CompileContext& ctx);  // accumulators and snapshots
void compileWorkAreas(CompileContext& ctx);     // scratch buffers
void pruneStates(CompileContext& ctx);          // drops what this compile did not mark

}  // namespace tarnel::audio
