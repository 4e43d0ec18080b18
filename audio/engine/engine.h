#pragma once
// The render engine: owns the per-key state store, the kept document, the plans and the media
// worker, hands each compiled plan to the block thread through a lock-free ring and frees the
// plans the block thread hands back. `process` runs on the block thread; every other operation
// runs on the control thread, one call at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/meter_frame.h"
#include "audio/document/problem.h"
#include "audio/engine/media/decoder.h"
#include "audio/engine/media/media_fetch.h"
#include "audio/engine/media/media_player.h"
#include "audio/engine/spsc_ring.h"

namespace tarnel::audio {

class MediaWorker;
class RenderWorkers;
class SyncBuffer;
struct Plan;
struct StateStore;
namespace render {
struct Block;
}

struct EngineConfig {
  std::int32_t sampleRate = 48000;
  std::int32_t blockFrames = 256;
  double meterRateHz = 30.0;        // meter snapshots per second
  double rampMs = 10.0;             // gain changes of a new plan; output crossfades
  double leavingFadeMs = 10.0;      // fade-out of a mix or channel that left the document
  double minSceneFadeMs = 2.0;      // lower bound of a scene's fade (compiler only)
  double talkbackRampMs = 10.0;     // on and off ramp of a talkback
  DecoderPort* decoders = nullptr;  // not owned
  MediaFetchPort* fetch = nullptr;  // not owned, may be null
  bool threadedMedia = false;       // the media worker decodes on its own thread
  // Threads that render mixes beside the block thread; -1: as many as suit the machine. The
  // engine stores the count it started.
  std::int32_t renderWorkers = -1;
};

struct ApplyOutcome {
  std::uint64_t rev = 0;          // the revision of the offered document
  bool applied = false;           // this call compiled the document and handed the plan over
  std::vector<Problem> problems;  // parse problems, then the compiler's
  std::map<std::string, std::uint16_t> meterIds;  // meter key to meter index of the new plan
};

class alignas(64) Engine {
 public:
  explicit Engine(EngineConfig config);
  ~Engine();
  Engine(Engine const&) = delete;
  Engine& operator=(Engine const&) = delete;

  // Control thread. Compiles and hands over a usable document whose revision differs from
  // the last applied one; any other document, and one the compiler refuses, changes nothing.
  ApplyOutcome apply(ParseResult const& parsed);
  // Control thread. The feed buffer of a device, capture or stream source; a new buffer (new
  // channel count or rate) recompiles the kept document so the source reads it.
  std::shared_ptr<SyncBuffer> attachFeed(std::string const& sourceId, int channels,
                                         double sourceRate, double latencyMs);
  // Control thread. Retries a pending hand-over, frees retired plans, recompiles when a
  // leaving mix or channel finished fading or the media worker reported a change.
  void housekeeping();
  // Control thread. Queues a transport command for an "engine" player; false with a sentence
  // in error when it cannot.
  bool transport(std::string const& playerId, PlayerCommand::Kind kind, double positionMs,
                 double atMs, double& position, std::string& error);
  // Control thread. Asks the block thread to reset the loudness meters under key (all of
  // them when key is empty).
  bool resetLoudness(std::string const& key);
  // Control thread. The oldest filled meter snapshot of the live plans; false when none.
  bool popMeters(MeterFrame& frame);

  // Block thread. Renders one block of min(frames, blockFrames) frames; never allocates,
  // frees, locks or looks anything up by key.
  void process(int frames, std::int64_t sampleTime, double hostTimeMs) noexcept;

  // Control thread. Turns a document into a new plan against the state store; null, with an
  // "overload" problem and the store untouched, when its mixes would need more render memory
  // than a plan may take.
  std::unique_ptr<Plan> compile(DesiredState const& document, std::vector<Problem>& problems,
                                std::map<std::string, std::uint16_t>& meterIds);

  // Control thread. Hands a finished plan to the block thread exactly as apply does with a
  // compiled one (a pending plan is replaced; the ring full, it waits for housekeeping).
  void handOver(std::unique_ptr<Plan> plan);

  // Control-thread reads.
  EngineConfig const& config() const noexcept { return config_; }
  StateStore& store() noexcept { return *store_; }
  MediaWorker& mediaWorker() noexcept { return *mediaWorker_; }
  std::shared_ptr<ParseResult const> const& document() const noexcept { return document_; }
  std::uint64_t lastRevision() const noexcept { return lastRevision_; }
  // Plans handed over and not yet freed, oldest first. The newest one's sinks describe the
  // outputs; a handed-over plan never changes them.
  std::vector<std::unique_ptr<Plan>> const& plans() const noexcept { return plans_; }
  Plan const* pendingPlan() const noexcept { return pending_.get(); }

  // Block thread, between two process calls: the plan last rendered, or null.
  Plan* currentPlan() const noexcept { return current_; }

 private:
  static constexpr std::uint32_t incomingSlots = 32;
  static constexpr std::uint32_t retiredSlots = 128;

  // Compiles the kept document again (problems and meter numbering discarded), hands it over.
  void recompile();
  // Block thread: every source, then every mix of the block, on the block thread and the
  // render workers.
  void renderSources(render::Block& b) noexcept;
  void renderStrips(render::Block& b) noexcept;
  void renderMixes(render::Block& b) noexcept;
  // Block thread: counts the block's frames and closes a meter snapshot every period.
  void closeSnapshot(Plan& plan, int frames, double hostTimeMs) noexcept;

  EngineConfig config_;
  std::unique_ptr<MediaWorker> mediaWorker_;
  std::unique_ptr<RenderWorkers> renderWorkers_;
  std::shared_ptr<ParseResult const> document_;
  std::uint64_t lastRevision_ = ~std::uint64_t{0};
  std::unique_ptr<StateStore> store_;
  std::vector<std::unique_ptr<Plan>> plans_;
  std::unique_ptr<Plan> pending_;
  SpscRing<Plan, incomingSlots> incoming_;
  SpscRing<Plan, retiredSlots> retired_;
  alignas(64) Plan* current_ = nullptr;
  std::int32_t framesSinceSnapshot_ = 0;
  // Block frames of each kind of ramp, from the config.
  std::int64_t rampFrames_ = 0;
  std::int64_t leavingFrames_ = 0;
  std::int64_t talkbackFrames_ = 0;
  std::int32_t snapshotPeriod_ = -1;  // frames per meter snapshot; -1: none
};

}  // namespace tarnel::audio
