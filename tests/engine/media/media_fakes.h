#pragma once
// Scripted stand-ins for the decoder and download ports, shared by the media tests: a decoder
// whose samples tell which frame and channel they are, a decoder port that answers per path,
// and a fetch port that answers per URL. Used on whichever thread calls them.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/media/decoder.h"
#include "audio/engine/media/media_fetch.h"

namespace tarnel::audio::test {

// The value of frame f, channel c of a ramp decoder: distinct per frame and channel, linear in f
// (so that cubic interpolation reproduces it exactly) and never 0.
inline float rampValue(std::int64_t f, int c) {
  return 0.25f + float(double(f) * 1e-6) + 0.01f * float(c);
}

struct RampScript {
  std::int32_t sampleRate = 48000;
  std::int32_t channels = 2;
  std::int64_t frames = 480000;  // real length of the media
  bool reportLength = true;      // false: format().frames is -1
  std::int64_t failAt = -1;      // read returns -1 once this frame is reached
  bool sine = false;             // a 1 kHz sine at the file rate instead of the ramp
};

struct RampLog {
  std::mutex mutex;
  std::vector<std::int64_t> seeks;
  int reads = 0;
};

class RampDecoder final : public Decoder {
 public:
  RampDecoder(RampScript s, std::shared_ptr<RampLog> log) : s_(s), log_(std::move(log)) {}

  DecoderFormat format() const override {
    return {s_.sampleRate, s_.channels, s_.reportLength ? s_.frames : -1};
  }
  bool seek(std::int64_t frame) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->seeks.push_back(frame);
    }
    if (frame > s_.frames) {
      pos_ = s_.frames;
      return false;
    }
    pos_ = frame;
    return true;
  }
  int read(float* out, int frames) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      ++log_->reads;
    }
    if (s_.failAt >= 0 && pos_ >= s_.failAt) return -1;
    std::int64_t n = std::min<std::int64_t>(frames, s_.frames - pos_);
    if (s_.failAt >= 0) n = std::min<std::int64_t>(n, s_.failAt - pos_);
    for (std::int64_t i = 0; i < n; ++i)
      for (int c = 0; c < s_.channels; ++c) out[i * s_.channels + c] = value(pos_ + i, c);
    pos_ += n;
    return int(std::max<std::int64_t>(n, 0));
  }
  float value(std::int64_t f, int c) const {
    if (s_.sine) return float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(f) / s_.sampleRate));
    return rampValue(f, c);
  }

 private:
  RampScript s_;
  std::shared_ptr<RampLog> log_;
  std::int64_t pos_ = 0;
};

// Answers open() per path: a ramp decoder when scripted so, otherwise the scripted failure.
class ScriptedDecoders final : public DecoderPort {
 public:
  struct Answer {
    bool decoder = true;
    RampScript script;
    std::int32_t code = 0;
    std::string message;
  };

  void set(std::string const& path, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::shared_ptr<RampLog> log = std::make_shared<RampLog>();
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

  DecoderOpen open(std::string const& path, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(path);
    auto it = answers_.find(path);
    if (it == answers_.end()) return {nullptr, 1, "The file is not there (" + path + ")."};
    if (it->second.decoder) return {std::make_unique<RampDecoder>(it->second.script, log), 0, ""};
    return {nullptr, it->second.code, it->second.message};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> opened_;
};

class ScriptedFetch final : public MediaFetchPort {
 public:
  void set(std::string const& url, FetchResult r) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[url] = std::move(r);
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  FetchResult fetch(std::string const& url) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    auto it = answers_.find(url);
    if (it == answers_.end()) return {FetchResult::kPending, "", ""};
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, FetchResult> answers_;
  int calls_ = 0;
};

}  // namespace tarnel::audio::test
