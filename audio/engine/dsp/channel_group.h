#pragma once
// Several channel strips processed together in vector lanes: the filters of up to eight audio
// channels (mono channels pair up in one vector) and the serial envelope followers of up to four
// strips run side by side, so that every lane does useful work and the followers'
// recursions overlap. The states stay in each strip's ChannelProcessor (they live across
// documents); a group only interleaves them for one block. Kernels for AVX2 with FMA are chosen
// at run time where the processor has them, the baseline ones otherwise. Block thread, except
// laneIsaSupported (any thread).

#include "audio/engine/dsp/channel_processor.h"

namespace tarnel::audio {

// At most this many strips, and kGroupChannels audio channels, in one group.
inline constexpr int kGroupLanes = 4;
inline constexpr int kGroupChannels = 8;

enum class LaneIsa {
  baseline,  // SSE2 on x86-64, plain vector code elsewhere
  avx2Fma,
};

// The best instruction set the processor runs, chosen once.
LaneIsa bestLaneIsa() noexcept;
bool laneIsaSupported(LaneIsa isa) noexcept;

// One strip of a group: its config, processor and audio, as ChannelProcessor::process takes
// them; `result` receives what process() would return.
struct StripLane {
  ChannelProcConfig const* config = nullptr;
  ChannelProcessor* processor = nullptr;
  float* const* audio = nullptr;
  int channelCount = 0;
  float const* key = nullptr;  // null or `frames` detector levels for the compressor
  ChannelProcResult result{};
};

// Processes `count` strips (1 to kGroupLanes, distinct processors, at most kGroupChannels audio
// channels in all) in place, with the results of processing them one after another through
// ChannelProcessor::process to within float rounding. `scratch` holds kGroupChannels x frames
// floats. A lone strip, more channels in all or a strip of none run one strip after another,
// with scratch for the most channels of a strip x frames.
void processStripGroup(StripLane* lanes, int count, int frames, float* scratch) noexcept;
void processStripGroup(StripLane* lanes, int count, int frames, float* scratch,
                       LaneIsa isa) noexcept;

}  // namespace tarnel::audio
