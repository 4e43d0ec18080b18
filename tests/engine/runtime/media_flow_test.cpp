// The Engine and its media worker: a player that gets its window makes housekeeping recompile.

#include <gtest/gtest.h>

#include "audio/engine/media/media_worker.h"
#include "plan_kit.h"
#include "silent_files.h"

namespace tarnel::audio {
namespace {

using namespace test;

TEST(EngineMedia, AWindowForAPlayerMakesHousekeepingRecompile) {
  SilentFiles files;
  EngineConfig config = testConfig();
  config.decoders = &files;
  Engine e(config);
  ASSERT_TRUE(e.apply(playerDocument()).applied);
  ASSERT_EQ(e.plans().size(), 1u);
  e.housekeeping();
  EXPECT_EQ(e.plans().size(), 1u);  // nothing changed yet

  e.mediaWorker().runPass();  // the worker opens the file and attaches the window
  e.housekeeping();
  EXPECT_EQ(e.plans().size(), 2u);
  e.housekeeping();  // the flag was taken: no further recompile
  EXPECT_EQ(e.plans().size(), 2u);
}

}  // namespace
}  // namespace tarnel::audio
