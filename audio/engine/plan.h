#pragma once
// The render plan: the complete, precompiled program of the block thread for one document.
// Built on the control thread (the compiler, or a test), immutable once handed to the block
// thread except for the work areas, meter accumulators and snapshot rings that
// `Engine::process` writes; freed on the control thread by `Engine::housekeeping`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/engine/buffer.h"
#include "audio/engine/dsp/channel_group.h"
#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/level_meter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "audio/engine/media/media_player.h"
#include "audio/engine/spsc_ring.h"
#include "audio/engine/state_store.h"

namespace tarnel::audio {

class SyncBuffer;

// One document source or player.
struct PlanSource {
  // Values of `kind`.
  static constexpr std::int32_t kindSilent = 0;  // disabled, or no feed
  static constexpr std::int32_t kindGenerator = 1;
  static constexpr std::int32_t kindFeed = 2;
  static constexpr std::int32_t kindPlayer = 3;

  std::int32_t kind = kindSilent;
  std::int32_t channels = 0;  // channel count of `output`
  bool pink = false;          // generator: pink noise, else sine
  double frequency = 0.0;     // generator: sine frequency in Hz
  float level = 0.0f;         // generator: linear level
  GeneratorState* generator = nullptr;
  SyncBuffer* feed = nullptr;
  MediaPlayer* player = nullptr;
  PlayerParams params;
  Buffer output;
};

struct PlanSend {
  RampState* ramp = nullptr;
  float target = 0.0f;
  std::int32_t bus = 0;  // index in the mix's buses
  bool pre = false;      // taken before the fader
};

struct PlanChannel {
  ChannelState* ramp = nullptr;  // channel fader (gain x mute)
  std::int32_t source = -1;      // index in the plan's sources, -1 none
  std::int32_t inChannels = 0;   // channels of the channel's own layout
  std::int32_t inRows = 0;
  std::int32_t inCols = 0;
  std::vector<float> inMatrix;  // source channels to the channel's channels
  float trim = 1.0f;
  std::vector<float> polarity;  // +1 or -1 per channel of the channel
  float target = 0.0f;          // fader target: 0 when leaving or muted
  std::int32_t rows = 0;        // mix channels
  std::int32_t cols = 0;        // inChannels
  std::vector<float> matrix;    // pan / layout matrix into the mix
  std::int32_t oldRows = 0;
  std::int32_t oldCols = 0;
  std::vector<float> oldMatrix;
  bool matrixChanged = false;  // block thread: glide from oldMatrix over one block, then cleared
  // The matrix last rendered; when set (and of this shape) a block glides from it instead of
  // from oldMatrix, then stores `matrix` in it.
  PanState* pan = nullptr;
  std::int32_t scene = -1;  // scene index in the mix, -1 none
  bool sceneFound = true;   // false: names a scene the mix lacks; silent in every view
  std::vector<PlanSend> sends;
  std::vector<bool> minusSet;            // per bus: the channel is in that bus's minus list
  std::vector<std::int32_t> viewMeters;  // per view: meter index, -1 none
  DelayLine* delay = nullptr;
  std::int32_t delaySamples = 0;
  bool leaving = false;
  std::uint32_t life = 1;  // the fader's `life` at compile; a leaving fade that ends stores it
  RampState* cueRamp = nullptr;  // cue feed gain
  float cueTarget = 0.0f;
  bool cuePost = false;  // cue after the fader
  std::int32_t cueRows = 0;
  std::int32_t cueCols = 0;
  std::vector<float> cueMatrix;  // mix layout to stereo
  ChannelProcConfig proc;
  ChannelProcessor* processor = nullptr;  // null when the strip does nothing
  KeyState* keyIn = nullptr;
  KeyState* keyOut = nullptr;
  ChannelProcResult procResult{};  // block thread
  // First row of the mix's `staged` rows that hold this channel's input after its strip and
  // delay when its strip job renders before the mixes; -1: its strip never does.
  std::int32_t stagedRow = -1;
};

struct PlanScene {
  RampState* ramp = nullptr;  // scene gain
  float gain = 0.0f;          // its target
  std::int32_t frames = 0;    // fade length of the view gates of this scene
  std::int32_t meter = -1;
  Buffer buffer;  // mix channels: the scene bus
};

struct PlanView {
  bool program = false;
  // One per scene of the mix; null for a scene that stays closed in this view for the whole
  // plan (it was never open, so its gate would rest at 0).
  std::vector<GainRamp*> gates;
  std::vector<float> gateTargets;     // 1 when the scene is open in this view
  std::vector<std::int32_t> gateRow;  // per scene: row in the mix's gateRows (a null gate: the
                                      // zero row)
  // No channel of the plan is heard in this view: `buffer` aliases the mix's `silentView` and
  // nothing renders into it.
  bool silent = false;
  Buffer buffer;  // mix channels: the view's output
  std::int32_t meter = -1;
  LoudnessState* loudness = nullptr;  // program view of a mix that is not leaving
};

struct PlanBus {
  RampState* ramp = nullptr;
  float target = 0.0f;
  bool mixMinus = false;
  std::int32_t rows = 0;  // bus channels
  std::int32_t cols = 0;  // mix channels
  std::vector<float> matrix;
  Buffer buffer;
  std::int32_t meter = -1;
  float limitCeiling = 1.0f;
  double limitRelease = 0.0;
  Limiter* limiter = nullptr;
  ChannelProcConfig proc;
  ChannelProcessor* processor = nullptr;  // null when the mix is leaving
  KeyState* keyIn = nullptr;
  KeyState* keyOut = nullptr;
  LoudnessState* loudness = nullptr;
};

struct TalkbackMatrix {
  std::int32_t rows = 0;  // bus channels
  std::int32_t cols = 0;  // source channels
  std::vector<float> coefficients;
};

struct PlanTalkback {
  TalkbackState* state = nullptr;
  std::int32_t source = -1;  // index in the plan's sources, -1 silence
  float gain = 0.0f;
  float dim = 1.0f;                   // target buses are dimmed to this while on
  std::vector<std::int32_t> targets;  // bus indexes in the mix
  std::vector<TalkbackMatrix> matrices;
};

struct PlanMix {
  std::int32_t channels = 0;             // mix layout channels
  std::vector<PlanChannel> channelList;  // processing order
  std::vector<PlanScene> scenes;
  std::vector<PlanView> views;
  std::vector<PlanBus> buses;
  std::vector<PlanTalkback> talkbacks;
  RampState* master = nullptr;
  RampState* leaveMarker = nullptr;  // the same object as master
  std::uint32_t life = 1;            // the master's `life` at compile, stored when a fade ends
  float masterTarget = 0.0f;
  StripConfig program;
  StripProcessor* strip = nullptr;
  RampState* fader = nullptr;
  float faderTarget = 1.0f;
  float grHold = 0.0f;  // block thread
  // Block thread: frames the master has rested at 0 in this plan, while the strip's look-ahead
  // plays out the end of a leaving mix's fade.
  std::int32_t silentFrames = 0;
  bool leaving = false;
  std::string id;
  // One row of blockFrames per gate of the views, then a row of zeros for the null gates.
  std::vector<float> gateRows;
  std::vector<float> sceneRows;  // scenes x blockFrames
  // What this mix's channels feed the cue, summed into the plan's cue in mix order after all
  // mixes rendered; 2 channels once the work areas are prepared.
  Buffer cue;
  bool cueFed = false;  // block thread: `cue` holds this block's feed
  Buffer silentView;    // mix channels of zeros, shared by the silent views
  // The mix's strip jobs: stripJobs[firstJob, firstJob + jobCount) of the plan, in channel
  // order. A mix without any (a plan built by hand) runs each strip alone.
  std::int32_t firstJob = 0;
  std::int32_t jobCount = 0;
  Buffer staged;  // the rows of the channels of its early jobs
};

// Consecutive channels of one mix whose strips render as one group (in vector lanes). An early
// job waits on no key written in this block, so it may render before the mixes, on any lane,
// into the mix's staged rows; the others render in the mix's pass. Both give the same samples.
struct StripJob {
  std::int32_t mix = 0;
  std::int32_t first = 0;  // index in the mix's channelList
  std::int32_t count = 0;
  bool early = false;
};

struct SinkInfo {
  // Values of `kind`.
  static constexpr std::int32_t device = 0;
  static constexpr std::int32_t stream = 1;
  static constexpr std::int32_t monitor = 2;
  static constexpr std::int32_t cue = 3;

  std::string name;  // the output's id, "monitor" or "cue"
  std::int32_t kind = device;
  std::int32_t channels = 0;
};

// One output.
struct PlanSink {
  SinkInfo info;
  Buffer* source = nullptr;  // the bus, view or cue buffer it plays, or null
  std::int32_t rows = 0;     // output channels
  std::int32_t cols = 0;     // source channels
  std::vector<float> matrix;
  RampState* ramp = nullptr;
  float target = 0.0f;
  DelayLine* delay = nullptr;
  std::int32_t delaySamples = 0;
  Buffer out;
  Buffer* fadingSource = nullptr;  // the previous source during a crossfade
  std::int32_t fadingRows = 0;
  std::int32_t fadingCols = 0;
  std::vector<float> fadingMatrix;
  XfadeState* xfade = nullptr;  // null: never crossfades
  // The `generation` of `xfade` as this plan's compile left it (after any increment). The
  // block thread starts a crossfade when it differs from the generation last started, so only
  // a plan that carries the new source can start it.
  std::int32_t xfadeGeneration = 0;
};

// The scratch of one rendering thread. Every step writes what it reads first, so a mix renders
// the same samples whichever lane renders it.
struct alignas(64) WorkArea {
  Buffer chanIn;
  Buffer groupIn;  // kGroupChannels rows: the inputs of channels whose strips run as a group
  Buffer chanPre;
  Buffer chanPost;
  Buffer chanView;
  std::vector<float> gainA;
  std::vector<float> gainB;
  std::vector<float> gainC;
  std::vector<float> gainD;
  std::vector<float> dspScratch;  // max(width, kGroupChannels) x blockFrames
};

struct alignas(64) Plan {
  std::uint64_t revision = 0;
  bool started = false;  // block thread
  std::vector<PlanSource> sources;
  std::vector<PlanMix> mixes;
  std::vector<PlanSink> sinks;
  Buffer cue;  // always 2 channels
  std::int32_t cueMeter = -1;
  std::vector<std::shared_ptr<void const>> keepAlive;
  std::shared_ptr<ParseResult const> document;
  std::vector<LevelMeter> meters;
  std::vector<std::int32_t> meterFirst;
  std::vector<float> meterGr;                  // block thread
  std::vector<std::uint8_t> meterGateClosed;   // block thread
  std::vector<MeterSnapshot> snapshots;        // exactly 6
  SpscRing<MeterSnapshot, 8> freeSnapshots;    // control thread produces, block thread consumes
  SpscRing<MeterSnapshot, 8> filledSnapshots;  // block thread produces, popMeters consumes
  std::int32_t blockFrames = 0;
  Buffer silence;
  std::vector<WorkArea> work;  // one per render lane; [0] is the block thread's
  std::vector<StripJob> stripJobs;
  std::vector<std::int32_t> earlyJobs;  // indices in stripJobs
  // Early jobs render before the mixes, spread over the lanes; else each in its mix's pass,
  // where its audio stays in cache.
  bool stripsFirst = false;

  static constexpr int snapshotCount = 6;
};

// Control-thread helpers for whoever builds a plan (the compiler, tests), so that the block
// thread finds every area at its final size.

// The header: revision, block frames, the stereo cue bus, no cue meter, empty snapshot rings.
void preparePlanHeader(Plan& plan, std::uint64_t revision, int blockFrames);
// One meter point per entry of pointChannels (its channel count): zeroed accumulators, the
// prefix sums in meterFirst, the gathered reductions and the six snapshots, all free.
void prepareMeterPoints(Plan& plan, std::vector<int> const& pointChannels);
// The silence and `lanes` work areas of min(64, max(2, width)) channels with their gain rows,
// group rows and DSP scratch, every mix's cue feed and the strip jobs; after the mixes are in
// place.
void prepareWorkAreas(Plan& plan, int width, int lanes = 1);
// The strip jobs and the mixes' staged rows. Channels with a strip group as the mix pass would
// group them (at most kGroupLanes, kGroupChannels audio channels, each processor once, none keyed
// by a member before it); a channel whose strip has its own processor and does not read a key
// written by a channel before it in its mix goes in an early job, and early and other channels
// never share a job. Early jobs render first when there are more lanes than mixes. After the
// work areas are in place.
void prepareStripJobs(Plan& plan);
// The mix's gate rows: one per non-null gate of its views, in view then scene order, then, when
// a gate is null, the zero row that every null gate's `gateRow` names.
void layOutGateRows(PlanMix& mix, int blockFrames);

}  // namespace tarnel::audio
