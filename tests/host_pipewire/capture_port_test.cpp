// The capture port on the PipeWire layer: applications that play are listed under their
// application ids, and an application capture hears that application only.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/host/mac/core_audio_taps.h"
#include "audio/host/mac/permissions.h"
#include "audio/host/mac/process_table.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/bundle.h"
#include "audio/host/platform/linux_audio_hardware.h"
#include "audio/host/platform/privacy.h"
#include "audio/host/platform/proc_table.h"
#include "tests/host_pipewire/support/pipewire_port.h"
#include "tests/host_pipewire/support/pipewire_server.h"

namespace tarnel::audio::test {
namespace {

constexpr int kRate = 48000;

TEST(PipeWireCapturePort, AnApplicationCaptureHearsOnlyThatApplication) {
  PipeWireServer server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(server.createSink("tarnel_apps", "Apps"));
  writeToneWav(server.dir() + "/a.wav", 500.0, 0.25, 120.0);
  writeToneWav(server.dir() + "/b.wav", 1500.0, 0.25, 120.0);

  SystemClock clock{platform::linuxTimebase()};
  platform::PipeWireAudioHardware hw{platform::linuxTimebase()};
  AppNames names;
  platform::FakePrivacy privacy;
  Permissions permissions{privacy};
  CoreAudioTaps port(
      clock, ProcessLayers{hw, platform::linuxKernelProcesses(), platform::linuxBundles(), names},
      permissions);
  PipeWireServer::Cat a = server.playOrphan("tarnel_apps", server.dir() + "/a.wav",
                                            "{ application.id=org.tarnel.tone-a }");
  PipeWireServer::Cat b = server.playOrphan("tarnel_apps", server.dir() + "/b.wav",
                                            "{ application.id=org.tarnel.tone-b }");

  OwnProcesses const own;
  ASSERT_TRUE(waitFor([&] {
    int playing = 0;
    for (AppInfo const& app : port.applications(own)) {
      if ((app.key == "org.tarnel.tone-a" || app.key == "org.tarnel.tone-b") && app.playing) {
        ++playing;
      }
    }
    return playing == 2;
  })) <<
      [&] {
        std::string listed;
        for (AppInfo const& app : port.applications(own)) {
          listed += app.key + (app.playing ? " (playing) " : " ");
        }
        return "applications: " + listed;
      }();

  CaptureSink sink;
  CaptureResult r = port.openApplication("org.tarnel.tone-a", own, sink);
  ASSERT_EQ(r.code, 0) << r.message;
  // The last second of what the capture heard, once it holds the tone at its level on both
  // channels: a busy machine can drop a cycle of the player now and then, which lowers the level
  // measured over a window that holds the gap, so the test waits for a clean window.
  std::vector<float> heard;
  double level[2] = {0, 0};
  bool const clean = waitFor([&] {
    std::size_t const n = sink.written.load(std::memory_order_acquire);
    if (n < std::size_t(2 * 2 * kRate)) return false;
    std::vector<float> got(sink.samples.begin(), sink.samples.begin() + std::ptrdiff_t(n));
    for (int c = 0; c < 2; ++c) level[c] = toneAmplitude(got, 2, c, kRate, 500.0, kRate);
    if (std::fabs(level[0] - 0.25) > 0.03 || std::fabs(level[1] - 0.25) > 0.03) return false;
    heard = std::move(got);
    return true;
  });
  ASSERT_TRUE(clean) << "500 Hz levels " << level[0] << ", " << level[1];
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    // The other application's tone is not in it.
    EXPECT_LT(toneAmplitude(heard, 2, c, kRate, 1500.0, kRate), 0.01);
  }
  EXPECT_TRUE(r.stream->alive());
  r.stream.reset();
}

}  // namespace
}  // namespace tarnel::audio::test
