#pragma once
// The engine's media decode thread: opens each document player's media (downloading remote
// files through the fetch port first), gives the player its DecodeWindow and keeps the window
// filled ahead of the player at the engine rate, resampling files at another rate. The
// constructor, destructor, setPlayers, takeProblems and takeChanged run on the control thread;
// runPass runs on the decode thread (or on a test's thread when the worker is not threaded).

#include <samplerate.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/document/player.h"
#include "audio/document/problem.h"
#include "audio/engine/media/decoder.h"
#include "audio/engine/media/media_fetch.h"
#include "audio/engine/media/media_player.h"

namespace tarnel::audio {

class MediaWorker {
 public:
  static constexpr int kMaxChannels = 64;
  static constexpr int kReadFrames = 4096;
  static constexpr int kStepsPerPass = 256;

  struct Config {
    std::int32_t sampleRate = 48000;
    double decodeAheadMs = 3000.0;
    double windowMs = 5000.0;
    bool threaded = true;
  };

  struct Entry {
    std::shared_ptr<MediaPlayer> player;
    Player settings;  // only `remote` and `file` are read
  };

  // One player's decoding state, shared by the worker's list and the thread's working copy.
  struct Feeder {
    Feeder(std::shared_ptr<MediaPlayer> p, Player s);
    ~Feeder();
    Feeder(Feeder const&) = delete;
    Feeder& operator=(Feeder const&) = delete;

    std::shared_ptr<MediaPlayer> player;
    Player settings;
    bool done = false;
    std::unique_ptr<Decoder> decoder;
    std::int32_t fileRate = 0;
    std::int32_t channels = 0;         // channels kept, at most kMaxChannels
    std::int32_t decoderChannels = 0;  // channels the decoder delivers
    std::int64_t totalFrames = -1;
    SRC_STATE* resampler = nullptr;
    double ratio = 1.0;
    std::vector<float> decodeBuffer;    // kReadFrames x decoderChannels
    std::vector<float> resampleBuffer;  // (int(ratio x 8192) + 256) x channels
    std::vector<float> staged;
    std::int64_t stagedFrames = 0;
    std::int64_t stagedOffset = 0;
    bool inputEnded = false;
    bool drained = false;
    std::int64_t skipFrames = 0;
  };

  // Neither port is owned; either may be null.
  MediaWorker(DecoderPort* decoders, MediaFetchPort* fetch, Config config);
  ~MediaWorker();
  MediaWorker(MediaWorker const&) = delete;
  MediaWorker& operator=(MediaWorker const&) = delete;

  // Replaces the player list; feeders of player objects already in the list are kept, and a
  // player listed twice gets one feeder.
  void setPlayers(std::vector<Entry> entries);
  // The problems found since the last call; the list is left empty.
  std::vector<Problem> takeProblems();
  // Whether a player got its window since the last call.
  bool takeChanged() noexcept { return changed_.exchange(false, std::memory_order_acq_rel); }

  // One pass of the decode thread over every feeder; true when any did some work.
  bool runPass();
  // Opens, answers a new request, fills: one feeder's share of a pass.
  bool service(Feeder& feeder);

  Config const& config() const { return config_; }

 private:
  void run();
  void problem(Feeder& f, ProblemCode code, std::string message);
  bool open(Feeder& f, DecodeWindow*& window);
  void startRequest(Feeder& f, DecodeWindow& w);
  bool decodeMore(Feeder& f);
  void publishEnd(DecodeWindow& w);

  DecoderPort* decoders_;
  MediaFetchPort* fetch_;
  Config const config_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Feeder>> feeders_;
  std::vector<Problem> problems_;
  std::atomic<bool> changed_{false};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnel::audio
