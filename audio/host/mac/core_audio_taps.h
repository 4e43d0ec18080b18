#pragma once
// The capture port on the audio hardware layer: lists the capturable applications, opens
// process captures (tap_stream.h) and keeps them following the layer's process list. A change
// of the process list runs processesChanged on the port's serial queue: it builds a table,
// refreshes every open capture under the port mutex, then calls the change listener outside it.
// Threads: applications and snapshot on the server thread (or the list mode); opens and
// closes on the host's control thread; processesChanged on the queue. The port outlives every
// stream it opened; its destructor waits for a notification in flight.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/host/mac/permissions.h"
#include "audio/host/mac/process_table.h"
#include "audio/host/mac/system_clock.h"
#include "audio/host/platform/serial_queue.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class TapStream;

class CoreAudioTaps final : public CapturePort {
 public:
  // On the process's Linux hardware, kernel, bundle and privacy layers and name cache.
  explicit CoreAudioTaps(SystemClock& clock);
  // Every argument must outlive the port.
  CoreAudioTaps(SystemClock& clock, ProcessLayers const& layers, Permissions& permissions);
  ~CoreAudioTaps() override;
  CoreAudioTaps(CoreAudioTaps const&) = delete;
  CoreAudioTaps& operator=(CoreAudioTaps const&) = delete;

  bool available(std::string*) const override { return true; }
  std::vector<AppInfo> applications(OwnProcesses const& own) override;
  // Clearing from another thread waits for a call in flight.
  void setChangeListener(std::function<void()> listener) override;
  CaptureResult openSystem(OwnProcesses const& own, InputSink& sink) override;
  CaptureResult openApplication(std::string const& bundleId, OwnProcesses const& own,
                                InputSink& sink) override;
  AccessState access() override;
  void requestAccess() override;

  // The process table; with a map, the names of the processes.
  std::vector<ProcessInfo> snapshot(std::map<std::int32_t, std::string>* names = nullptr);
  // Whether the layer accepted the process-list notification.
  bool notified() const { return listening_; }
  // Waits until the process-list changes notified so far have been handled.
  void waitForNotifications() {
    queue_->sync([] {});
  }
  // Open captures now.
  std::size_t openCount() const;

 private:
  friend class TapStream;

  static platform::Status onProcessList(platform::ObjectId object, std::uint32_t count,
                                        platform::PropertyAddress const* addresses, void* client);
  void processesChanged();
  void forget(TapStream* stream);
  CaptureResult open(bool system, std::string const& bundle, OwnProcesses const& own,
                     InputSink& sink);

  SystemClock& clock_;
  ProcessLayers const layers_;
  Permissions& permissions_;
  mutable std::mutex mutex_;  // the open set and the listener
  std::set<TapStream*> open_;
  std::function<void()> listener_;
  bool listening_ = false;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace tarnel::audio
