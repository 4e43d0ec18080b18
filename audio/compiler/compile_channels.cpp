// Per-channel phase of a mix: channel state, source, layout, input and pan matrices, trim,
// delay, polarity, fader, scene, sends, mix-minus flags, cue feed, the channel meter points,
// strip, processor and sidechain keys, walking build.channels in processing order. A leaving
// channel is compiled the same way with its targets at 0, no meter points and no problems.

#include <algorithm>
#include <cmath>

#include "audio/compiler/compile_phases.h"
#include "audio/compiler/delay_state.h"
#include "audio/compiler/matrix_floats.h"
#include "audio/compiler/state_keys.h"
#include "audio/engine/dsp/layout_matrix.h"

namespace tarnel::audio {
namespace {

// The layout a channel of layout "source" takes from n source channels.
Layout impliedLayout(int n) {
  if (n < 2) return Layout{Layout::mono, 0};
  if (n == 2) return Layout{Layout::stereo, 0};
  if (n == 8) return Layout{Layout::surround71, 0};
  if (n == 6) return Layout{Layout::surround51, 0};
  return Layout{Layout::discrete, std::min(n, 64)};
}

bool contains(std::vector<std::string> const& list, std::string const& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

class ChannelPass {
 public:
  ChannelPass(CompileContext& ctx, MixBuild& build)
      : ctx_(ctx),
        build_(build),
        mix_(build.source()),
        mixChannels_(build.mix.channels),
        prefix_("mixes[" + mix_.id + "].channels") {}

  void run(ChannelEntry const& entry) {
    Channel const& channel = *entry.channel;
    leaving_ = entry.leaving;
    path_ = prefix_ + "[" + channel.key + "]";
    key_ = k2(mix_.id, channel.key);
    PlanChannel ch;
    ch.source = -1;
    ch.inChannels = 1;
    ch.trim = 1.0f;
    ch.scene = -1;
    ch.sceneFound = true;

    ch.ramp = ctx_.findOrCreate(
        ctx_.store.channelStates, &ctx_.used.channelStates, key_,
        [](ChannelState const&) { return true; }, [] { return std::make_shared<ChannelState>(); });
    // A channel back in the document while it still fades out comes back to life.
    if (!leaving_) ch.ramp->revive();
    ch.leaving = leaving_;
    ch.life = ch.ramp->life;

    int const n = resolveSource(channel, ch);
    Layout const layout = channel.layout.kind == Layout::source ? impliedLayout(n) : channel.layout;
    ch.inChannels = layoutChannels(layout);
    inputMatrix(channel, ch, layout, n);
    ch.trim = dbToGain(channel.strip.trimDb);
    delay(channel, ch);
    ch.polarity.assign(static_cast<std::size_t>(ch.inChannels), 1.0f);
    for (std::size_t c = 0; c < ch.polarity.size() && c < channel.strip.invert.size(); ++c) {
      if (channel.strip.invert[c]) ch.polarity[c] = -1.0f;
    }
    ch.target = leaving_ ? 0.0f : targetGain(channel.gainDb, channel.muted);
    panMatrix(channel, ch, layout);
    if (channel.scene) {
      auto const it = build_.sceneIndex.find(*channel.scene);
      if (it != build_.sceneIndex.end()) {
        ch.scene = it->second;
      } else {
        ch.sceneFound = false;
      }
    }
    sends(channel, ch);
    minusFlags(channel, ch);
    cue(channel, ch);
    meters(channel, ch);
    strip(channel, ch);
    build_.mix.channelList.push_back(std::move(ch));
  }

 private:
  // Step 4: the source index, or none; returns the source channel count n.
  int resolveSource(Channel const& channel, PlanChannel& ch) {
    switch (channel.sourceKind) {
      case SourceRefKind::ref:
        if (auto const it = ctx_.sourceIndex.find(channel.source); it != ctx_.sourceIndex.end()) {
          ch.source = it->second;
        }
        break;
      case SourceRefKind::player:
        if (auto const it = ctx_.playerIndex.find(channel.source); it != ctx_.playerIndex.end()) {
          ch.source = it->second;
          fromPlayer_ = true;
        } else if (!leaving_) {
          ctx_.problem(path_ + ".source", ProblemCode::invalid,
                       "No player has this id; the channel is silent.");
        }
        break;
      default:
        if (!leaving_) {
          ctx_.problem(path_ + ".source", ProblemCode::feature_unavailable,
                       "Playout profiles move to the engine in phase 13; the channel is silent.");
        }
        break;
    }
    if (ch.source < 0 || static_cast<std::size_t>(ch.source) >= ctx_.plan.sources.size()) {
      ch.source = -1;
      fromPlayer_ = false;
      return 1;
    }
    return std::max(ctx_.plan.sources[static_cast<std::size_t>(ch.source)].channels, 1);
  }

  // Step 6: a player is up- or down-mixed; a feed or generator passes channels by index.
  void inputMatrix(Channel const& channel, PlanChannel& ch, Layout const& layout, int n) {
    int const rows = ch.inChannels;
    ch.inRows = rows;
    ch.inCols = n;
    if (fromPlayer_ && channel.routing.empty() && n != rows) {
      ch.inMatrix = toFloats(layoutMatrix(impliedLayout(n), layout), rows, n);
    } else if (!channel.routing.empty()) {
      ch.inMatrix = toFloats(channel.routing, rows, n);
    } else {
      ch.inMatrix.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(n), 0.0f);
      for (int r = 0; r < rows; ++r) {
        int const c = n == 1 ? 0 : r;
        if (c < n) ch.inMatrix[static_cast<std::size_t>(r * n + c)] = 1.0f;
      }
    }
    fromPlayer_ = false;
  }

  // Step 8: a delay that shrinks, or grows within its capacity, keeps its line and audio.
  void delay(Channel const& channel, PlanChannel& ch) {
    ch.delaySamples = std::max(channelDelayFrames(channel.delayMs, ctx_.sampleRate()), 0);
    if (ch.delaySamples == 0) return;
    ch.delay = &delayStateFor(ctx_, ctx_.store.channelDelays, ctx_.used.channelDelays, key_,
                              ch.inChannels, ch.delaySamples)
                    ->line;
  }

  // Step 11: the pan matrix, and the channel's pan state: the block thread glides from the
  // matrix it last rendered, which a plan superseded before its first block never changed. A
  // new key or shape gets a new state holding this matrix, so the matrix takes effect at once.
  void panMatrix(Channel const& channel, PlanChannel& ch, Layout const& layout) {
    bool const small = layout.kind == Layout::mono || layout.kind == Layout::stereo;
    Matrix const m = channel.panIsSurround && small
                         ? surroundPanMatrix(ch.inChannels, mix_.layout, channel.surround)
                         : channelToMixMatrix(layout, mix_.layout, channel.pan);
    ch.rows = mixChannels_;
    ch.cols = ch.inChannels;
    ch.matrix = toFloats(m, ch.rows, ch.cols);
    std::int32_t const rows = ch.rows;
    std::int32_t const cols = ch.cols;
    // Pruned with the channel state: a channel that returns while it still fades glides from
    // the matrix it last had; one that comes back after its fade starts from its plan matrix.
    ch.pan = ctx_.findOrCreate(
        ctx_.store.panStates, &ctx_.used.panStates, key_,
        [rows, cols](PanState const& s) { return s.rows == rows && s.cols == cols; },
        [&ch] {
          auto made = std::make_shared<PanState>();
          made->rows = ch.rows;
          made->cols = ch.cols;
          made->coefficients = ch.matrix;
          return made;
        });
    ch.oldRows = ch.rows;
    ch.oldCols = ch.cols;
    ch.matrixChanged = false;
  }

  // Step 13: one record per send to a bus of the mix; a new send starts silent.
  void sends(Channel const& channel, PlanChannel& ch) {
    for (Send const& send : channel.sends) {
      auto const it = build_.busIndex.find(send.bus);
      if (it == build_.busIndex.end()) continue;
      PlanSend planSend;
      planSend.target = leaving_ || !send.on ? 0.0f : dbToGain(send.gainDb);
      std::string tail = channel.key;
      tail.push_back(kKeySeparator);
      tail.append(send.bus);
      planSend.ramp = ctx_.rampFor(k3("send", mix_.id, tail), 0.0f);
      planSend.bus = it->second;
      planSend.pre = send.pre;
      ch.sends.push_back(planSend);
    }
  }

  // Step 14: one flag per bus of the mix, whatever its mode.
  void minusFlags(Channel const& channel, PlanChannel& ch) const {
    for (Bus const& bus : mix_.buses) ch.minusSet.push_back(contains(bus.minus, channel.key));
  }

  // Step 15: every channel has a cue ramp, cued or not.
  void cue(Channel const& channel, PlanChannel& ch) {
    ch.cueTarget = !leaving_ && contains(mix_.cueKeys, channel.key) ? 1.0f : 0.0f;
    ch.cuePost = mix_.cueAfl;
    ch.cueRamp = ctx_.rampFor(k3("cue", mix_.id, channel.key), 0.0f);
    ch.cueRows = 2;
    ch.cueCols = mixChannels_;
    ch.cueMatrix = toFloats(layoutMatrix(mix_.layout, Layout{Layout::stereo, 0}), 2, mixChannels_);
  }

  // Step 16: one point per view, as the channel sounds in the mix layout.
  void meters(Channel const& channel, PlanChannel& ch) {
    for (View const& view : mix_.views) {
      if (leaving_) {
        ch.viewMeters.push_back(-1);
        continue;
      }
      ch.viewMeters.push_back(
          ctx_.numberMeter(mix_.id + "/" + view.id + "/" + channel.key, mixChannels_));
    }
  }

  // Steps 17 to 21: strip, processor, key output, key input and the unsupported blocks.
  void strip(Channel const& channel, PlanChannel& ch) {
    ch.proc = ChannelProcConfig::make(channel.strip, ctx_.sampleRate());
    if (ch.proc.active) {
      int const channels = ch.inChannels;
      ChannelProcState* state = ctx_.findOrCreate(
          ctx_.store.procStates, &ctx_.used.procStates, key_,
          [channels](ChannelProcState const& s) { return s.channels == channels; },
          [channels] {
            auto made = std::make_shared<ChannelProcState>();
            made->processor.prepare(std::max(channels, 1));
            made->channels = channels;
            return made;
          });
      ch.processor = &state->processor;
    }
    if (build_.sidechainSources.contains(channel.key)) {
      ch.keyOut = keyStateFor(ctx_, mix_.id, channel.key);
    }
    Strip const& s = channel.strip;
    if (s.compressor && s.compressor->sidechain && ch.processor != nullptr) {
      std::string const& name = *s.compressor->sidechain;
      if (name != channel.key) {
        bool const resolved = name.starts_with("bus:") ? build_.busIndex.contains(name.substr(4))
                                                       : build_.documentChannelKeys.contains(name);
        if (resolved) {
          ch.keyIn = keyStateFor(ctx_, mix_.id, name);
        } else if (!leaving_) {
          ctx_.problem(path_ + ".strip.compressor.sidechain", ProblemCode::invalid,
                       "No channel or bus " + name +
                           " in this mix; the compressor listens to its own channel.");
        }
      }
    }
    if (leaving_) return;
    if (s.limiter) {
      ctx_.problem(
          path_ + ".strip.limiter", ProblemCode::invalid,
          "A channel has no limiter: Program and every bus end in one. Use the compressor.");
    }
    if (!s.plugins.empty()) {
      ctx_.problem(path_ + ".strip.plugins", ProblemCode::feature_unavailable,
                   "Plug-ins arrive in phase 12; the channel plays without them.");
    }
  }

  CompileContext& ctx_;
  MixBuild& build_;
  Mix const& mix_;
  int const mixChannels_;
  std::string const prefix_;
  std::string path_;
  std::string key_;
  bool leaving_ = false;
  bool fromPlayer_ = false;
};

}  // namespace

void compileChannels(CompileContext& ctx, MixBuild& build) {
  ChannelPass pass(ctx, build);
  build.mix.channelList.reserve(build.channels.size());
  for (ChannelEntry const& entry : build.channels) pass.run(entry);
}

}  // namespace tarnel::audio
