// SyncBuffer driven by a simulated writer and reader, each on its own clock; no wall time.

#include "audio/engine/dsp/sync_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

constexpr double kRate = 48000.0;

// A packet as the writer would send it; hooks may change or drop it.
struct Packet {
  std::vector<float> samples;  // interleaved
  int frames = 0;
  double timeMs = 0.0;
  std::uint32_t sequence = 0;
  bool discontinuity = false;
  bool silent = false;
  bool send = true;
};

// One read as the reader saw it.
struct ReadRecord {
  double nowMs = 0.0;
  double readPosBefore = 0.0;
  double readPosAfter = 0.0;
  double correction = 0.0;
  bool live = false;
};

// A writer whose clock runs (1 + drift) times as fast as the reader's, both stamping host time.
// The writer's signal is a function of its own frame index, so the reader's output is that
// signal resampled; every writer block is delivered when its last frame has been captured.
class Simulation {
 public:
  struct Options {
    int channels = 2;
    double drift = 0.0;
    double sourceRate = kRate;  // the writer's nominal rate; the reader runs at kRate
    double latencyMs = 60.0;
    int writerBlock = 480;
    int readerBlock = 256;
    double writerStartMs = 1000.0;
    double readerStartMs = 1000.0;
  };

  explicit Simulation(Options const& o)
      : options_(o),
        buffer_(SyncBuffer::Config{o.channels, o.sourceRate, kRate, o.latencyMs, 2000.0,
                                   o.readerBlock}),
        planes_(std::size_t(o.channels), std::vector<float>(std::size_t(o.readerBlock))),
        pointers_(std::size_t(o.channels)) {
    for (std::size_t c = 0; c < planes_.size(); ++c) pointers_[c] = planes_[c].data();
    nowMs_ = std::min(o.writerStartMs, o.readerStartMs);
    output_.resize(std::size_t(o.channels));
    signal_ = [rate = o.sourceRate](std::uint64_t n, int) {
      return float(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / rate));
    };
  }

  SyncBuffer& buffer() { return buffer_; }
  std::vector<float> const& output(int channel = 0) const { return output_[std::size_t(channel)]; }
  std::vector<ReadRecord> const& reads() const { return reads_; }
  void setSignal(std::function<float(std::uint64_t, int)> s) { signal_ = std::move(s); }
  void setHook(std::function<void(Packet&)> h) { hook_ = std::move(h); }
  // Shifts the reader's clock (a clock step on the reading side).
  void shiftReader(double ms) { readerShiftMs_ += ms; }
  // The reader stops asking for audio (its device stalls); its time goes on.
  void pauseReader(bool paused) { readerPaused_ = paused; }

  double writerTrueRate() const { return options_.sourceRate * (1.0 + options_.drift); }
  double writerTime(std::uint64_t frame) const {
    return options_.writerStartMs + double(frame) * 1000.0 / writerTrueRate();
  }
  double readerTime(std::uint64_t index) const {
    return options_.readerStartMs + double(index) * options_.readerBlock * 1000.0 / kRate +
           readerShiftMs_;
  }

  // Runs both sides in time order until simulated time `untilMs`.
  void runUntil(double untilMs) {
    for (;;) {
      double const writeAt = writerTime(writerFrame_ + std::uint64_t(options_.writerBlock));
      double const readAt = readerTime(readIndex_);
      if (std::min(writeAt, readAt) > untilMs) return;
      if (writeAt <= readAt) {
        writeBlock();
      } else {
        readBlock(readAt);
      }
    }
  }
  void runSeconds(double seconds) { runUntil(nowMs_ + seconds * 1000.0); }

  void writeBlock() {
    int const ch = options_.channels;
    Packet p;
    p.frames = options_.writerBlock;
    p.samples.resize(std::size_t(p.frames * ch));
    for (int i = 0; i < p.frames; ++i) {
      for (int c = 0; c < ch; ++c) {
        p.samples[std::size_t(i * ch + c)] = signal_(writerFrame_ + std::uint64_t(i), c);
      }
    }
    p.timeMs = writerTime(writerFrame_);
    p.sequence = sequence_;
    nowMs_ = std::max(nowMs_, writerTime(writerFrame_ + std::uint64_t(p.frames)));
    writerFrame_ += std::uint64_t(p.frames);
    ++sequence_;
    if (hook_) hook_(p);
    if (p.send) {
      buffer_.write(p.samples.data(), p.frames, p.timeMs, p.sequence, p.discontinuity, p.silent);
    }
  }

  void readBlock(double nowMs) {
    nowMs_ = std::max(nowMs_, nowMs);
    ++readIndex_;
    if (readerPaused_) return;
    ReadRecord r;
    r.nowMs = nowMs;
    r.readPosBefore = buffer_.readPos();
    buffer_.read(pointers_.data(), options_.readerBlock, nowMs);
    r.readPosAfter = buffer_.readPos();
    r.correction = buffer_.correction();
    r.live = buffer_.live();
    reads_.push_back(r);
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      output_[c].insert(output_[c].end(), planes_[c].begin(), planes_[c].end());
    }
  }

  std::uint64_t writerFrame() const { return writerFrame_; }
  std::uint32_t nextSequence() const { return sequence_; }
  double nowMs() const { return nowMs_; }

 private:
  Options options_;
  SyncBuffer buffer_;
  std::vector<std::vector<float>> planes_;
  std::vector<float*> pointers_;
  std::vector<std::vector<float>> output_;
  std::vector<ReadRecord> reads_;
  std::function<float(std::uint64_t, int)> signal_;
  std::function<void(Packet&)> hook_;
  std::uint64_t writerFrame_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint64_t readIndex_ = 0;
  double readerShiftMs_ = 0.0;
  bool readerPaused_ = false;
  double nowMs_ = 0.0;
};

// Reads (after the first `from`) whose read position did not advance by one block's worth:
// a resync moves the position by the timing error, far more than a frame.
// `sourcePerOutput`: source frames per output frame at the nominal rates.
int jumps(std::vector<ReadRecord> const& reads, std::size_t from, int block = 256,
          double sourcePerOutput = 1.0) {
  int count = 0;
  for (std::size_t i = from; i < reads.size(); ++i) {
    double const expected = block * sourcePerOutput * (1.0 + reads[i].correction);
    if (std::fabs(reads[i].readPosAfter - reads[i].readPosBefore - expected) > 1.0) ++count;
  }
  return count;
}

std::size_t firstAudible(std::vector<float> const& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 0.0f) return i;
  }
  return out.size();
}

// Largest |x[i+1] - 2x[i] + x[i-1]| from `from` on.
double maxSecondDifference(std::vector<float> const& x, std::size_t from) {
  double m = 0.0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < x.size(); ++i) {
    m = std::max(m, std::fabs(double(x[i + 1]) - 2.0 * x[i] + x[i - 1]));
  }
  return m;
}

TEST(SyncBuffer, CapacityAndRingFollowTheLatency) {
  struct Case {
    double latencyMs, capacityMs, expectCapacityMs;
    std::uint64_t expectRing;
  };
  for (Case c :
       {Case{60, 2000, 2000, 131072}, Case{600, 1000, 2200, 131072}, Case{60, 100, 1120, 65536}}) {
    SyncBuffer b(SyncBuffer::Config{2, kRate, kRate, c.latencyMs, c.capacityMs, 256});
    EXPECT_DOUBLE_EQ(b.config().capacityMs, c.expectCapacityMs) << c.latencyMs;
    EXPECT_EQ(b.ringFrames(), c.expectRing) << c.latencyMs;
  }
}

TEST(SyncBuffer, ReadBeforeAnyWriteIsSilentAndChangesNothing) {
  SyncBuffer b(SyncBuffer::Config{2, kRate, kRate, 60, 2000, 256});
  std::vector<float> l(256, 1.0f), r(256, 1.0f);
  float* out[] = {l.data(), r.data()};
  b.read(out, 256, 5000.0);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(b.underruns(), 0u);
  EXPECT_EQ(b.latePackets(), 0u);
  EXPECT_FALSE(b.live());
}

// Drift of the writer against the reader, both ways: the controller takes it up without a
// resync, an underrun or a glitch over minutes of audio.
TEST(SyncBuffer, DriftSettlesWithoutResyncUnderrunOrGlitch) {
  struct Case {
    double drift;
    double sourceRate;
    int writerBlock;
  };
  for (Case c : {Case{0.001, kRate, 480}, Case{-0.001, kRate, 480}, Case{0.002, kRate, 480},
                 Case{-0.002, kRate, 480}, Case{0.001, 44100.0, 441}, Case{-0.002, 96000.0, 128}}) {
    double const drift = c.drift;
    SCOPED_TRACE(testing::Message() << drift << " at " << c.sourceRate);
    Simulation sim(Simulation::Options{
        .drift = drift, .sourceRate = c.sourceRate, .writerBlock = c.writerBlock});
    sim.runSeconds(150.0);
    SyncBuffer const& b = sim.buffer();
    EXPECT_EQ(b.underruns(), 0u);
    EXPECT_EQ(b.latePackets(), 0u);
    EXPECT_TRUE(b.live());

    auto const& reads = sim.reads();
    std::size_t const start = std::size_t(
        std::find_if(reads.begin(), reads.end(), [](auto& r) { return r.live; }) - reads.begin());
    ASSERT_LT(start + 10, reads.size());
    EXPECT_EQ(jumps(reads, start + 1, 256, c.sourceRate / kRate), 0);

    // Mean correction over the last minute, compared with the drift it must absorb.
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = reads.size() - 11250; i < reads.size(); ++i, ++n) {
      sum += reads[i].correction;
    }
    EXPECT_NEAR(sum / double(n), drift, std::fabs(drift) * 0.05);

    // The output is the writer's sine, resampled; a dropped or repeated frame or a resync
    // would spike the second difference far above the sine's own.
    std::vector<float> const& out = sim.output(0);
    std::size_t const first = firstAudible(out);
    double const sineBound =
        0.5 * std::pow(2.0 * std::numbers::pi * 1000.0 * (1.0 + std::fabs(drift)) / kRate, 2);
    EXPECT_LT(maxSecondDifference(out, first + 96), sineBound * 1.02);
    // The level is right, too (not just smooth).
    float peak = 0.0f;
    for (std::size_t i = out.size() - 48000; i < out.size(); ++i) {
      peak = std::max(peak, std::fabs(out[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.001f);
  }
}

// The first audible frame after a resync is exactly 0 and the ramp is linear over 2 ms, both
// for the first start and for a resync forced by a discontinuity in the middle of the stream.
TEST(SyncBuffer, ResyncFadesInLinearlyOver2Ms) {
  Simulation sim(Simulation::Options{});
  sim.setSignal([](std::uint64_t, int) { return 0.5f; });
  bool breakNext = false;
  sim.setHook([&](Packet& p) {
    if (breakNext) {
      p.discontinuity = true;
      p.timeMs -= 2.0;
    }
    breakNext = false;
  });
  sim.runSeconds(1.0);
  auto const checkFade = [](std::vector<float> const& out, std::size_t at) {
    ASSERT_LT(at + 200, out.size());
    EXPECT_EQ(out[at], 0.0f);
    for (std::size_t k = 1; k < 96; ++k) {
      EXPECT_NEAR(out[at + k], 0.5 * double(k) / 96.0, 2e-4) << k;
    }
    for (std::size_t k = 96; k < 200; ++k) EXPECT_NEAR(out[at + k], 0.5, 2e-4) << k;
  };
  std::vector<float> const& out0 = sim.output(0);
  std::size_t const first = firstAudible(out0) - 1;  // the zero frame that starts the fade
  EXPECT_EQ(first % 256, 0u) << "the fade starts at the first frame of a read";
  checkFade(out0, first);
  checkFade(sim.output(1), first);
  // Before the fade everything was silent and nothing was counted.
  EXPECT_EQ(sim.buffer().underruns(), 0u);

  std::size_t const before = sim.output(0).size();
  breakNext = true;
  sim.runSeconds(1.0);
  std::vector<float> const& out = sim.output(0);
  std::size_t dip = before;
  while (dip < out.size() && out[dip] != 0.0f) ++dip;
  ASSERT_LT(dip, out.size()) << "a discontinuity resyncs";
  checkFade(out, dip);
  EXPECT_EQ(sim.buffer().underruns(), 0u);
  EXPECT_EQ(sim.buffer().latePackets(), 0u);
}

// What the writer's packets do to the stream, one row per kind of damage.
TEST(SyncBuffer, DamagedPacketsAreCountedFilledOrResynced) {
  struct Case {
    char const* name;
    std::function<void(Packet&, std::vector<Packet>&)> damage;  // applied to packet 300
    std::uint64_t late;
    bool resync;
    int zeroRun;  // frames of zeros expected in the output (0: none)
  };
  std::vector<Case> cases = {
      // A lost packet: the sequence skips one and the time follows 10 ms after the last end.
      {"lost", [](Packet& p, auto&) { p.send = false; }, 1, false, 480},
      // A silent packet is zeros, with no count and no resync.
      {"silent", [](Packet& p, auto&) { p.silent = true; }, 0, false, 480},
      // A late packet (it ends before what the reader plays) is dropped and counted; the next
      // one follows in sequence, so nothing else happens.
      {"late", [](Packet& p, auto&) { p.timeMs -= 500.0; }, 1, false, 0},
      // Packets 300 and 301 swap: 301 fills a 10 ms gap and counts, 300 then overlaps and
      // breaks the stream, and 302 counts again as it does not follow 300.
      {"reordered",
       [](Packet& p, std::vector<Packet>& held) {
         held.push_back(p);
         p.send = false;
       },
       3, true, 0},
      // Deliberate deviation: a non-finite time would poison the timing origin.
      // A block without a usable time is dropped and counted; the next one then fills its
      // place with silence like a lost packet's and counts the sequence gap.
      {"no time", [](Packet& p, auto&) { p.timeMs = std::numeric_limits<double>::quiet_NaN(); }, 2,
       false, 480},
      // The sender flags a break and its time steps back: a resync.
      {"discontinuity",
       [](Packet& p, auto&) {
         p.discontinuity = true;
         p.timeMs -= 5.0;
       },
       0, true, 0},
      // A flagged break after a moderate pause is filled with silence like a lost packet.
      {"discontinuity after a pause",
       [](Packet& p, auto&) {
         p.discontinuity = true;
         p.timeMs += 20.0;
       },
       0, false, 960},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(Simulation::Options{});
    std::vector<Packet> held;
    int index = 0;
    SyncBuffer* buffer = &sim.buffer();
    sim.setHook([&](Packet& p) {
      if (index == 300) c.damage(p, held);
      if (index == 301 && !held.empty()) {
        buffer->write(p.samples.data(), p.frames, p.timeMs, p.sequence, false, false);
        Packet const& h = held.front();
        buffer->write(h.samples.data(), h.frames, h.timeMs, h.sequence, false, false);
        p.send = false;
      }
      ++index;
    });
    sim.runSeconds(10.0);
    SyncBuffer const& b = sim.buffer();
    EXPECT_EQ(b.latePackets(), c.late);
    EXPECT_EQ(b.underruns(), 0u);
    EXPECT_TRUE(b.live());
    auto const& reads = sim.reads();
    std::size_t const start = std::size_t(
        std::find_if(reads.begin(), reads.end(), [](auto& r) { return r.live; }) - reads.begin());
    EXPECT_EQ(jumps(reads, start + 1) > 0, c.resync);

    // Longest run of (near) zeros after the start: a 10 ms hole in a 1 kHz sine.
    std::vector<float> const& out = sim.output(0);
    int longest = 0, run = 0;
    for (std::size_t i = firstAudible(out) + 96; i < out.size(); ++i) {
      run = std::fabs(out[i]) < 2e-3f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (c.zeroRun > 0) {
      EXPECT_NEAR(longest, c.zeroRun, 24);
    } else if (!c.resync) {
      EXPECT_LT(longest, 8);
    }
  }
}

// The resync threshold: 40 ms for 256-frame reads, 3000 x frames / rate (64 ms) for 1024.
TEST(SyncBuffer, ClockStepBeyondThresholdResyncs) {
  struct Case {
    int block;
    double stepMs;
    bool resync;
  };
  for (Case c :
       {Case{256, 30, false}, Case{256, 50, true}, Case{1024, 50, false}, Case{1024, 80, true}}) {
    SCOPED_TRACE(testing::Message() << c.block << " frames, step " << c.stepMs);
    Simulation sim(Simulation::Options{.readerBlock = c.block});
    sim.runSeconds(2.0);
    std::size_t const before = sim.reads().size();
    sim.shiftReader(c.stepMs);
    sim.runSeconds(2.0);
    EXPECT_EQ(jumps(sim.reads(), before, c.block) > 0, c.resync);
    EXPECT_EQ(sim.buffer().underruns(), 0u);
  }
}

// The writer gets more than a ring ahead of the reader: the reader notices, stops being live and
// plays silence rather than overwritten audio.
TEST(SyncBuffer, OverrunClearsLiveAndPlaysSilence) {
  Simulation sim(Simulation::Options{});
  sim.runSeconds(1.0);
  ASSERT_TRUE(sim.buffer().live());
  // A burst of 3 s of audio stamped as the future (a sender flushing its queue).
  SyncBuffer& b = sim.buffer();
  std::vector<float> block(480 * 2, 0.25f);
  double t = sim.writerTime(sim.writerFrame());
  for (int i = 0; i < 300; ++i, t += 10.0) {
    b.write(block.data(), 480, t, sim.nextSequence() + std::uint32_t(i), false, false);
  }
  std::vector<float> l(256), r(256);
  float* out[] = {l.data(), r.data()};
  b.read(out, 256, sim.nowMs());
  EXPECT_FALSE(b.live());
  EXPECT_GE(b.underruns(), 1u);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float v) { return v == 0.0f; }));
}

// All 512 stamp slots are usable between two reads: the 512th stamp still arrives.
TEST(SyncBuffer, StampRingHolds512Stamps) {
  SyncBuffer b(SyncBuffer::Config{2, kRate, kRate, 60, 2000, 256});
  std::vector<float> block(48 * 2, 0.1f);  // 1 ms blocks, each stamp implying origin 1000 ms
  for (int i = 0; i < 511; ++i) {
    b.write(block.data(), 48, 1000.0 + i, std::uint32_t(i), false, false);
  }
  // The 512th is a break 1.5 s later (too long to fill): its stamp alone moves the origin.
  b.write(block.data(), 48, 1000.0 + 511 + 1500.0, 511, true, false);
  std::vector<float> l(256), r(256);
  float* out[] = {l.data(), r.data()};
  b.read(out, 256, 3000.0);
  EXPECT_DOUBLE_EQ(b.origin(), 2500.0);
}

// A buffer that cannot work still fills every channel it was asked for with silence.
// Deliberate deviation: a configuration that cannot work is silent instead of undefined.
TEST(SyncBuffer, UnusableConfigurationsReadSilence) {
  struct Case {
    char const* name;
    SyncBuffer::Config config;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  for (Case const& c :
       {Case{"300 channels", {300, kRate, kRate, 60, 2000, 256}},
        Case{"no source rate", {2, 0.0, kRate, 60, 2000, 256}},
        Case{"no engine rate", {2, kRate, nan, 60, 2000, 256}},
        Case{"endless latency",
             {2, kRate, kRate, std::numeric_limits<double>::infinity(), 2000, 256}}}) {
    SCOPED_TRACE(c.name);
    SyncBuffer b(c.config);
    std::size_t const ch = std::size_t(c.config.channels);
    std::vector<std::vector<float>> planes(ch, std::vector<float>(256, 1.0f));
    std::vector<float*> out(ch);
    for (std::size_t i = 0; i < ch; ++i) out[i] = planes[i].data();
    std::vector<float> block(480 * ch, 0.5f);
    for (int i = 0; i < 50; ++i) {
      b.write(block.data(), 480, 1000.0 + i * 10.0, std::uint32_t(i), false, false);
      b.read(out.data(), 256, 1000.0 + i * 10.0);
    }
    for (auto const& p : planes) {
      EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_FALSE(b.live());
  }
}

TEST(SyncBuffer, ProcessingDoesNotAllocate) {
  Simulation sim(Simulation::Options{.drift = 0.001});
  sim.runSeconds(1.0);  // warm up: the first resync and the controller
  SyncBuffer& b = sim.buffer();
  std::vector<float> block(480 * 2, 0.1f);
  std::vector<float> l(256), r(256);
  float* out[] = {l.data(), r.data()};
  double t = 5000.0;
  test::AllocationScope scope;
  for (int i = 0; i < 200; ++i) {
    b.write(block.data(), 480, t + i * 10.0, std::uint32_t(i), i == 0, i % 7 == 0);
    b.read(out, 256, t - 100.0 + i * 10.0);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tarnel::audio
