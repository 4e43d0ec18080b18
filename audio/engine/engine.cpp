// The control side of the Engine: construction and destruction, apply, feeds, the plan
// hand-over and housekeeping, transport, loudness resets and meter frames.

#include "audio/engine/engine.h"

#include <algorithm>
#include <cmath>

#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/media/media_worker.h"
#include "audio/engine/plan.h"
#include "audio/engine/render_workers.h"
#include "audio/engine/state_store.h"

namespace tarnel::audio {
namespace {

std::int64_t msToFrames(double ms, std::int32_t sampleRate) {
  double const frames = ms / 1000.0 * static_cast<double>(sampleRate);
  if (!(frames > 0.0)) return 0;
  if (frames >= 2147483647.0) return 2147483647;
  return std::llround(frames);
}

}  // namespace

Engine::Engine(EngineConfig config)
    : config_(config),
      mediaWorker_(std::make_unique<MediaWorker>(
          config.decoders, config.fetch,
          MediaWorker::Config{config.sampleRate, 3000.0, 5000.0, config.threadedMedia})),
      store_(std::make_unique<StateStore>()),
      rampFrames_(msToFrames(config.rampMs, config.sampleRate)),
      leavingFrames_(msToFrames(config.leavingFadeMs, config.sampleRate)),
      talkbackFrames_(msToFrames(config.talkbackRampMs, config.sampleRate)) {
  if (config_.renderWorkers < 0) config_.renderWorkers = RenderWorkers::machineCount();
  config_.renderWorkers = std::min(config_.renderWorkers, 63);
  renderWorkers_ = std::make_unique<RenderWorkers>(config_.renderWorkers);
  if (config.meterRateHz > 0.0 && config.sampleRate > 0) {
    double const period = static_cast<double>(config.sampleRate) / config.meterRateHz;
    // A rate above the sample rate truncates to 0 frames: a snapshot every block.
    snapshotPeriod_ = period >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(period);
  }
}

Engine::~Engine() {
  // No decode may run against freed state.
  mediaWorker_.reset();
  renderWorkers_.reset();
  incoming_.clear();
  retired_.clear();
  current_ = nullptr;
  pending_.reset();
  while (!plans_.empty()) plans_.pop_back();
  store_.reset();
  document_.reset();
}

void Engine::handOver(std::unique_ptr<Plan> plan) {
  if (plan == nullptr) return;
  // A plan still pending was never handed over; the new one supersedes it.
  pending_ = std::move(plan);
  if (incoming_.push(pending_.get())) plans_.push_back(std::move(pending_));
}

void Engine::recompile() {
  if (document_ == nullptr) return;
  std::vector<Problem> problems;
  std::map<std::string, std::uint16_t> meterIds;
  handOver(compile(document_->state, problems, meterIds));
}

ApplyOutcome Engine::apply(ParseResult const& parsed) {
  ApplyOutcome outcome;
  outcome.rev = parsed.state.rev;
  outcome.problems = parsed.problems;
  if (!parsed.ok || outcome.rev == lastRevision_) return outcome;
  std::shared_ptr<ParseResult const> running = std::move(document_);
  document_ = std::make_shared<ParseResult const>(parsed);
  std::unique_ptr<Plan> plan = compile(document_->state, outcome.problems, outcome.meterIds);
  if (plan == nullptr) {
    // Refused: the running plan and its document stay, and recompiles use them.
    document_ = std::move(running);
    outcome.meterIds.clear();
    return outcome;
  }
  lastRevision_ = outcome.rev;
  handOver(std::move(plan));
  outcome.applied = true;
  return outcome;
}

std::shared_ptr<SyncBuffer> Engine::attachFeed(std::string const& sourceId, int channels,
                                               double sourceRate, double latencyMs) {
  std::shared_ptr<SyncBuffer>& entry = store_->feeds[sourceId];
  if (entry == nullptr || entry->config().channels != channels ||
      entry->config().sourceRate != sourceRate) {
    SyncBuffer::Config c;
    c.channels = channels;
    c.sourceRate = sourceRate;
    c.engineRate = static_cast<double>(config_.sampleRate);
    c.targetLatencyMs = latencyMs;
    c.capacityMs = 2000.0;
    c.maxBlock = config_.blockFrames;
    // The old buffer lives on while plans still read it.
    entry = std::make_shared<SyncBuffer>(c);
    std::shared_ptr<SyncBuffer> made = entry;
    recompile();
    return made;
  }
  return entry;
}

void Engine::housekeeping() {
  if (pending_ != nullptr && incoming_.push(pending_.get())) {
    plans_.push_back(std::move(pending_));
  }

  std::vector<Plan*> done;
  while (Plan* p = retired_.pop()) done.push_back(p);
  if (!done.empty()) {
    std::sort(done.begin(), done.end());
    std::erase_if(plans_, [&](std::unique_ptr<Plan> const& p) {
      return std::binary_search(done.begin(), done.end(), p.get());
    });
  }

  bool recompileNeeded = false;
  if (!plans_.empty()) {
    Plan const& newest = *plans_.back();
    for (PlanMix const& mix : newest.mixes) {
      if (mix.leaving && mix.leaveMarker != nullptr && mix.leaveMarker->fadeDone() &&
          store_->retiredMixes.insert(mix.id).second) {
        recompileNeeded = true;
      }
      for (PlanChannel const& ch : mix.channelList) {
        if (ch.leaving && ch.ramp != nullptr && ch.ramp->fadeDone()) {
          recompileNeeded = true;
        }
      }
    }
  }
  if (mediaWorker_->takeChanged()) recompileNeeded = true;
  if (recompileNeeded) recompile();
}

bool Engine::transport(std::string const& playerId, PlayerCommand::Kind kind, double positionMs,
                       double atMs, double& position, std::string& error) {
  auto const it = store_->playerSlots.find(playerId);
  if (it == store_->playerSlots.end() || it->second.mediaPlayer == nullptr) {
    error = "No player has this id.";
    return false;
  }
  PlayerSlot const& slot = it->second;
  if (slot.player.mode != Player::engine) {
    error = "This player follows its picture; the window that draws it moves it.";
    return false;
  }
  PlayerCommand command;
  command.kind = kind;
  command.generation = 0;
  command.mediaTimeMs = 0.0;
  command.at = 0.0;
  command.rate = 1.0;
  command.gain = 1.0;
  command.playing = false;
  command.stalled = false;
  command.positionMs = positionMs;
  command.playAt = atMs;
  if (!slot.mediaPlayer->pushCommand(command)) {
    error = "The player is busy; try again.";
    return false;
  }
  if (kind == PlayerCommand::kSeek) {
    position = positionMs;
  } else if (kind == PlayerCommand::kStop) {
    position = slot.player.inMs;
  } else {
    position = slot.mediaPlayer->positionMs();
  }
  return true;
}

bool Engine::resetLoudness(std::string const& key) {
  bool matched = false;
  for (auto& [k, state] : store_->loudnessStates) {
    if (state == nullptr || (!key.empty() && k != key)) continue;
    state->resetRequests.fetch_add(1, std::memory_order_release);
    matched = true;
  }
  return matched || key.empty();
}

bool Engine::popMeters(MeterFrame& frame) {
  for (std::unique_ptr<Plan> const& plan : plans_) {
    MeterSnapshot* s = plan->filledSnapshots.pop();
    if (s == nullptr) continue;
    frame.revision = static_cast<std::uint32_t>(plan->revision);
    frame.timeMs = s->timeMs;
    frame.entries.clear();
    frame.entries.reserve(plan->meters.size());
    for (std::size_t i = 0; i < plan->meters.size(); ++i) {
      MeterEntry e;
      e.point = static_cast<std::uint16_t>(i);
      e.flags = i < s->flags.size() ? s->flags[i] : 0;
      e.gainReductionDb = i < s->grDb.size() ? s->grDb[i] : 0.0f;
      auto const first = static_cast<std::size_t>(plan->meterFirst[i]);
      std::size_t const n = plan->meters[i].levels.size();
      if (first + n <= s->peakDb.size() && first + n <= s->rmsDb.size()) {
        auto const from = static_cast<std::ptrdiff_t>(first);
        auto const to = static_cast<std::ptrdiff_t>(first + n);
        e.peakDb.assign(s->peakDb.begin() + from, s->peakDb.begin() + to);
        e.rmsDb.assign(s->rmsDb.begin() + from, s->rmsDb.begin() + to);
      }
      frame.entries.push_back(std::move(e));
    }
    plan->freeSnapshots.push(s);
    return true;
  }
  return false;
}

}  // namespace tarnel::audio
