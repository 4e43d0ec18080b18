// Sizing of a plan's header, meter storage and work areas on the control thread.

#include "audio/engine/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "audio/engine/render.h"

namespace tarnel::audio {

void preparePlanHeader(Plan& plan, std::uint64_t revision, int blockFrames) {
  plan.revision = revision;
  plan.blockFrames = std::max(blockFrames, 0);
  plan.cue.reset(2, plan.blockFrames);
  plan.cueMeter = -1;
  plan.freeSnapshots.clear();
  plan.filledSnapshots.clear();
}

void prepareMeterPoints(Plan& plan, std::vector<int> const& pointChannels) {
  std::size_t const n = pointChannels.size();
  plan.meters.assign(n, LevelMeter{});
  plan.meterFirst.assign(n, 0);
  int total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int const c = std::max(pointChannels[i], 0);
    plan.meters[i].levels.assign(static_cast<std::size_t>(c), ChannelLevels{});
    plan.meterFirst[i] = total;
    total += c;
  }
  plan.meterGr.assign(n, 0.0f);
  plan.meterGateClosed.assign(n, 0);
  plan.snapshots.clear();
  plan.snapshots.resize(Plan::snapshotCount);
  plan.freeSnapshots.clear();
  plan.filledSnapshots.clear();
  for (MeterSnapshot& s : plan.snapshots) {
    s.timeMs = 0.0;
    s.peakDb.assign(static_cast<std::size_t>(total), -120.0f);
    s.rmsDb.assign(static_cast<std::size_t>(total), -120.0f);
    s.flags.assign(n, 0);
    s.grDb.assign(n, 0.0f);
    plan.freeSnapshots.push(&s);
  }
}

void layOutGateRows(PlanMix& mix, int blockFrames) {
  std::int32_t rows = 0;
  bool nulls = false;
  for (PlanView const& view : mix.views) {
    for (GainRamp const* gate : view.gates) {
      rows += gate != nullptr ? 1 : 0;
      nulls = nulls || gate == nullptr;
    }
  }
  std::int32_t next = 0;
  for (PlanView& view : mix.views) {
    view.gateRow.assign(view.gates.size(), rows);
    for (std::size_t s = 0; s < view.gates.size(); ++s) {
      if (view.gates[s] != nullptr) view.gateRow[s] = next++;
    }
  }
  mix.gateRows.assign(static_cast<std::size_t>(rows + (nulls ? 1 : 0)) *
                          static_cast<std::size_t>(std::max(blockFrames, 0)),
                      0.0f);
}

void prepareWorkAreas(Plan& plan, int width, int lanes) {
  int const w = std::min(64, std::max(2, width));
  int const bf = plan.blockFrames;
  plan.silence.reset(w, bf);
  plan.work.clear();
  plan.work.resize(static_cast<std::size_t>(std::max(1, lanes)));
  for (WorkArea& area : plan.work) {
    area.chanIn.reset(w, bf);
    area.groupIn.reset(kGroupChannels, bf);
    area.chanPre.reset(w, bf);
    area.chanPost.reset(w, bf);
    area.chanView.reset(w, bf);
    for (auto* row : {&area.gainA, &area.gainB, &area.gainC, &area.gainD}) {
      row->assign(static_cast<std::size_t>(bf), 0.0f);
    }
    area.dspScratch.assign(
        static_cast<std::size_t>(bf) * static_cast<std::size_t>(std::max(w, kGroupChannels)), 0.0f);
  }
  for (PlanMix& mix : plan.mixes) mix.cue.reset(2, bf);
  prepareStripJobs(plan);
}

void prepareStripJobs(Plan& plan) {
  plan.stripJobs.clear();
  plan.earlyJobs.clear();
  for (PlanMix& mix : plan.mixes) {
    for (PlanChannel& ch : mix.channelList) ch.stagedRow = -1;
    mix.firstJob = mix.jobCount = 0;
    mix.staged.reset(0, 0);
  }
  if (plan.work.empty()) return;
  int const width = plan.work.front().chanIn.channels;
  // A processor that two entries share keeps their order: neither renders early.
  std::map<void const*, int> uses;
  for (PlanMix const& mix : plan.mixes) {
    for (PlanChannel const& ch : mix.channelList) {
      if (ch.processor != nullptr) ++uses[ch.processor];
    }
    for (PlanBus const& bus : mix.buses) {
      if (bus.processor != nullptr) ++uses[bus.processor];
    }
  }
  for (std::size_t mi = 0; mi < plan.mixes.size(); ++mi) {
    PlanMix& mix = plan.mixes[mi];
    auto& list = mix.channelList;
    std::vector<bool> early(list.size(), false);
    // Keys the mix pass writes before the channel it is at; a strip that reads one waits for it.
    std::set<KeyState const*> written;
    int rows = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      PlanChannel& ch = list[i];
      int const n = std::min(ch.inChannels, width);
      bool const waits = ch.keyIn != nullptr && written.contains(ch.keyIn);
      if (ch.processor != nullptr && n >= 1 && uses[ch.processor] == 1 && !waits) {
        early[i] = true;
        ch.stagedRow = rows;
        rows += n;
      }
      if (ch.keyOut != nullptr) written.insert(ch.keyOut);
    }
    mix.staged.reset(rows, plan.blockFrames);
    mix.firstJob = static_cast<std::int32_t>(plan.stripJobs.size());
    for (std::size_t at = 0; at < list.size();) {
      PlanChannel const& first = list[at];
      if (first.processor == nullptr || std::min(first.inChannels, width) < 1) {
        ++at;
        continue;
      }
      bool const kind = early[at];
      auto const sameKind = [&](PlanChannel const& ch) {
        return early[static_cast<std::size_t>(&ch - list.data())] == kind
                   ? std::min(ch.inChannels, width)
                   : 0;
      };
      std::size_t const size = std::max<std::size_t>(1, render::stripGroupAt(list, at, sameKind));
      if (kind) plan.earlyJobs.push_back(static_cast<std::int32_t>(plan.stripJobs.size()));
      plan.stripJobs.push_back(StripJob{static_cast<std::int32_t>(mi),
                                        static_cast<std::int32_t>(at),
                                        static_cast<std::int32_t>(size), kind});
      at += size;
    }
    mix.jobCount = static_cast<std::int32_t>(plan.stripJobs.size()) - mix.firstJob;
  }
  // With more lanes than mixes, the mixes alone would leave lanes idle.
  plan.stripsFirst = !plan.earlyJobs.empty() && plan.work.size() > plan.mixes.size();
}

}  // namespace tarnel::audio
