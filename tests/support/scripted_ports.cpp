/*
 * Turns scripted steps into open results and drives the callbacks of the streams that were opened.
 * An open picks its step under the port's lock, then either returns the failure or builds a
 * StreamControl, which the stream and the port's history share, so the control outlasts the
 * stream. Blocks from the test and from a stream's own thread both go through StreamControl::call,
 * which destroy shuts off. Ports, streams and listener slots have separate locks, and no port lock
 * is held while a stream's lock is taken or a listener runs.
 */
#include "tests/support/scripted_ports.h"

#include <chrono>

namespace tarnel::audio::test {

namespace {
constexpr auto hangGuard = std::chrono::seconds(60);
}  // namespace

// ---- ListenerSlot

void ListenerSlot::set(std::function<void()> listener) {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old listener
  // captured is then released outside the mutex.
  std::function<void()> old;
  std::unique_lock<std::mutex> lock(mutex_);
  old = std::move(listener_);
  listener_ = std::move(listener);
  // The count includes a call made by the current thread, so a listener must not replace itself
  // from inside its own call; it would wait for itself forever.
  idle_.wait(lock, [&] { return inFlight_ == 0; });
}

// Copying the listener and raising the count happen in one locked step. A concurrent set therefore
// either sees this call in flight and waits for it, or has already swapped in the listener that is
// copied here.
bool ListenerSlot::fire() {
  std::function<void()> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listener_) return false;
    copy = listener_;
    ++inFlight_;
  }
  copy();
  // Drops the copy's captures before the call stops counting as in flight, so that when set
  // returns, no copy made here still holds objects of the old listener.
  copy = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inFlight_ == 0) idle_.notify_all();
  return true;
}

bool ListenerSlot::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(listener_);
}

// ---- Streams

class ScriptedStream : public CaptureStream {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamControl> control) : control_(std::move(control)) {}
  // Only the stream's end is signalled here. The control itself lives on in the port's history and
  // in the test, which can still read its counters and texts.
  ~ScriptedStream() override { control_->destroy(); }
  StreamFormat format() const override { return control_->format; }
  bool alive() const override { return control_->alive(); }
  std::string note() const override { return control_->note(); }
  std::string idle() const override { return control_->idle(); }

 private:
  std::shared_ptr<StreamControl> control_;
};

StreamControl::StreamControl(Kind k, std::string deviceKey, bool exclusiveAsked, int frameCount,
                             StreamFormat streamFormat)
    : kind(k),
      key(std::move(deviceKey)),
      exclusive(exclusiveAsked),
      frames(frameCount),
      format(std::move(streamFormat)) {}

// The own thread uses this object through a raw pointer, and destroying a joinable std::thread
// terminates the program, so it is joined before the members go.
StreamControl::~StreamControl() {
  stopOwnThread();
}

void StreamControl::attach(InputSink* sink, OutputSource* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
  source_ = source;
}

// The own thread is joined before mutex_ is taken, since its loop needs that mutex to finish a
// block; joining with it held would deadlock. Taking the mutex afterwards waits for a callback
// still running on a test thread, and only then are the sink and source cleared.
void StreamControl::destroy() {
  stopOwnThread();
  std::lock_guard<std::mutex> lock(mutex_);
  destroyed_ = true;
  sink_ = nullptr;
  source_ = nullptr;
}

bool StreamControl::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

// The mutex stays held while the sink or source runs, so a callback must not use members of this
// control that lock it, such as note() or destroyed(). A call with neither attached still counts
// as a callback and returns true.
bool StreamControl::call(float* samples, int channels, int frameCount, double timeMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (destroyed_) {
    refused_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  callbacks_.fetch_add(1, std::memory_order_acq_rel);
  if (sink_ != nullptr) {
    sink_->onInput(samples, channels, frameCount, timeMs);
  } else if (source_ != nullptr) {
    source_->onOutput(samples, channels, frameCount, timeMs);
  }
  return true;
}

bool StreamControl::deliver(float const* samples, int frameCount, double timeMs) {
  return deliver(samples, format.channels, frameCount, timeMs);
}

bool StreamControl::deliver(float const* samples, int channels, int frameCount, double timeMs) {
  // The cast lets both directions share call(). Use deliver only on streams with a sink: a source
  // would receive this pointer as a writable buffer.
  return call(const_cast<float*>(samples), channels, frameCount, timeMs);
}

bool StreamControl::pull(float* samples, int frameCount, double timeMs) {
  return pull(samples, format.channels, frameCount, timeMs);
}

bool StreamControl::pull(float* samples, int channels, int frameCount, double timeMs) {
  return call(samples, channels, frameCount, timeMs);
}

// Does nothing while an earlier thread has not been joined, even if its loop has already ended;
// stopOwnThread must come first to start again with other arguments.
void StreamControl::startOwnThread(std::vector<float> inputBlock, int frameCount, double startMs,
                                   double periodMs) {
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (thread_.joinable()) return;
  stopThread_.store(false, std::memory_order_release);
  thread_ =
      std::thread([this, block = std::move(inputBlock), frameCount, startMs, periodMs]() mutable {
        bool const output = kind == Kind::output;
        // Samples are counted across channels: 256 frames of 2 channels need 512 floats. A shorter
        // block is padded with silence, so an output stream can be started with an empty one; in a
        // longer block the rest goes unused.
        std::size_t const samples =
            static_cast<std::size_t>(frameCount) * static_cast<std::size_t>(format.channels);
        if (block.size() < samples) block.resize(samples, 0.0f);
        double t = startMs;
        while (!stopThread_.load(std::memory_order_acquire)) {
          // A refusal means the stream is destroyed, which is permanent, so a thread started after
          // that ends on its first pass.
          if (!call(block.data(), format.channels, frameCount, t)) break;
          if (output) {
            // call() has released the mutex by now, so it is taken again to publish the block to
            // lastPulled. The source gets the same buffer on the next pass, still holding the
            // previous block.
            std::lock_guard<std::mutex> lock(mutex_);
            pulled_.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(samples));
          }
          // Only the reported time advances, for example 1000, 1005, 1010 with a period of 5.
          // Nothing sleeps, so blocks follow each other as fast as the callback allows.
          t += periodMs;
          std::this_thread::yield();
        }
      });
}

// The flag is read between blocks, so this returns after the callback in progress. It must not be
// called from the own thread, which cannot join itself, nor with mutex_ held.
void StreamControl::stopOwnThread() {
  std::lock_guard<std::mutex> guard(threadMutex_);
  stopThread_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::vector<float> StreamControl::lastPulled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pulled_;
}

void StreamControl::setNote(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  note_ = std::move(text);
}

void StreamControl::setIdle(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = std::move(text);
}

std::string StreamControl::note() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return note_;
}

std::string StreamControl::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

StreamFormat deviceFormat(int channels, int bufferFrames, double latencyMs, int sampleRate) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.channels = channels;
  f.bufferFrames = bufferFrames;
  f.latencyMs = latencyMs;
  return f;
}

// ---- ScriptedDevices

ScriptedDevices::ScriptedDevices() = default;
ScriptedDevices::~ScriptedDevices() = default;

void ScriptedDevices::setInput(std::string const& key, OpenStep standing) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Index 0 holds inputs and 1 outputs, as open() computes it, so one key can be scripted
  // separately for each direction.
  standing_[0][key] = std::move(standing);
}

void ScriptedDevices::setOutput(std::string const& key, OpenStep standing) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[1][key] = std::move(standing);
}

void ScriptedDevices::queueInput(std::string const& key, OpenStep step) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[0][key].push_back(std::move(step));
}

void ScriptedDevices::queueOutput(std::string const& key, OpenStep step) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[1][key].push_back(std::move(step));
}

void ScriptedDevices::setDevices(std::vector<DeviceInfo> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void ScriptedDevices::setInputAccess(AccessState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_ = state;
}

void ScriptedDevices::setHolder(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  holder_ = std::move(name);
}

void ScriptedDevices::holdList(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
  gate_.notify_all();
}

int ScriptedDevices::listCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listCalls_;
}

// Counts from construction, not from this call: to wait for one more list(), pass listCalls() + 1.
// A list() held at the gate is already counted.
bool ScriptedDevices::awaitListCalls(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return listed_.wait_for(lock, hangGuard, [&] { return listCalls_ >= n; });
}

std::vector<OpenCall> ScriptedDevices::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

// Searches from the newest stream back, so after a reopen the latest one is found. Destroyed
// streams are included; null means that no open of this key and direction succeeded.
std::shared_ptr<StreamControl> ScriptedDevices::lastStream(std::string const& key,
                                                           bool output) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    bool const isOutput = (*it)->kind == StreamControl::Kind::output;
    if ((*it)->key == key && isOutput == output) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<StreamControl>> ScriptedDevices::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
}

int ScriptedDevices::liveStreams() const {
  // Works on a copy because destroyed() waits for a running callback. Waiting with the port's lock
  // held would deadlock if that callback called the port. A killed stream counts as live until it
  // is destroyed.
  std::vector<std::shared_ptr<StreamControl>> all = streams();
  int n = 0;
  for (auto const& s : all) n += s->destroyed() ? 0 : 1;
  return n;
}

int ScriptedDevices::accessRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accessRequests_;
}

std::vector<DeviceInfo> ScriptedDevices::list() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++listCalls_;
  listed_.notify_all();
  // The wait gives up the mutex, so the test can go on scripting while list() is held. Devices are
  // copied after the gate opens, so a list set in the meantime is the one returned.
  gate_.wait(lock, [&] { return !hold_; });
  return devices_;
}

void ScriptedDevices::setChangeListener(std::function<void()> listener) {
  // The port's mutex is not taken: set may wait for a running listener, and that listener may be
  // calling list() on this port.
  listener_.set(std::move(listener));
}

OpenResult ScriptedDevices::open(std::string const& key, bool output, bool exclusive, int frames,
                                 InputSink* sink, OutputSource* source) {
  OpenStep step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the outcome is known, so opens() also shows failed attempts, while streams_
    // receives only successful ones.
    opens_.push_back(OpenCall{key, output, exclusive, frames});
    int const dir = output ? 1 : 0;
    auto q = queued_[dir].find(key);
    // A queued step is used up by one open, a standing step is copied and stays. With two steps
    // queued, the first two opens take those and the third gets the standing one.
    if (q != queued_[dir].end() && !q->second.empty()) {
      step = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing_[dir].find(key); s != standing_[dir].end()) {
      step = s->second;
    } else {
      step.code = OpenCode::notThere;
      step.message = "The device is not there.";
    }
  }
  OpenResult result;
  if (step.code != OpenCode::opened) {
    result.code = step.code;
    result.message = std::move(step.message);
    return result;
  }
  StreamFormat f = step.format;
  // Exclusive mode needs both sides: a format scripted as exclusive is reported as shared when the
  // caller did not ask for it.
  f.exclusive = f.exclusive && exclusive;
  auto control = std::make_shared<StreamControl>(
      output ? StreamControl::Kind::output : StreamControl::Kind::input, key, exclusive, frames,
      std::move(f));
  // Attached before the control enters streams_, so a test thread that finds it through lastStream
  // can deliver at once without the block being lost.
  control->attach(sink, source);
  result.stream = std::make_unique<ScriptedStream>(control);
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back(std::move(control));
  return result;
}

OpenResult ScriptedDevices::openInput(std::string const& key, bool exclusive, int frames,
                                      InputSink& sink) {
  return open(key, false, exclusive, frames, &sink, nullptr);
}

OpenResult ScriptedDevices::openOutput(std::string const& key, bool exclusive, int frames,
                                       OutputSource& source) {
  return open(key, true, exclusive, frames, nullptr, &source);
}

AccessState ScriptedDevices::inputAccess() {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_;
}

std::string ScriptedDevices::accessHolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holder_;
}

void ScriptedDevices::requestInputAccess() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only counts the request. The access state stays as scripted until the test changes it, which
  // lets a test play the user's answer later.
  ++accessRequests_;
}

// ---- ScriptedCaptures

ScriptedCaptures::ScriptedCaptures() = default;
ScriptedCaptures::~ScriptedCaptures() = default;

void ScriptedCaptures::set(std::string const& key, OpenStep standing) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[key] = std::move(standing);
}

void ScriptedCaptures::queue(std::string const& key, OpenStep step) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[key].push_back(std::move(step));
}

void ScriptedCaptures::setAvailable(bool available, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
  reason_ = std::move(reason);
}

void ScriptedCaptures::setAccess(AccessState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_ = state;
}

void ScriptedCaptures::setApplications(std::vector<AppInfo> apps) {
  std::lock_guard<std::mutex> lock(mutex_);
  apps_ = std::move(apps);
}

std::vector<std::string> ScriptedCaptures::openedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

std::shared_ptr<StreamControl> ScriptedCaptures::lastStream(std::string const& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->key == key) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<StreamControl>> ScriptedCaptures::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
}

int ScriptedCaptures::liveStreams() const {
  std::vector<std::shared_ptr<StreamControl>> all = streams();
  int n = 0;
  for (auto const& s : all) n += s->destroyed() ? 0 : 1;
  return n;
}

int ScriptedCaptures::accessRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accessRequests_;
}

bool ScriptedCaptures::available(std::string* reason) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller's string is left untouched when capture is available or no reason was scripted, so
  // a default text placed there survives.
  if (!available_ && reason != nullptr && !reason_.empty()) *reason = reason_;
  return available_;
}

// The own processes are not filtered out; the result is exactly the list the test set.
std::vector<AppInfo> ScriptedCaptures::applications(OwnProcesses const&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return apps_;
}

void ScriptedCaptures::setChangeListener(std::function<void()> listener) {
  listener_.set(std::move(listener));
}

// Picks steps as the device port does, but from a single map, as captures have one direction. The
// key is recorded even if the open fails.
CaptureResult ScriptedCaptures::open(std::string const& key, bool system, OwnProcesses const& own,
                                     InputSink& sink) {
  OpenStep step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(key);
    auto q = queued_.find(key);
    if (q != queued_.end() && !q->second.empty()) {
      step = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing_.find(key); s != standing_.end()) {
      step = s->second;
    } else {
      step.code = OpenCode::refused;
      step.message = "The capture could not start.";
    }
  }
  CaptureResult result;
  if (step.code != OpenCode::opened) {
    result.code = step.code;
    result.message = std::move(step.message);
    return result;
  }
  StreamFormat f = step.format;
  // Zero channels marks a format as not scripted. It is then replaced whole, so a label or latency
  // set without a channel count is lost.
  if (f.channels == 0) {
    f = deviceFormat(2, 512, 0.0, 48000);
    f.label = system ? "system sound" : "application sound";
  }
  auto control = std::make_shared<StreamControl>(
      system ? StreamControl::Kind::systemCapture : StreamControl::Kind::appCapture, key, false, 0,
      std::move(f));
  // A plain field without a lock, so it is filled in before the control becomes visible to other
  // threads through streams_.
  control->own = own;
  control->attach(&sink, nullptr);
  result.stream = std::make_unique<ScriptedStream>(control);
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back(std::move(control));
  return result;
}

CaptureResult ScriptedCaptures::openSystem(OwnProcesses const& own, InputSink& sink) {
  // This key shares the map with the bundle ids, so an application opened under the id "system"
  // would draw from the same steps.
  return open("system", true, own, sink);
}

CaptureResult ScriptedCaptures::openApplication(std::string const& bundleId,
                                                OwnProcesses const& own, InputSink& sink) {
  return open(bundleId, false, own, sink);
}

AccessState ScriptedCaptures::access() {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_;
}

void ScriptedCaptures::requestAccess() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++accessRequests_;
}

}  // namespace tarnel::audio::test
