// A stream of changing documents is applied while a real block thread renders the compiled
// plans: run under ThreadSanitizer it shows that compiles share state with the running plan
// only through what the rings and atomics carry, and the counting allocator shows that the
// block thread never allocates or frees.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "audio/document/json.h"
#include "audio/engine/engine.h"
#include "audio/engine/plan.h"
#include "audio/engine/state_store.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

// Revision `rev` of a show that keeps changing: faders, pans, a mix and a channel that come and
// go, an output that changes its source, delays and a talkback.
std::string show(int rev) {
  std::string const pan = std::to_string((rev % 11) / 5.0 - 1.0);
  std::string const fader = std::to_string(-(rev % 7) * 3);
  std::string text = R"({"protocol":1,"rev":)" + std::to_string(rev) + R"(,
    "sources":[{"id":"tone","enabled":true,"kind":{"type":"generator","frequency":440,"levelDb":-6}},
               {"id":"hiss","enabled":true,"kind":{"type":"generator","wave":"pink","levelDb":-20}}],
    "mixes":[{"id":"m","layout":"5.1","scenes":[{"id":"s1","fadeMs":5}],
      "views":[{"id":"program","open":["s1"]},{"id":"preview"}],
      "buses":[{"id":"b1","layout":"stereo","strip":{"compressor":{"sidechain":"a"}}}],
      "program":{"faderDb":)" +
                     fader + R"(,"delayMs":)" + std::to_string(rev % 4) + R"(},
      "talkbacks":[{"id":"tb","source":"hiss","targets":["b1"]}],
      "cue":{"keys":["a"]},
      "channels":[{"key":"a","source":{"ref":"tone"},"muted":false,"pan":)" +
                     pan + R"(,"scene":"s1","sends":[{"bus":"b1","on":true}],"delayMs":)" +
                     std::to_string(rev % 3) + "}";
  if (rev % 3 != 0) {
    text += R"(,{"key":"b","source":{"ref":"hiss"},"muted":false,"strip":{"gate":{}}})";
  }
  text += "]}";
  if (rev % 5 < 3) {
    text += R"(,{"id":"x","channels":[{"key":"c","source":{"ref":"tone"},"muted":false}]})";
  }
  std::string const view = rev % 7 < 4 ? "program" : "preview";
  text += R"(],"deviceOutputs":[{"id":"o","enabled":true,"device":"dac","delayMs":)" +
          std::to_string(rev % 2 * 5) + R"(,"from":{"mix":"m","view":")" + view +
          R"(","bus":"program"}}],
    "streamOutputs":[{"id":"s","from":{"mix":"m","view":"program","bus":"b1"}}],
    "cue":{"device":"phones"}})";
  return text;
}

TEST(RenderConcurrency, ChangingDocumentsWhileTheBlockThreadRenders) {
  EngineConfig config;
  config.sampleRate = 48000;
  config.blockFrames = 256;
  config.threadedMedia = false;
  config.renderWorkers = 3;  // mixes render on workers while plans switch under them
  {
    // The counter sees what the counted thread allocates.
    std::uint64_t const before = test::threadAllocationCount();
    test::countThisThread(true);
    auto probe = std::make_unique<std::string>(100, 'x');
    probe.reset();
    test::countThisThread(false);
    // The string and its text, made and freed.
    ASSERT_EQ(test::threadAllocationCount() - before, 4u);
  }
  Engine e(config);
  std::deque<ParseResult> documents;
  documents.push_back(parseDesired(json::Document(show(0)).root()));
  ASSERT_TRUE(e.apply(documents.back()).applied);

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> blocks{0};
  std::atomic<std::uint64_t> blockThreadAllocations{0};
  std::thread blockThread([&] {
    test::countThisThread(true);
    std::int64_t n = 0;
    while (!stop.load(std::memory_order_acquire)) {
      e.process(256, n * 256, static_cast<double>(n) * 256.0 / 48.0);
      blocks.store(++n, std::memory_order_release);
    }
    test::countThisThread(false);
    blockThreadAllocations.store(test::threadAllocationCount());
  });

  MeterFrame frame;
  int frames = 0;
  for (int rev = 1; rev <= 150; ++rev) {
    documents.push_back(parseDesired(json::Document(show(rev)).root()));
    ApplyOutcome const outcome = e.apply(documents.back());
    EXPECT_TRUE(outcome.applied);
    if (auto it = e.store().talkbackStates.find(std::string("m\x1f") + "tb");
        it != e.store().talkbackStates.end()) {
      it->second->on.store(rev % 4 < 2, std::memory_order_relaxed);
    }
    e.housekeeping();
    while (e.popMeters(frame)) ++frames;
    if (documents.size() > 40) documents.pop_front();  // the engine keeps its own copy
    std::int64_t const seen = blocks.load(std::memory_order_acquire);
    while (blocks.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
  }
  std::int64_t const seen = blocks.load(std::memory_order_acquire);
  while (blocks.load(std::memory_order_acquire) < seen + 30) {
    e.housekeeping();
    std::this_thread::yield();
  }
  stop.store(true, std::memory_order_release);
  blockThread.join();
  e.housekeeping();
  while (e.popMeters(frame)) ++frames;

  EXPECT_EQ(blockThreadAllocations.load(), 0u);
  EXPECT_GT(frames, 0);
  ASSERT_NE(e.currentPlan(), nullptr);
  EXPECT_EQ(e.currentPlan()->revision, 150u);
  float peak = 0.0f;
  for (PlanSink const& sink : e.currentPlan()->sinks) {
    for (float s : sink.out.storage) peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(peak, 0.0f);
}

}  // namespace
}  // namespace tarnel::audio
