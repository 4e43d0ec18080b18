#pragma once
// Per-key audio state that outlives a plan (ramps, filter memories, meters, delay lines, feeds,
// players) and the `StateStore` that finds it by key. The containers are touched by the control
// thread only; the block thread reaches the state objects through the raw pointers of a plan,
// whose keep-alive list holds a shared reference to each of them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/document/mix.h"
#include "audio/document/outputs.h"
#include "audio/document/player.h"
#include "audio/engine/dsp/channel_processor.h"
#include "audio/engine/dsp/loudness_meter.h"
#include "audio/engine/dsp/strip_processor.h"
#include "audio/engine/gain_ramp.h"

namespace tarnel::audio {

class MediaPlayer;
class SyncBuffer;

// A gain ramp kept by key: scenes, view gates, buses, sends, cue feeds, masters, faders and
// outputs. For a mix's master and a channel's fader, `doneAtZero` says that a leaving fade
// ended at 0: the block thread stores the `life` of the plan whose fade ended, and the fade
// counts as done only while that is still the current `life`. The compiler starts a new life
// each time it compiles the mix or channel as present, so a block of an older plan that ends
// its fade just after the mix or channel came back cannot mark the next leave as done.
struct RampState {
  GainRamp ramp;
  std::atomic<std::uint32_t> doneAtZero{0};  // block thread: life whose fade ended, 0 none
  std::uint32_t life = 1;                    // control thread

  // Control thread: the fade of the current life has ended.
  bool fadeDone() const noexcept { return doneAtZero.load(std::memory_order_acquire) == life; }
  // Control thread: present again; a later leave fades anew.
  void revive() noexcept { life = life == UINT32_MAX ? 1 : life + 1; }

  RampState() = default;
  explicit RampState(float initial) {
    ramp.value = initial;
    ramp.target = initial;
  }
};

// A channel fader: the layout of a `RampState`, created all zero.
struct ChannelState : RampState {};

struct GeneratorState {
  double phase = 0.0;                 // radians of the sine
  std::uint32_t noise = 0x9e3779b9u;  // xorshift word
  float pinkState[7] = {};            // b0 .. b6 of the pink filter
};

struct TalkbackState {
  std::atomic<bool> on{false};  // set by the talkback request, read every block
  GainRamp ramp;                // the on/off ramp
};

// The crossfade of one output between its previous and its new source.
struct XfadeState {
  GainRamp ramp;                            // crossfade position 0 .. 1
  std::atomic<std::int32_t> generation{0};  // the compiler counts source changes
  std::int32_t seen = 0;                    // block thread: generation it last started
  std::atomic<bool> done{true};  // block thread: the newest generation's crossfade has ended
  // Block thread: the generation whose crossfade ended, stored before `done`. The compiler
  // drops the old source only when it equals `generation`, which closes the window in which a
  // late `done` of an older crossfade lands just after the compiler cleared it for a newer one.
  std::atomic<std::int32_t> doneGeneration{0};

  XfadeState() {
    ramp.value = 1.0f;
    ramp.target = 1.0f;
  }
};

// The source an output plays (container `sinkSources`, inline).
struct SinkFrom {
  bool valid = false;
  BusRef current;
  std::optional<BusRef> fading;
  std::shared_ptr<XfadeState> xfade;
};

struct PlayerSlot {
  std::shared_ptr<MediaPlayer> mediaPlayer;
  Player player;  // copy of the document record
};

// The pan matrix a channel was last rendered with, so that a pan change glides from what was
// heard even when a plan was superseded before any block rendered it. The compiler makes one per
// shape, filled with the matrix of the plan it makes it for; afterwards only the block thread
// writes its coefficients (never resized). `rows` and `cols` do not change.
struct PanState {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::vector<float> coefficients;  // rows x cols, row-major
};

struct SinkDelayState {
  DelayLine line;
  std::int32_t channels = 0;
  std::int32_t capacity = 0;
};

struct BusLimiterState {
  Limiter limiter;
  std::int32_t channels = 0;
};

struct ChannelProcState {
  ChannelProcessor processor;
  std::int32_t channels = 0;
};

struct StripState {
  StripProcessor processor;
  std::int32_t channels = 0;
  std::int32_t capacity = 0;
};

// A sidechain key: per-sample detector levels of its source, written and read in one block.
struct KeyState {
  std::vector<float> buffer;  // at least blockFrames long
};

struct LoudnessState {
  LoudnessMeter meter;
  std::atomic<std::int32_t> resetRequests{0};  // incremented by Engine::resetLoudness
  std::int32_t resetsSeen = 0;                 // block thread
  std::int32_t channels = 0;                   // the channel count it was made for
};

// The 17 keyed containers, in declaration order (they are destroyed in reverse).
struct StateStore {
  template <typename T>
  using Shared = std::map<std::string, std::shared_ptr<T>>;

  Shared<ChannelState> channelStates;
  Shared<RampState> ramps;
  Shared<GeneratorState> generators;
  Shared<TalkbackState> talkbackStates;
  Shared<SyncBuffer> feeds;
  std::map<std::string, Mix> mixCache;
  std::set<std::string> retiredMixes;
  Shared<PanState> panStates;
  Shared<StripState> stripStates;
  std::map<std::string, PlayerSlot> playerSlots;
  Shared<SinkDelayState> outputDelays;
  Shared<SinkDelayState> channelDelays;
  Shared<BusLimiterState> busLimiters;
  std::map<std::string, SinkFrom> sinkSources;
  Shared<ChannelProcState> procStates;
  Shared<KeyState> keyStates;
  Shared<LoudnessState> loudnessStates;
};

}  // namespace tarnel::audio
