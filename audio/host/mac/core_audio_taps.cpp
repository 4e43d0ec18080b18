/*
 * Opens capture streams on process audio and keeps them in step with the running processes. A
 * process list notification only queues a task; the task takes a new process table, hands it to
 * the open streams and then calls the host's listener. The mutex guards the set of open streams
 * and the listener, while the serial queue puts refreshes in order and gives the destructor and a
 * clearing setter something to wait on.
 */
#include "audio/host/mac/core_audio_taps.h"

#include "audio/host/mac/process_selection.h"
#include "audio/host/mac/tap_stream.h"
#include "audio/host/platform/linux_audio_hardware.h"

namespace tarnel::audio {

using platform::ObjectId;
using platform::PropertyAddress;
using platform::Status;

namespace {

PropertyAddress const kProcessListAddress{platform::kProcessObjectList};

}  // namespace

CoreAudioTaps::CoreAudioTaps(SystemClock& clock)
    : CoreAudioTaps(clock,
                    ProcessLayers{platform::linuxAudioHardware(), platform::linuxKernelProcesses(),
                                  platform::linuxBundles(), AppNames::process()},
                    Permissions::process()) {}

CoreAudioTaps::CoreAudioTaps(SystemClock& clock, ProcessLayers const& layers,
                             Permissions& permissions)
    : clock_(clock),
      layers_(layers),
      permissions_(permissions),
      queue_(std::make_unique<platform::SerialQueue>("tarnel.audio.taps")) {
  // Registered in the body, after queue_ exists, because a notification may come at once and uses
  // it. The result decides whether the destructor has a listener to remove.
  listening_ = layers_.hardware.addListener(platform::kSystemObject, kProcessListAddress,
                                            &onProcessList, this) == 0;
}

CoreAudioTaps::~CoreAudioTaps() {
  if (listening_) {
    // Removal waits for a notification in flight; the empty task then waits for a refresh
    // that one queued.
    layers_.hardware.removeListener(platform::kSystemObject, kProcessListAddress, &onProcessList,
                                    this);
    queue_->sync([] {});
  }
  queue_.reset();
  // Declared before the lock, so it is destroyed after the lock is released and the listener's
  // captures are not torn down under the mutex.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(listener_);
}

// Leaves the notification thread quickly: the snapshot, the refreshes and the listener call run on
// the queue.
Status CoreAudioTaps::onProcessList(ObjectId, std::uint32_t, PropertyAddress const*, void* client) {
  auto* self = static_cast<CoreAudioTaps*>(client);
  self->queue_->async([self] { self->processesChanged(); });
  return 0;
}

// The snapshot is taken before the mutex, which is then held over the refreshes so that forget()
// cannot drop a stream halfway. The listener is called after its release and may call back into
// this object.
void CoreAudioTaps::processesChanged() {
  std::vector<ProcessInfo> const table = snapshot(nullptr);
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    for (TapStream* stream : open_) stream->refresh(table);
    listener = listener_;
  }
  if (listener) listener();
}

// Only clearing waits for a running call. A listener that clears itself is already on the queue,
// where waiting for a task behind its own would never end.
void CoreAudioTaps::setChangeListener(std::function<void()> listener) {
  std::function<void()> old;
  bool const clearing = !listener;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(listener_, std::move(listener));
  }
  // A call runs only on the queue; an empty task behind it waits for it to end.
  if (clearing && queue_ && !queue_->isCurrent()) queue_->sync([] {});
}

std::vector<ProcessInfo> CoreAudioTaps::snapshot(std::map<std::int32_t, std::string>* names) {
  return tarnel::audio::snapshot(layers_, names);
}

// One snapshot supplies both the table and the names, so they describe the same moment.
std::vector<AppInfo> CoreAudioTaps::applications(OwnProcesses const& own) {
  std::map<std::int32_t, std::string> names;
  std::vector<ProcessInfo> const table = snapshot(&names);
  return applicationsOf(candidatesOf(table, names), table, own, layers_.kernel.selfPid());
}

CaptureResult CoreAudioTaps::openSystem(OwnProcesses const& own, InputSink& sink) {
  return open(true, std::string(), own, sink);
}

CaptureResult CoreAudioTaps::openApplication(std::string const& bundleId, OwnProcesses const& own,
                                             InputSink& sink) {
  return open(false, bundleId, own, sink);
}

AccessState CoreAudioTaps::access() {
  return accessStateFrom(std::int64_t(permissions_.systemAudioAccess()));
}

void CoreAudioTaps::requestAccess() {
  permissions_.requestSystemAudioAccess();
}

std::size_t CoreAudioTaps::openCount() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

CaptureResult CoreAudioTaps::open(bool system, std::string const& bundle, OwnProcesses const& own,
                                  InputSink& sink) {
  std::vector<ProcessInfo> const table = snapshot(nullptr);
  std::unique_ptr<TapStream> stream(new TapStream(*this, clock_, layers_.hardware, permissions_,
                                                  sink, system, bundle, own,
                                                  layers_.kernel.selfPid()));
  // Held from the opening until the stream is in the set, so no refresh can fall between the two.
  std::unique_lock lock(mutex_);
  CaptureResult result = stream->open(table);
  if (result.code != OpenCode::opened) {
    // The mutex is released before the failed stream is destroyed, so that its destructor can call
    // forget() without finding the mutex held by this thread.
    lock.unlock();
    stream.reset();
    return result;
  }
  open_.insert(stream.get());
  lock.unlock();
  result.stream = std::move(stream);
  return result;
}

// Waits for a refresh in progress. Once it returns, no later refresh reaches the stream.
void CoreAudioTaps::forget(TapStream* stream) {
  std::lock_guard lock(mutex_);
  open_.erase(stream);
}

}  // namespace tarnel::audio
