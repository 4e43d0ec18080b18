// Entry of tarnel-audio: the informational modes, the two list modes, and the server mode,
// which builds the platform ports, the Host and the engine server, points the termination
// signals at a handler that only raises the stop flag, and runs the loop on this thread.
#include <csignal>
#include <cstdio>
#include <memory>

#include "audio/build_info.h"
#include "audio/engine/media/file_decoders.h"
#include "audio/host/host.h"
#include "audio/host/mac/core_audio_devices.h"
#include "audio/host/mac/download_cache.h"
#include "audio/host/mac/linux_capture_port.h"
#include "audio/host/mac/platform_decoder.h"
#include "audio/host/mac/system_clock.h"
#include "audio/server/command_line.h"
#include "audio/server/engine_server.h"
#include "audio/server/list_modes.h"

namespace {

using namespace tarnel::audio;

// The server that is running, for the signal handler only.
std::atomic<EngineServer*> running{nullptr};

void onSignal(int) {
  if (EngineServer* server = running.load()) server->stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (hasArgument(argc, argv, "--fingerprint")) {
      std::puts(kFingerprint);
      return 0;
    }
    if (hasArgument(argc, argv, "--version")) {
      std::puts(kVersion);
      return 0;
    }
  }

  SystemClock clock;
  auto devices = std::make_unique<CoreAudioDevices>(clock);

  if (argc > 1) {
    if (hasArgument(argc, argv, "--list-devices")) {
      std::puts(deviceListLine(*devices).c_str());
      return 0;
    }
    if (hasArgument(argc, argv, "--list-applications")) {
      std::unique_ptr<CapturePort> captures = makeLinuxCapturePort(clock);
      std::puts(applicationListLine(*captures).c_str());
      return 0;
    }
  }

  ServerOptions options;
  options.rendezvousPath = arg(argc, argv, "--rendezvous", "TARNEL_AUDIO_RENDEZVOUS");
  if (options.rendezvousPath.empty()) {
    std::fputs(
        "usage: tarnel-audio --rendezvous <file> [--linger-ms <ms>] | --list-devices | "
        "--list-applications | --fingerprint | --version\n",
        stderr);
    return 2;
  }
  options.lingerMs = lingerFrom(arg(argc, argv, "--linger-ms", "TARNEL_AUDIO_LINGER_MS"));
  options.platform = "linux";
  options.version = kVersion;
  options.fingerprint = kFingerprint;

  std::unique_ptr<DecoderPort> platformDecoder = makePlatformDecoder();
  FileDecoders decoders(true, platformDecoder.get());
  std::unique_ptr<MediaFetchPort> fetch = makeMediaFetch(cacheFolder(options.rendezvousPath));
  std::unique_ptr<CapturePort> captures = makeLinuxCapturePort(clock);

  int result = 0;
  {
    Host host(*devices, clock, &decoders, fetch.get(), captures.get());
    host.scanInBackground = true;
    {
      EngineServer server(host, clock, std::move(options));
      running.store(&server);
      std::signal(SIGINT, onSignal);
      std::signal(SIGTERM, onSignal);
      result = server.run();
      running.store(nullptr);
    }
  }
  captures.reset();
  fetch.reset();
  devices.reset();
  return result;
}
