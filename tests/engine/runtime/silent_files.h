#pragma once
// A decoder port whose every file is one second of mono silence at the test rate.

#include <algorithm>
#include <memory>
#include <string>

#include "audio/document/desired_state.h"
#include "audio/engine/media/decoder.h"
#include "plan_kit.h"

namespace tarnel::audio::test {

// One second of silence at the engine rate, whatever the path.
class SilentFile : public Decoder {
 public:
  DecoderFormat format() const override { return {kRate, 1, kRate}; }
  bool seek(std::int64_t frame) override {
    at_ = frame;
    return true;
  }
  int read(float* out, int frames) override {
    int const n = static_cast<int>(std::min<std::int64_t>(frames, kRate - at_));
    std::fill(out, out + std::max(n, 0), 0.0f);
    at_ += std::max(n, 0);
    return std::max(n, 0);
  }

 private:
  std::int64_t at_ = 0;
};

class SilentFiles : public DecoderPort {
 public:
  DecoderOpen open(std::string const&, int) override {
    return DecoderOpen{std::make_unique<SilentFile>(), 0, ""};
  }
};

// A document with one transport player of a file that SilentFiles opens.
inline ParseResult playerDocument() {
  ParseResult doc;
  doc.state.rev = 1;
  Player p;
  p.id = "clip";
  p.file = "/media/clip.wav";
  p.mode = Player::engine;
  doc.state.players.push_back(p);
  return doc;
}

}  // namespace tarnel::audio::test
