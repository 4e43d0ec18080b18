// Host: construction and destruction, the engine rebuild, starting and stopping the block
// thread. Server thread.

#include "audio/host/host.h"

#include <algorithm>

#include "audio/engine/dsp/sync_buffer.h"

namespace tarnel::audio {

Host::Host(DevicePort& devices, ClockPort& clockPort, DecoderPort* decoderPort,
           MediaFetchPort* fetchPort, CapturePort* captures_)
    : devicePort(devices),
      capturePort(captures_),
      clock(clockPort),
      decoders(decoderPort),
      fetch(fetchPort) {
  // The listeners run on platform threads and touch nothing but the flag.
  devicePort.setChangeListener([this] { devicesChanged.store(true, std::memory_order_release); });
  if (capturePort != nullptr) {
    capturePort->setChangeListener(
        [this] { devicesChanged.store(true, std::memory_order_release); });
  }
}

Host::~Host() {
  stop();
  // Clearing waits for a listener call in flight, so none can run on a destroyed Host.
  devicePort.setChangeListener({});
  if (capturePort != nullptr) capturePort->setChangeListener({});
}

void Host::closeInput(DeviceIn& input) {
  input.capture = nullptr;
  input.stream.reset();
  input.fanout.reset();
}

void Host::rebuildEngine(EngineSettings const& newSettings) {
  // No fade: the last block played is the last block of the old engine.
  joinBlockThread();
  closeDevices();
  streamSources.clear();

  settings = newSettings;
  EngineConfig config;
  config.sampleRate = settings.sampleRate;
  config.blockFrames = settings.blockFrames;
  config.meterRateHz = 30.0;
  config.rampMs = 10.0;
  config.leavingFadeMs = 10.0;
  config.minSceneFadeMs = 2.0;
  config.talkbackRampMs = 10.0;
  config.decoders = decoders;
  config.fetch = fetch;
  config.threadedMedia = threadEnabled;
  // The old engine goes only once the new one stands.
  std::unique_ptr<Engine> fresh = std::make_unique<Engine>(config);
  engine = std::move(fresh);

  outTable = std::make_unique<Handover<OutTable>>();
  for (auto& [name, tap] : taps) {
    tap = std::make_shared<StreamTap>(name, tap->channels, settings.blockFrames);
  }
  gain = 1.0f;
  ++engineGeneration;
  rebuildOutTable();
  startThread();
}

void Host::startThread() {
  if (!threadEnabled || running.load(std::memory_order_acquire)) return;
  fadeTarget.store(1.0f, std::memory_order_seq_cst);
  running.store(true, std::memory_order_release);
  blockThread = std::thread([this] { runBlocks(); });
}

void Host::stop() {
  if (running.load(std::memory_order_acquire)) {
    fadeTarget.exchange(0.0f, std::memory_order_seq_cst);
    double const periodMs =
        settings.sampleRate > 0 ? settings.blockFrames * 1000.0 / settings.sampleRate : 0.0;
    // Wait for the ramp to silence to play out of the output buffers, not only to be rendered.
    double outputLatencyMs = 0.0;
    for (auto const& [key, output] : outputs) {
      if (output->stream != nullptr) outputLatencyMs = std::max(outputLatencyMs, output->latencyMs);
    }
    clock.sleepUntilMs(clock.nowMs() + 2.0 * periodMs + 10.0 + outputLatencyMs);
  }
  joinBlockThread();
  if (scanThread.joinable()) scanThread.join();
  scanRunning = false;
  rescanWanted = false;
  scanResult.reset();
  closeDevices();
}

void Host::joinBlockThread() {
  if (!running.load(std::memory_order_acquire)) return;
  running.store(false, std::memory_order_release);
  if (blockThread.joinable()) blockThread.join();
}

void Host::closeDevices() {
  for (auto& [key, input] : inputs) closeInput(*input);
  for (auto& [key, capture] : captures) closeInput(*capture);
  for (auto& [key, output] : outputs) closeOutput(*output);
  inputs.clear();
  captures.clear();
  outputs.clear();
}

}  // namespace tarnel::audio
