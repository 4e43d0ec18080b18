// Sizing of a plan's header, meter storage and work areas on the control thread.

#include "audio/engine/plan.h"

#include <algorithm>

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
}

}  // namespace tarnel::audio
