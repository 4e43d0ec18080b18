// Sources and players: one PlanSource per document source, then one per player, with the
// generator states, feeds and media players they use, and the media worker's player list.

#include <cmath>
#include <limits>
#include <variant>

#include "audio/compiler/compile_phases.h"
#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/media/media_worker.h"

namespace tarnel::audio {
namespace {

void appendSource(CompileContext& ctx, PlanSource source) {
  source.output.reset(source.channels, ctx.blockFrames());
  ctx.plan.sources.push_back(std::move(source));
}

// A new player is created for a new id, and when its media or mode changed: its position and
// decode window belong to the old media.
bool reusable(PlayerSlot const& slot, Player const& player) {
  return slot.mediaPlayer != nullptr && slot.player.file == player.file &&
         slot.player.remote == player.remote && slot.player.mode == player.mode;
}

PlayerParams paramsOf(Player const& player, int sampleRate) {
  PlayerParams params;
  params.mode = player.mode;
  params.inFrame = framesForMs(player.inMs, sampleRate);
  if (player.outMs && *player.outMs > player.inMs) {
    params.outFrame = framesForMs(*player.outMs, sampleRate);
  } else {
    params.outFrame = std::numeric_limits<std::int64_t>::max();
  }
  params.loop = player.loop;
  params.rate = player.rate < 0.0625 ? 0.0625 : (player.rate > 16.0 ? 16.0 : player.rate);
  if (!(params.rate == params.rate)) params.rate = 1.0;
  params.automation = player.automation;
  return params;
}

}  // namespace

void compileSources(CompileContext& ctx) {
  for (Source const& doc : ctx.document.sources) {
    PlanSource source;
    source.channels = 1;
    source.frequency = 1000.0;
    if (doc.enabled) {
      if (auto const* gen = std::get_if<GeneratorSourceKind>(&doc.kind)) {
        source.kind = PlanSource::kindGenerator;
        source.pink = gen->pink;
        source.frequency = gen->frequency;
        source.level = dbToGain(gen->levelDb);
        // Never marked: a generator's phase and noise outlive its source.
        source.generator = ctx.findOrCreate(
            ctx.store.generators, nullptr, doc.id, [](GeneratorState const&) { return true; },
            [] { return std::make_shared<GeneratorState>(); });
      } else if (auto const it = ctx.store.feeds.find(doc.id);
                 it != ctx.store.feeds.end() && it->second != nullptr) {
        source.kind = PlanSource::kindFeed;
        source.channels = it->second->config().channels;
        source.feed = it->second.get();
        ctx.keep(it->second);
      }
    }
    ctx.sourceIndex[doc.id] = static_cast<std::int32_t>(ctx.plan.sources.size());
    appendSource(ctx, std::move(source));
  }
}

void compilePlayers(CompileContext& ctx) {
  int const rate = ctx.sampleRate();
  std::map<std::string, PlayerSlot> slots;
  std::vector<MediaWorker::Entry> entries;
  entries.reserve(ctx.document.players.size());
  for (Player const& player : ctx.document.players) {
    std::shared_ptr<MediaPlayer> media;
    if (auto const it = ctx.store.playerSlots.find(player.id);
        it != ctx.store.playerSlots.end() && reusable(it->second, player)) {
      media = it->second.mediaPlayer;
    } else {
      std::int64_t const start =
          player.mode == Player::engine
              ? std::llround(static_cast<double>(rate) * player.inMs / 1000.0)
              : 0;
      media = std::make_shared<MediaPlayer>(player.id, rate, start);
    }

    PlanSource source;
    source.kind = PlanSource::kindPlayer;
    source.frequency = 1000.0;
    source.player = media.get();
    ctx.keep(media);
    source.params = paramsOf(player, rate);
    DecodeWindow const* window = media->window();
    source.channels = window != nullptr && window->channels >= 1 ? window->channels : 2;
    ctx.playerIndex[player.id] = static_cast<std::int32_t>(ctx.plan.sources.size());
    appendSource(ctx, std::move(source));

    entries.push_back(MediaWorker::Entry{media, player});
    // A repeated id keeps its first slot, as the player index does.
    slots.emplace(player.id, PlayerSlot{media, player});
  }
  ctx.store.playerSlots = std::move(slots);
  ctx.worker.setPlayers(std::move(entries));
}

}  // namespace tarnel::audio
