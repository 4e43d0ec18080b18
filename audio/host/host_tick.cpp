// The Host's periodic upkeep on the server thread: engine housekeeping, collecting handed-back
// tables, the device scan and change notices, dead streams and retries, capture notes, tap
// sizes and the load-peak roll. Also the background scan thread.

#include <algorithm>

#include "audio/host/host.h"
#include "audio/host/host_shared.h"

namespace tarnel::audio {

using namespace host_shared;

namespace {

// status() shows the larger of the running and the last finished period, so a load peak stays
// visible for at least about one second and at most about two.
constexpr double loadRollMs = 1000.0;

}  // namespace

// While scanRunning is true, scanResult belongs to the scan thread; the server thread takes it
// back only after it has seen scanDone. No lock is needed as long as both sides keep to this.
void Host::startDeviceScan() {
  // Assigning to a std::thread that is still joinable ends the program, so the previous thread is
  // joined first.
  if (scanThread.joinable()) scanThread.join();
  scanRunning = true;
  // Cleared before the thread starts; a leftover true would make tick() collect a scan that has
  // not finished.
  scanDone.store(false, std::memory_order_relaxed);
  scanResult.reset();
  scanThread = std::thread([this] {
    std::vector<DeviceInfo> list = devicePort.list();
    scanResult = std::move(list);
    // The release store pairs with the acquire load in tick(), which makes the list written above
    // visible there.
    scanDone.store(true, std::memory_order_release);
  });
}

void Host::tick() {
  double const now = clock.nowMs();
  // Comes before the stream loops: a permission that has just been granted sets the retry time to
  // now, and the loops below then open those streams in this same tick.
  readPermissions(now);
  if (engine != nullptr) engine->housekeeping();
  if (outTable != nullptr) outTable->collect();
  for (auto& [key, in] : inputs) {
    if (in->fanout != nullptr) in->fanout->collect();
  }
  for (auto& [key, cap] : captures) {
    if (cap->fanout != nullptr) cap->fanout->collect();
  }

  if (scanRunning && scanDone.load(std::memory_order_acquire)) {
    if (scanThread.joinable()) scanThread.join();
    scanRunning = false;
    deviceList = std::move(scanResult).value_or(std::vector<DeviceInfo>{});
    scanResult.reset();
    devicesKnown = true;
    ++deviceListSerial;
    devicesUpdated = true;
    // A scan already under way may have missed the latest change, so one more follows it. Several
    // notices during one scan lead to a single extra scan.
    if (rescanWanted) {
      rescanWanted = false;
      startDeviceScan();
    }
  }

  // Reading and clearing in one step keeps a notice that arrives afterwards for the next tick.
  if (devicesChanged.exchange(false)) {
    if (scanInBackground) {
      if (scanRunning) {
        rescanWanted = true;
      } else {
        startDeviceScan();
      }
    } else {
      deviceList = devicePort.list();
      devicesKnown = true;
      ++deviceListSerial;
      devicesUpdated = true;
    }
    // Closed inputs and outputs are tried in this same tick; captures wait for their timers.
    for (auto& [key, in] : inputs) {
      if (in->stream == nullptr) in->retryAtMs = now;
    }
    for (auto& [key, out] : outputs) {
      if (out->stream == nullptr) out->retryAtMs = now;
    }
  }

  for (auto& [key, inPtr] : inputs) {
    DeviceIn& in = *inPtr;
    // A stream found dead at 5000 ms gets its retry at 5300, so the check below does not reopen it
    // in the same tick.
    if (in.stream != nullptr && !in.stream->alive()) {
      closeInput(in);
      in.state = SourceState::no_device;
      in.detail = "The device stopped or was unplugged.";
      in.retryAtMs = now + deadStreamRetryMs;
      in.failCode = ProblemCode::no_device;
      for (std::string const& id : in.sources) {
        report(sourcePath(id), ProblemCode::no_device, in.detail);
      }
    }
    // No reply is being built here, so no problem list is passed.
    if (in.stream == nullptr && now >= in.retryAtMs && document != nullptr) {
      openInput(in, nullptr);
    }
    // A successful open is not yet proof of sound; the first I/O callback turns the input live.
    if (in.stream != nullptr && in.state == SourceState::starting &&
        in.callbacks.load(std::memory_order_relaxed) != 0) {
      in.state = SourceState::live;
    }
  }

  for (auto& [key, capPtr] : captures) {
    DeviceIn& cap = *capPtr;
    if (cap.stream != nullptr && !cap.stream->alive()) {
      closeInput(cap);
      cap.state = SourceState::no_device;
      cap.detail = "The capture stopped; Tarnel starts it again.";
      cap.retryAtMs = now + deadStreamRetryMs;
      cap.failCode = ProblemCode::no_device;
    }
    if (cap.stream == nullptr) {
      if (now >= cap.retryAtMs && document != nullptr) openCapture(cap, nullptr);
      // The attempt may have failed, and the rest of the loop needs an open stream.
      if (cap.stream == nullptr) continue;
    }
    if (cap.capture == nullptr) continue;
    bool const heard = cap.callbacks.load(std::memory_order_relaxed) != 0;
    if (cap.state == SourceState::starting && heard) cap.state = SourceState::live;

    std::string const idle = cap.capture->idle();
    if (!idle.empty()) {
      // A note, which marks the capture as denied, outranks the idle text.
      if (cap.captureNote.empty()) {
        cap.state = SourceState::no_signal;
        cap.detail = idle;
      }
    } else if (cap.state == SourceState::no_signal) {
      // When the idle text goes away, the state returns to live if callbacks have come, else to
      // starting.
      cap.state = heard ? SourceState::live : SourceState::starting;
      cap.detail = describeStream(cap.format);
    }

    std::string note = cap.capture->note();
    // Acting only on a change means a lasting note is reported once, not on every tick.
    if (note == cap.captureNote) continue;
    cap.captureNote = std::move(note);
    if (!cap.captureNote.empty()) {
      cap.state = SourceState::denied;
      cap.detail = cap.captureNote;
      for (std::string const& id : cap.sources) {
        report(sourcePath(id), ProblemCode::no_access, cap.captureNote);
      }
    } else {
      // If the capture is also idle, the next tick moves it to no_signal, because the note is
      // empty by then.
      if (cap.state == SourceState::denied) cap.state = SourceState::live;
      cap.detail = describeStream(cap.format);
      for (std::string const& id : cap.sources) forgetReported(sourcePrefix(id));
    }
  }

  // Collects every reason to rebuild, so the table is rebuilt at most once per tick.
  bool tableChanged = false;
  for (auto& [key, outPtr] : outputs) {
    DeviceOut& out = *outPtr;
    if (out.stream != nullptr && !out.stream->alive()) {
      closeOutput(out);
      out.state = OutputState::no_device;
      out.detail = "The device stopped or was unplugged.";
      out.retryAtMs = now + deadStreamRetryMs;
      tableChanged = true;
      for (SinkKey const& name : out.names) {
        report(outputPath(name), ProblemCode::no_device, out.detail);
      }
    }
    if (out.stream == nullptr && now >= out.retryAtMs && document != nullptr) {
      openOutput(out, nullptr);
      // Only a successful open changes the table; a failed retry leaves it as it was.
      if (out.stream != nullptr) tableChanged = true;
    }
    if (out.stream != nullptr && out.state == OutputState::idle &&
        out.callbacks.load(std::memory_order_relaxed) != 0) {
      out.state = OutputState::live;
    }
  }

  if (engine != nullptr && !taps.empty()) {
    for (auto& [name, t] : taps) {
      // The tap follows the newest plan. When an output goes from 2 to 6 channels, a new tap with
      // 6 replaces the old one.
      int const wanted = tapChannels(engine.get(), name);
      if (t != nullptr && t->channels == wanted) continue;
      // A holder of the old tap keeps one that is no longer filled.
      t = std::make_shared<StreamTap>(name, wanted, settings.blockFrames);
      tableChanged = true;
    }
  }
  // Placed after the taps as well as the outputs, so the new table is built from the final set of
  // both.
  if (tableChanged) rebuildOutTable();

  if (now - loadRolledAt >= loadRollMs) {
    // The exchange reads the peak and starts the next period at zero in one step, so no value
    // stored in between is lost.
    lastLoadPeak = loadPeak.exchange(0.0);
    loadRolledAt = now;
  }
  // Runs last, so buffers released earlier in this tick are already carried over. The returned
  // count is not needed here.
  sweepInputBuffers(*this);
}

}  // namespace tarnel::audio
