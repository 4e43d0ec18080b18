#include "audio/host/platform/linux_audio_hardware.h"

#include <pipewire/filter.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/platform/proc_table.h"

namespace tarnel::audio::platform {

namespace {

constexpr double kDefaultRate = 48000.0;
constexpr std::uint32_t kDefaultQuantum = 1024;
constexpr std::uint32_t kDefaultMinQuantum = 32;
constexpr std::uint32_t kDefaultMaxQuantum = 2048;
constexpr int kStartupWaitSeconds = 5;
constexpr char const* kNoPipeWire = "PipeWire is not running: no audio devices.";
constexpr char const* kLostPipeWire = "PipeWire went away: no audio devices.";

template <typename T>
Status answer(T const& value, std::uint32_t* size, void* data) {
  if (*size < sizeof(T)) return kStatusBadPropertySize;
  std::memcpy(data, &value, sizeof(T));
  *size = sizeof(T);
  return kStatusOk;
}

Status answerBytes(void const* bytes, std::size_t count, std::uint32_t* size, void* data) {
  if (*size < count) return kStatusBadPropertySize;
  if (count > 0) std::memcpy(data, bytes, count);
  *size = std::uint32_t(count);
  return kStatusOk;
}

std::string propOr(spa_dict const* props, char const* key, std::string fallback = {}) {
  char const* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value && *value ? std::string(value) : fallback;
}

// Words of a PipeWire list value such as "[ FL FR ]" or "FL,FR".
std::vector<std::string> listWords(std::string const& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '"' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::uint32_t toUInt(std::string const& text, std::uint32_t fallback) {
  char* end = nullptr;
  unsigned long const v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || v == 0 || v > 1'000'000'000ul) return fallback;
  return std::uint32_t(v);
}

// The "name" of a default-nodes value ({"name":"alsa_output..."}); empty when there is none.
std::string nameInJson(char const* json) {
  if (json == nullptr) return {};
  char const* key = std::strstr(json, "\"name\"");
  if (key == nullptr) return {};
  char const* p = std::strchr(key + 6, ':');
  if (p == nullptr) return {};
  p = std::strchr(p, '"');
  if (p == nullptr) return {};
  std::string name;
  for (++p; *p && *p != '"'; ++p) {
    if (*p == '\\' && p[1]) ++p;
    name += *p;
  }
  return name;
}

std::uint32_t channelPosition(std::string const& name) {
  for (spa_type_info const* t = spa_type_audio_channel; t->name; ++t) {
    char const* shortName = std::strrchr(t->name, ':');
    if (shortName && name == shortName + 1) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

void defaultPositions(std::uint32_t channels, std::uint32_t* out) {
  static constexpr std::uint32_t kSurround[] = {
      SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
      SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};
  if (channels == 1) {
    out[0] = SPA_AUDIO_CHANNEL_MONO;
    return;
  }
  for (std::uint32_t i = 0; i < channels; ++i) {
    out[i] = i < 8 ? kSurround[i] : SPA_AUDIO_CHANNEL_START_Aux + (i - 8);
  }
}

}  // namespace

struct PipeWireAudioHardware::Impl {
  // --- State shared by the loop thread and the callers (mutex) ---
  struct Port {
    std::uint32_t node = 0;
    bool producing = false;  // port.direction "out"
    std::string channel;     // audio.channel
  };

  // A playback stream of an application (Stream/Output/Audio), from its node's info.
  struct PlaybackNode {
    Impl* impl = nullptr;
    std::uint32_t node = 0;
    bool playback = false;  // its media.class is Stream/Output/Audio
    std::int32_t pid = 0;   // application.process.id of the node, when it says
    std::uint32_t client = 0;
    std::string appId;  // application.id
    bool running = false;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  struct Tap {
    TapDescription description;
  };

  struct Device {
    ObjectId id = 0;  // id + 1: its input stream object, id + 2: its output stream object
    std::uint32_t node = 0;
    std::string uid;
    std::string name;
    bool takesOutput = false;  // a sink: the host writes into it
    bool givesInput = false;   // a source: the host reads from it
    bool alive = true;
    bool ready = false;  // listed: its node info and ports arrived (one round trip after it)
    int readySeq = 0;
    std::vector<std::string> positions;  // audio.position of the node, when it says
    double rate = 0;                     // audio.rate of the node; 0: the graph's
    std::uint32_t bufferSize = 0;        // 'fsiz' written by a caller; 0: the graph's quantum
    std::uint32_t reported[2] = {0, 0};  // channels last announced, per scope (input, output)
    bool aggregate = false;              // a private aggregate of taps (input only)
    std::vector<std::string> tapUids;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Impl* impl = nullptr;
  };

  struct Settings {
    double rate = kDefaultRate;
    std::uint32_t quantum = kDefaultQuantum;
    std::uint32_t forceQuantum = 0;
    std::uint32_t minQuantum = kDefaultMinQuantum;
    std::uint32_t maxQuantum = kDefaultMaxQuantum;
    std::vector<double> allowedRates;
  };

  struct Metadata {
    Impl* impl = nullptr;
    std::uint32_t global = 0;
    bool defaults = false;  // "default", else "settings"
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  // One direction of a started I/O procedure: a pw_stream and what its process callback uses.
  struct Side {
    Impl* impl = nullptr;
    ObjectId device = 0;
    IOProc proc = nullptr;
    void* client = nullptr;
    bool output = false;
    std::uint32_t channels = 0;
    std::uint32_t stride = 0;
    std::uint32_t frames = 0;  // cycle length when the stream does not say
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<bool> active{false};
    std::atomic<bool> busy{false};
    std::atomic<bool> stopping{false};
    double sampleTime = 0;
    alignas(BufferList) std::uint8_t list[bufferListBytes(1)] = {};
    // An aggregate's side: a filter whose input ports the heard streams are linked to (an input
    // port mixes all its links), interleaved into scratch for the procedure.
    pw_filter* filter = nullptr;
    void* filterPorts[2] = {nullptr, nullptr};
    std::uint32_t filterNode = SPA_ID_INVALID;
    std::vector<float> scratch;
    std::uint32_t capacity = 0;  // frames scratch holds
    std::vector<std::string> tapUids;
    std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;  // (out, in) port
  };

  struct Proc {
    IOProcId id = 0;
    ObjectId device = 0;
    IOProc proc = nullptr;
    void* client = nullptr;
    std::vector<std::unique_ptr<Side>> sides;  // non-empty while started
  };

  struct Listener {
    std::uint64_t serial;
    ObjectId object;
    PropertyAddress address;
    PropertyListener proc;
    void* client;
  };

  struct Event {
    ObjectId object;
    std::vector<PropertyAddress> addresses;
  };

  Timebase& timebase;
  LogSink log;

  // PipeWire objects: used on the loop thread, or elsewhere under the loop's lock.
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  int syncSeq = 0;
  int syncRounds = 0;  // completed start-up round trips

  mutable std::mutex mutex;
  std::atomic<bool> online{false};
  bool logged = false;
  std::map<ObjectId, std::unique_ptr<Device>> devices;  // alive and gone
  std::vector<ObjectId> order;                          // alive devices, 'dev#' order
  std::map<std::uint32_t, ObjectId> byNode;             // PipeWire id -> alive device
  std::map<std::uint32_t, Port> ports;                  // PipeWire id -> port
  std::map<std::uint32_t, std::unique_ptr<Metadata>> metadata;
  std::string defaultSink;
  std::string defaultSource;
  std::map<std::uint32_t, std::unique_ptr<PlaybackNode>> playback;  // by PipeWire node id
  std::map<std::uint32_t, std::int32_t> clientPids;                 // PipeWire client -> pid
  std::map<std::int32_t, ObjectId> processIds;                      // pid -> process object
  std::map<ObjectId, std::int32_t> processPids;                     // every process object made
  std::vector<ObjectId> processOrder;                               // present ones, 'prs#' order
  std::map<ObjectId, bool> processRunning;                          // as last announced
  std::map<ObjectId, Tap> taps;
  std::vector<Side*> tapSides;  // started aggregate sides (links changed on the loop thread)
  Settings settings;
  ObjectId nextObject = 100;

  // Listeners and the notification thread.
  std::mutex listenerMutex;
  std::condition_variable listenerChanged;
  std::vector<Listener> listeners;
  std::uint64_t nextListener = 1;
  std::uint64_t inFlight = 0;  // serial of the registration being called, 0: none
  std::deque<Event> events;
  bool quit = false;
  std::thread notifier;

  // I/O procedures.
  std::mutex ioMutex;
  std::map<IOProcId, std::unique_ptr<Proc>> procs;
  IOProcId nextProc = 1;

  Impl(Timebase& tb, LogSink sink) : timebase(tb), log(std::move(sink)) {
    if (!log)
      log = [](std::string const& line) {
        std::fprintf(stderr, "[tarnel-audio] %s\n", line.c_str());
      };
  }

  void say(char const* line) {
    {
      std::lock_guard lock(mutex);
      if (logged) return;
      logged = true;
    }
    log(line);
  }

  void post(ObjectId object, std::vector<PropertyAddress> addresses) {
    {
      std::lock_guard lock(listenerMutex);
      events.push_back({object, std::move(addresses)});
    }
    listenerChanged.notify_all();
  }

  void runNotifier() {
    std::unique_lock lock(listenerMutex);
    for (;;) {
      listenerChanged.wait(lock, [&] { return quit || !events.empty(); });
      if (quit) return;
      Event event = std::move(events.front());
      events.pop_front();
      // Each matching registration is looked up afresh, so one removed meanwhile is skipped.
      std::uint64_t after = 0;
      for (;;) {
        Listener const* next = nullptr;
        std::vector<PropertyAddress> matched;
        for (Listener const& l : listeners) {
          if (l.serial <= after || l.object != event.object) continue;
          for (PropertyAddress const& a : event.addresses) {
            if (a == l.address) matched.push_back(a);
          }
          if (!matched.empty()) {
            next = &l;
            break;
          }
        }
        if (next == nullptr) break;
        Listener const call = *next;
        after = call.serial;
        inFlight = call.serial;
        lock.unlock();
        call.proc(call.object, std::uint32_t(matched.size()), matched.data(), call.client);
        lock.lock();
        inFlight = 0;
        listenerChanged.notify_all();
      }
    }
  }

  // --- State readers (mutex held) ---
  std::uint32_t channelsOf(Device const& d, bool output) const {
    if (output ? !d.takesOutput : !d.givesInput) return 0;
    if (!d.positions.empty()) return std::uint32_t(d.positions.size());
    std::uint32_t count = 0;
    for (auto const& [id, port] : ports) {
      // A sink consumes on its input ports; a source produces on its output ports (which a
      // virtual source marks as monitors, so that flag says nothing here).
      if (port.node == d.node && port.producing != output) ++count;
    }
    return count;
  }

  double rateOf(Device const& d) const { return d.rate > 0 ? d.rate : settings.rate; }

  std::uint32_t quantum() const {
    return settings.forceQuantum ? settings.forceQuantum : settings.quantum;
  }

  std::uint32_t bufferSizeOf(Device const& d) const {
    return d.bufferSize ? d.bufferSize : quantum();
  }

  ObjectId defaultId(std::string const& name) const {
    if (name.empty()) return 0;
    for (ObjectId id : order) {
      if (devices.at(id)->uid == name) return id;
    }
    return 0;
  }

  // The device and scope an object is or belongs to: stream objects are device + 1 (input) and
  // device + 2 (output).
  Device const* deviceOf(ObjectId object, int* streamScope) const {
    *streamScope = 0;
    for (int k = 0; k < 3; ++k) {
      if (object < ObjectId(k)) break;
      auto it = devices.find(object - ObjectId(k));
      if (it != devices.end()) {
        *streamScope = k;
        return it->second.get();
      }
    }
    return nullptr;
  }

  // Re-counts the channels of a listed device and queues the notifications of a change.
  void recount(Device& d) {
    if (!d.ready) return;
    bool changed = false;
    for (int s = 0; s < 2; ++s) {
      std::uint32_t const now = channelsOf(d, s == 1);
      if (now == d.reported[s]) continue;
      bool const wasKnown = d.reported[s] != 0;
      d.reported[s] = now;
      changed = true;
      if (wasKnown) {
        post(d.id, {{kStreamConfiguration, s == 1 ? kScopeOutput : kScopeInput}});
      }
    }
    if (changed) post(kSystemObject, {{kDeviceList}});
  }

  // --- Loop thread: PipeWire events ---
  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE) return;
    if (seq != self->syncSeq) {
      self->deviceReady(seq);
      return;
    }
    if (++self->syncRounds < 2) {
      // Bound nodes answer their info after the first round trip: one more catches them.
      self->syncSeq = pw_core_sync(self->core, PW_ID_CORE, self->syncSeq);
      return;
    }
    pw_thread_loop_signal(self->loop, false);
  }

  // A new device's round trip is done: what its node said is in, so it is listed.
  void deviceReady(int seq) {
    {
      std::lock_guard lock(mutex);
      Device* d = nullptr;
      for (auto const& [node, id] : byNode) {
        if (devices[id]->readySeq == seq && !devices[id]->ready) d = devices[id].get();
      }
      if (d == nullptr) return;
      d->ready = true;
      d->reported[0] = channelsOf(*d, false);
      d->reported[1] = channelsOf(*d, true);
      order.push_back(d->id);
    }
    // Defaults may name the device before it appears.
    post(kSystemObject, {{kDeviceList}, {kDefaultInput}, {kDefaultOutput}});
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, char const*) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->lose();
    pw_thread_loop_signal(self->loop, false);
  }

  // The connection broke: every device goes away.
  void lose() {
    bool const was = online.exchange(false);
    std::vector<ObjectId> gone;
    {
      std::lock_guard lock(mutex);
      for (auto const& [node, id] : byNode) {
        devices[id]->alive = false;
        gone.push_back(id);
      }
      order.clear();
      byNode.clear();
      defaultSink.clear();
      defaultSource.clear();
    }
    for (ObjectId id : gone) post(id, {{kDeviceIsAlive}});
    if (!gone.empty()) post(kSystemObject, {{kDeviceList}, {kDefaultInput}, {kDefaultOutput}});
    if (was) say(kLostPipeWire);
  }

  static void onNodeInfo(void* data, pw_node_info const* info) {
    auto* d = static_cast<Device*>(data);
    Impl* self = d->impl;
    if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
    std::string const description = propOr(info->props, PW_KEY_NODE_DESCRIPTION);
    std::string const position = propOr(info->props, SPA_KEY_AUDIO_POSITION);
    std::string const rate = propOr(info->props, "audio.rate");
    std::lock_guard lock(self->mutex);
    if (!description.empty()) d->name = description;
    if (!position.empty()) d->positions = listWords(position);
    if (!rate.empty()) d->rate = toUInt(rate, 0);
    self->recount(*d);
  }

  static void onMetadataProperty(void* data, std::uint32_t subject, char const* key, char const*,
                                 char const* value) {
    auto* m = static_cast<Metadata*>(data);
    Impl* self = m->impl;
    if (subject != PW_ID_CORE) return;
    std::vector<PropertyAddress> changed;
    {
      std::lock_guard lock(self->mutex);
      if (m->defaults) {
        bool const all = key == nullptr;
        if (all || std::strcmp(key, "default.audio.sink") == 0) {
          self->defaultSink = nameInJson(value);
          changed.push_back({kDefaultOutput});
        }
        if (all || std::strcmp(key, "default.audio.source") == 0) {
          self->defaultSource = nameInJson(value);
          changed.push_back({kDefaultInput});
        }
      } else if (key != nullptr) {
        Settings& s = self->settings;
        std::string const v = value ? value : "";
        if (std::strcmp(key, "clock.rate") == 0) s.rate = toUInt(v, std::uint32_t(kDefaultRate));
        if (std::strcmp(key, "clock.quantum") == 0) s.quantum = toUInt(v, kDefaultQuantum);
        if (std::strcmp(key, "clock.force-quantum") == 0) s.forceQuantum = toUInt(v, 0);
        if (std::strcmp(key, "clock.min-quantum") == 0)
          s.minQuantum = toUInt(v, kDefaultMinQuantum);
        if (std::strcmp(key, "clock.max-quantum") == 0)
          s.maxQuantum = toUInt(v, kDefaultMaxQuantum);
        if (std::strcmp(key, "clock.allowed-rates") == 0) {
          s.allowedRates.clear();
          for (std::string const& w : listWords(v)) {
            if (std::uint32_t r = toUInt(w, 0)) s.allowedRates.push_back(r);
          }
        }
      }
    }
    if (!changed.empty()) self->post(kSystemObject, std::move(changed));
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, char const* type, std::uint32_t,
                       spa_dict const* props) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      // A client's stream may say its class only in its node's info, so every node that is no
      // device is watched until its info tells.
      if (!self->addNode(id, props)) self->addPlayback(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      std::string pid = propOr(props, PW_KEY_SEC_PID);
      if (pid.empty()) pid = propOr(props, PW_KEY_APP_PROCESS_ID);
      std::lock_guard lock(self->mutex);
      self->clientPids[id] = std::int32_t(toUInt(pid, 0));
      self->refreshProcesses();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      Port port;
      port.node = toUInt(propOr(props, PW_KEY_NODE_ID), 0);
      port.producing = propOr(props, PW_KEY_PORT_DIRECTION) == "out";
      port.channel = propOr(props, PW_KEY_AUDIO_CHANNEL);
      {
        std::lock_guard lock(self->mutex);
        self->ports[id] = port;
        auto it = self->byNode.find(port.node);
        if (it != self->byNode.end()) self->recount(*self->devices[it->second]);
      }
      self->relinkAll();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      std::string const name = propOr(props, PW_KEY_METADATA_NAME);
      if (name != "default" && name != "settings") return;
      auto m = std::make_unique<Metadata>();
      m->impl = self;
      m->global = id;
      m->defaults = name == "default";
      m->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (m->proxy == nullptr) return;
      static pw_metadata_events const kEvents = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* d, std::uint32_t subject, char const* key, char const* type,
                        char const* value) {
          onMetadataProperty(d, subject, key, type, value);
          return 0;
        };
        return e;
      }();
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(m->proxy), &m->listener, &kEvents,
                               m.get());
      std::lock_guard lock(self->mutex);
      self->metadata[id] = std::move(m);
    }
  }

  // True when the node is a device (or can never be a playback stream).
  bool addNode(std::uint32_t id, spa_dict const* props) {
    std::string const mediaClass = propOr(props, PW_KEY_MEDIA_CLASS);
    bool const sink = mediaClass == "Audio/Sink";
    bool const source = mediaClass.rfind("Audio/Source", 0) == 0;
    bool const duplex = mediaClass == "Audio/Duplex";
    if (!sink && !source && !duplex) return false;
    std::string const uid = propOr(props, PW_KEY_NODE_NAME);
    if (uid.empty()) return true;
    auto d = std::make_unique<Device>();
    d->node = id;
    d->uid = uid;
    d->name = propOr(props, PW_KEY_NODE_DESCRIPTION, propOr(props, PW_KEY_NODE_NICK, uid));
    d->takesOutput = sink || duplex;
    d->givesInput = source || duplex;
    d->impl = this;
    d->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (d->proxy != nullptr) {
      static pw_node_events const kEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &onNodeInfo;
        return e;
      }();
      pw_node_add_listener(reinterpret_cast<pw_node*>(d->proxy), &d->listener, &kEvents, d.get());
    }
    d->readySeq = pw_core_sync(core, PW_ID_CORE, 0);
    std::lock_guard lock(mutex);
    d->id = nextObject;
    nextObject += 4;
    byNode[id] = d->id;
    devices[d->id] = std::move(d);
    return true;
  }

  // --- Loop thread: application playback streams, grouped into process objects ---
  void addPlayback(std::uint32_t id) {
    auto n = std::make_unique<PlaybackNode>();
    n->impl = this;
    n->node = id;
    n->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (n->proxy == nullptr) return;
    static pw_node_events const kEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &onPlaybackInfo;
      return e;
    }();
    pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->listener, &kEvents, n.get());
    std::lock_guard lock(mutex);
    playback[id] = std::move(n);
  }

  static void onPlaybackInfo(void* data, pw_node_info const* info) {
    auto* n = static_cast<PlaybackNode*>(data);
    Impl* self = n->impl;
    if (info == nullptr) return;
    {
      std::lock_guard lock(self->mutex);
      if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
        n->playback = propOr(info->props, PW_KEY_MEDIA_CLASS) == "Stream/Output/Audio";
        n->pid = std::int32_t(toUInt(propOr(info->props, PW_KEY_APP_PROCESS_ID), 0));
        n->client = toUInt(propOr(info->props, PW_KEY_CLIENT_ID), 0);
        n->appId = propOr(info->props, PW_KEY_APP_ID);
      }
      if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        n->running = info->state == PW_NODE_STATE_RUNNING;
      }
      self->refreshProcesses();
    }
    self->relinkAll();
  }

  // The process of a playback node: the kernel's word for its client's socket, else what the
  // node says (mutex held); 0 when unknown.
  std::int32_t pidOf(PlaybackNode const& n) const {
    auto it = clientPids.find(n.client);
    if (it != clientPids.end() && it->second > 0) return it->second;
    return n.pid;
  }

  // Brings 'prs#' and 'piro' up to date with the playback nodes and queues what changed
  // (mutex held). A process object keeps its id for as long as the layer lives.
  void refreshProcesses() {
    std::map<ObjectId, bool> present;  // process -> running
    std::vector<ObjectId> order2;
    for (auto const& [id, n] : playback) {
      std::int32_t const pid = pidOf(*n);
      if (!n->playback || pid <= 0) continue;
      auto [it, made] = processIds.try_emplace(pid, 0);
      if (made) {
        it->second = nextObject;
        nextObject += 4;
        processPids[it->second] = pid;
      }
      present[it->second] = present[it->second] || n->running;
    }
    for (ObjectId p : processOrder) {
      if (present.count(p)) order2.push_back(p);
    }
    for (auto const& [p, running] : present) {
      if (std::find(order2.begin(), order2.end(), p) == order2.end()) order2.push_back(p);
    }
    if (order2 != processOrder) {
      processOrder = order2;
      post(kSystemObject, {{kProcessObjectList}});
    }
    for (auto const& [p, running] : present) {
      auto [it, made] = processRunning.try_emplace(p, running);
      if (!made && it->second != running) {
        it->second = running;
        post(p, {{kProcessRunningOutput}});
      }
    }
  }

  // The PipeWire nodes a tap hears now (mutex held).
  std::vector<std::uint32_t> heardNodes(TapDescription const& d) const {
    std::vector<std::int32_t> listed;
    for (ObjectId p : d.processes) {
      auto it = processPids.find(p);
      if (it != processPids.end()) listed.push_back(it->second);
    }
    std::vector<std::uint32_t> nodes;
    for (auto const& [id, n] : playback) {
      std::int32_t const pid = pidOf(*n);
      if (!n->playback || pid <= 0) continue;
      bool const inList = std::find(listed.begin(), listed.end(), pid) != listed.end();
      if (inList != d.exclusive) nodes.push_back(id);
    }
    return nodes;
  }

  // Loop thread or under the loop's lock: links every started aggregate's filter to the
  // output ports of the streams its taps hear. New links are made before old ones go, so a
  // changed process list leaves no gap.
  void relinkAll() {
    struct Wanted {
      Side* side;
      std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> links;
    };
    std::vector<Wanted> wanted;
    {
      std::lock_guard lock(mutex);
      for (Side* side : tapSides) {
        Wanted w{side, {}};
        if (side->filterNode == SPA_ID_INVALID) {
          wanted.push_back(std::move(w));
          continue;
        }
        // The filter's own input ports by channel.
        std::uint32_t inPort[2] = {SPA_ID_INVALID, SPA_ID_INVALID};
        for (auto const& [id, port] : ports) {
          if (port.node != side->filterNode || port.producing) continue;
          if (side->channels == 1 || port.channel == "FL") inPort[0] = id;
          if (side->channels == 2 && port.channel == "FR") inPort[1] = id;
        }
        std::vector<std::uint32_t> nodes;
        for (auto const& [id, tap] : taps) {
          if (std::find(side->tapUids.begin(), side->tapUids.end(), tap.description.uuid) ==
              side->tapUids.end()) {
            continue;
          }
          for (std::uint32_t n : heardNodes(tap.description)) {
            if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) nodes.push_back(n);
          }
        }
        for (auto const& [id, port] : ports) {
          if (!port.producing || std::find(nodes.begin(), nodes.end(), port.node) == nodes.end()) {
            continue;
          }
          bool const left = port.channel != "FR";
          bool const right = port.channel == "FR" || port.channel == "MONO";
          int const targets[2] = {left || side->channels == 1 ? 0 : -1,
                                  right && side->channels == 2 ? 1 : -1};
          for (int t : targets) {
            if (t < 0 || inPort[t] == SPA_ID_INVALID) continue;
            w.links.emplace_back(port.node, id, side->filterNode, inPort[t]);
          }
        }
        wanted.push_back(std::move(w));
      }
    }
    for (Wanted& w : wanted) {
      std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> next;
      for (auto const& [outNode, outPort, inNode, inPort] : w.links) {
        auto const key = std::make_pair(outPort, inPort);
        if (next.count(key)) continue;
        auto old = w.side->links.find(key);
        if (old != w.side->links.end()) {
          next[key] = old->second;
          w.side->links.erase(old);
          continue;
        }
        pw_properties* props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(
            core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (link != nullptr) next[key] = link;
      }
      for (auto& [key, link] : w.side->links) pw_proxy_destroy(link);
      w.side->links = std::move(next);
    }
  }

  // A process object's properties (mutex held). Its identity: the application.id its streams
  // give, else the name of its executable from the kernel's process table.
  Status processProperty(ObjectId object, std::int32_t pid, PropertyAddress const& address,
                         std::uint32_t* size, void* data) const {
    switch (address.selector) {
      case kProcessPid:
        return answer(pid, size, data);
      case kProcessRunningOutput: {
        auto it = processRunning.find(object);
        bool const present =
            std::find(processOrder.begin(), processOrder.end(), object) != processOrder.end();
        return answer(std::uint32_t(present && it != processRunning.end() && it->second), size,
                      data);
      }
      case kProcessBundleId: {
        std::string id;
        for (auto const& [node, n] : playback) {
          if (pidOf(*n) == pid && !n->appId.empty()) id = n->appId;
        }
        if (id.empty()) {
          char path[4096];
          int const length = linuxKernelProcesses().executablePath(pid, path, sizeof path);
          if (length > 0) {
            std::string const full(path, std::size_t(std::min<int>(length, sizeof path)));
            id = full.substr(full.find_last_of('/') + 1);
          }
        }
        if (id.empty()) return kStatusUnknownProperty;
        return answerBytes(id.data(), id.size(), size, data);
      }
      default:
        return kStatusUnknownProperty;
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    std::unique_ptr<Metadata> m;
    ObjectId gone = 0;
    bool relink = false;
    {
      std::lock_guard lock(self->mutex);
      self->clientPids.erase(id);
      if (auto p = self->ports.find(id); p != self->ports.end()) {
        std::uint32_t const node = p->second.node;
        self->ports.erase(p);
        auto it = self->byNode.find(node);
        if (it != self->byNode.end()) self->recount(*self->devices[it->second]);
        relink = true;
      } else if (auto it = self->playback.find(id); it != self->playback.end()) {
        PlaybackNode& n = *it->second;
        if (n.proxy) {
          spa_hook_remove(&n.listener);
          pw_proxy_destroy(n.proxy);
        }
        self->playback.erase(it);
        self->refreshProcesses();
        relink = true;
      }
      if (auto it = self->metadata.find(id); it != self->metadata.end()) {
        m = std::move(it->second);
        self->metadata.erase(it);
      }
      if (auto it = self->byNode.find(id); it != self->byNode.end()) {
        gone = it->second;
        Device& d = *self->devices[gone];
        d.alive = false;
        if (d.proxy) {
          spa_hook_remove(&d.listener);
          pw_proxy_destroy(d.proxy);
          d.proxy = nullptr;
        }
        auto const listed = std::find(self->order.begin(), self->order.end(), gone);
        if (listed != self->order.end()) self->order.erase(listed);
        self->byNode.erase(it);
      }
    }
    if (relink) self->relinkAll();
    if (m) {
      spa_hook_remove(&m->listener);
      pw_proxy_destroy(m->proxy);
    }
    if (gone != 0) {
      self->post(gone, {{kDeviceIsAlive}});
      self->post(kSystemObject, {{kDeviceList}, {kDefaultInput}, {kDefaultOutput}});
    }
  }

  // --- Data thread: one cycle of one direction. Neither allocates, locks nor logs. ---
  static void onProcess(void* data) {
    auto* side = static_cast<Side*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(side->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || side->stride == 0) {
      pw_stream_queue_buffer(side->stream, b);
      return;
    }
    pw_time time{};
    std::uint64_t host = 0;
    if (pw_stream_get_time_n(side->stream, &time, sizeof time) == 0 && time.now > 0) {
      Timebase& tb = side->impl->timebase;
      host = std::uint64_t(time.now) * tb.denominator() / tb.numerator();
    } else {
      host = side->impl->timebase.now();
    }
    auto* list = reinterpret_cast<BufferList*>(side->list);
    list->count = 1;
    std::uint32_t frames = 0;
    if (side->output) {
      std::uint32_t const room = d.maxsize / side->stride;
      frames = b->requested ? std::uint32_t(std::min<std::uint64_t>(b->requested, room))
                            : std::min(side->frames, room);
      list->buffers[0] = {side->channels, frames * side->stride, d.data};
    } else {
      std::uint32_t const offset = std::min(d.chunk->offset, d.maxsize);
      std::uint32_t const bytes = std::min(d.chunk->size, d.maxsize - offset);
      frames = bytes / side->stride;
      list->buffers[0] = {side->channels, frames * side->stride,
                          static_cast<std::uint8_t*>(d.data) + offset};
    }
    TimeStamp const stamp{side->sampleTime, host, kTimeSampleValid | kTimeHostValid};
    bool ran = false;
    if (frames > 0) {
      side->busy.store(true, std::memory_order_seq_cst);
      if (side->active.load(std::memory_order_seq_cst)) {
        if (side->output) {
          side->proc(side->device, &stamp, nullptr, nullptr, list, &stamp, side->client);
        } else {
          side->proc(side->device, &stamp, list, &stamp, nullptr, nullptr, side->client);
        }
        ran = true;
      }
      side->busy.store(false, std::memory_order_release);
    }
    if (side->output) {
      if (!ran) std::memset(d.data, 0, std::size_t(frames) * side->stride);
      d.chunk->offset = 0;
      d.chunk->stride = std::int32_t(side->stride);
      d.chunk->size = frames * side->stride;
    }
    side->sampleTime += frames;
    pw_stream_queue_buffer(side->stream, b);
  }

  // --- Data thread: one cycle of an aggregate's filter. Neither allocates, locks nor logs. ---
  static void onFilterProcess(void* data, spa_io_position* position) {
    auto* side = static_cast<Side*>(data);
    std::uint32_t const frames = position ? std::uint32_t(position->clock.duration) : 0;
    if (frames == 0 || frames > side->capacity) return;
    std::uint32_t const channels = side->channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto const* in =
          static_cast<float const*>(pw_filter_get_dsp_buffer(side->filterPorts[c], frames));
      float* out = side->scratch.data() + c;
      for (std::uint32_t j = 0; j < frames; ++j) out[std::size_t(j) * channels] = in ? in[j] : 0.0f;
    }
    Timebase& tb = side->impl->timebase;
    std::uint64_t const host = position->clock.nsec > 0 ? std::uint64_t(position->clock.nsec) *
                                                              tb.denominator() / tb.numerator()
                                                        : tb.now();
    auto* list = reinterpret_cast<BufferList*>(side->list);
    list->count = 1;
    list->buffers[0] = {channels, frames * side->stride, side->scratch.data()};
    TimeStamp const stamp{side->sampleTime, host, kTimeSampleValid | kTimeHostValid};
    side->busy.store(true, std::memory_order_seq_cst);
    if (side->active.load(std::memory_order_seq_cst)) {
      side->proc(side->device, &stamp, list, &stamp, nullptr, nullptr, side->client);
    }
    side->busy.store(false, std::memory_order_release);
    side->sampleTime += frames;
  }

  // Loop thread: once the filter has its node, it is linked to what its taps hear.
  static void onFilterState(void* data, pw_filter_state, pw_filter_state state, char const*) {
    auto* side = static_cast<Side*>(data);
    if (side->stopping.load(std::memory_order_acquire)) return;
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
      side->impl->post(side->device, {{kStreamConfiguration, kScopeInput}});
      return;
    }
    std::uint32_t const node = pw_filter_get_node_id(side->filter);
    if (node == SPA_ID_INVALID) return;
    {
      std::lock_guard lock(side->impl->mutex);
      side->filterNode = node;
    }
    side->impl->relinkAll();
  }

  // Control thread, ioMutex held: an aggregate's filter with one input port per channel.
  std::unique_ptr<Side> makeTapSide(Proc const& proc, std::vector<std::string> const& tapUids,
                                    std::uint32_t channels, double rate, std::uint32_t frames,
                                    std::uint32_t capacity) {
    auto side = std::make_unique<Side>();
    side->impl = this;
    side->device = proc.device;
    side->proc = proc.proc;
    side->client = proc.client;
    side->channels = channels;
    side->stride = channels * sizeof(float);
    side->frames = frames;
    side->capacity = capacity;
    side->scratch.assign(std::size_t(capacity) * channels, 0.0f);
    side->tapUids = tapUids;
    char latency[64];
    std::snprintf(latency, sizeof latency, "%u/%u", frames, unsigned(rate));
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "DSP",
        PW_KEY_NODE_NAME, "tarnel-audio-tap", PW_KEY_APP_NAME, "tarnel-audio",
        PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_LATENCY, latency, nullptr);
    static pw_filter_events const kEvents = [] {
      pw_filter_events e{};
      e.version = PW_VERSION_FILTER_EVENTS;
      e.state_changed = &onFilterState;
      e.process = &onFilterProcess;
      return e;
    }();
    static char const* const kStereo[2] = {"FL", "FR"};
    pw_thread_loop_lock(loop);
    side->filter = pw_filter_new(core, "tarnel-audio-tap", props);
    int res = -1;
    if (side->filter != nullptr) {
      pw_filter_add_listener(side->filter, &side->listener, &kEvents, side.get());
      for (std::uint32_t c = 0; c < channels; ++c) {
        char const* channel = channels == 1 ? "MONO" : kStereo[c];
        std::string const name = std::string("input_") + channel;
        side->filterPorts[c] = pw_filter_add_port(
            side->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                              name.c_str(), PW_KEY_AUDIO_CHANNEL, channel, nullptr),
            nullptr, 0);
      }
      side->active.store(true, std::memory_order_seq_cst);
      {
        std::lock_guard lock(mutex);
        tapSides.push_back(side.get());
      }
      res = pw_filter_connect(side->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    }
    pw_thread_loop_unlock(loop);
    if (res < 0) {
      destroySide(*side);
      return nullptr;
    }
    return side;
  }

  // Loop thread: a stream that fails or loses its node kills what the host holds on it.
  static void onStreamState(void* data, pw_stream_state, pw_stream_state state, char const*) {
    auto* side = static_cast<Side*>(data);
    if (side->stopping.load(std::memory_order_acquire)) return;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      side->impl->post(side->device,
                       {{kStreamConfiguration, side->output ? kScopeOutput : kScopeInput}});
    }
  }

  // Control thread, ioMutex held: one direction's stream, connected to the device's node.
  std::unique_ptr<Side> makeSide(Proc const& proc, std::string const& target, bool output,
                                 std::uint32_t channels, std::vector<std::string> const& positions,
                                 double rate, std::uint32_t frames) {
    auto side = std::make_unique<Side>();
    side->impl = this;
    side->device = proc.device;
    side->proc = proc.proc;
    side->client = proc.client;
    side->output = output;
    side->channels = channels;
    side->stride = channels * sizeof(float);
    side->frames = frames;

    char latency[64];
    std::snprintf(latency, sizeof latency, "%u/%u", frames, unsigned(rate));
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, output ? "Playback" : "Capture",
        PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, "tarnel-audio", PW_KEY_APP_NAME,
        "tarnel-audio", PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
        PW_KEY_NODE_LATENCY, latency, nullptr);
    static pw_stream_events const kEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &onStreamState;
      e.process = &onProcess;
      return e;
    }();

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = std::uint32_t(rate);
    info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    if (positions.size() == channels) {
      for (std::uint32_t i = 0; i < info.channels; ++i)
        info.position[i] = channelPosition(positions[i]);
    } else {
      defaultPositions(info.channels, info.position);
    }
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    spa_pod const* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    pw_thread_loop_lock(loop);
    side->stream = pw_stream_new(core, "tarnel-audio", props);
    int res = -1;
    if (side->stream != nullptr) {
      pw_stream_add_listener(side->stream, &side->listener, &kEvents, side.get());
      side->active.store(true, std::memory_order_seq_cst);
      res = pw_stream_connect(
          side->stream, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                          PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT),
          params, 1);
    }
    pw_thread_loop_unlock(loop);
    if (res < 0) {
      destroySide(*side);
      return nullptr;
    }
    return side;
  }

  // Control thread: after this the side's procedure is not running and never runs again.
  void destroySide(Side& side) {
    side.stopping.store(true, std::memory_order_release);
    side.active.store(false, std::memory_order_seq_cst);
    while (side.busy.load(std::memory_order_seq_cst)) std::this_thread::yield();
    if (side.filter != nullptr) {
      pw_thread_loop_lock(loop);
      {
        std::lock_guard lock(mutex);
        tapSides.erase(std::remove(tapSides.begin(), tapSides.end(), &side), tapSides.end());
      }
      for (auto& [key, link] : side.links) pw_proxy_destroy(link);
      side.links.clear();
      spa_hook_remove(&side.listener);
      pw_filter_destroy(side.filter);
      pw_thread_loop_unlock(loop);
      side.filter = nullptr;
      return;
    }
    if (side.stream == nullptr) return;
    pw_thread_loop_lock(loop);
    spa_hook_remove(&side.listener);
    pw_stream_destroy(side.stream);
    pw_thread_loop_unlock(loop);
    side.stream = nullptr;
  }

  void stopProc(Proc& proc) {
    for (auto& side : proc.sides) destroySide(*side);
    proc.sides.clear();
  }

  // ioMutex held: the procedure id names, if it was made on device; null otherwise.
  Proc* procOf(ObjectId device, IOProcId id) {
    auto it = procs.find(id);
    if (it == procs.end() || it->second->device != device) return nullptr;
    return it->second.get();
  }
};

PipeWireAudioHardware::PipeWireAudioHardware(Timebase& timebase, LogSink log)
    : impl_(std::make_unique<Impl>(timebase, std::move(log))) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  Impl& m = *impl_;
  m.notifier = std::thread([&m] { m.runNotifier(); });

  m.loop = pw_thread_loop_new("tarnel-pipewire", nullptr);
  if (m.loop != nullptr) {
    m.context = pw_context_new(pw_thread_loop_get_loop(m.loop), nullptr, 0);
  }
  if (m.context == nullptr || pw_thread_loop_start(m.loop) != 0) {
    m.say(kNoPipeWire);
    return;
  }
  pw_thread_loop_lock(m.loop);
  m.core = pw_context_connect(m.context, nullptr, 0);
  if (m.core == nullptr) {
    pw_thread_loop_unlock(m.loop);
    m.say(kNoPipeWire);
    return;
  }
  m.online.store(true);
  static pw_core_events const coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Impl::onCoreDone;
    e.error = &Impl::onCoreError;
    return e;
  }();
  static pw_registry_events const registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Impl::onGlobal;
    e.global_remove = &Impl::onGlobalRemove;
    return e;
  }();
  pw_core_add_listener(m.core, &m.coreListener, &coreEvents, &m);
  m.registry = pw_core_get_registry(m.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(m.registry, &m.registryListener, &registryEvents, &m);
  m.syncSeq = pw_core_sync(m.core, PW_ID_CORE, 0);
  // The first device list is in place before the port reads it (bounded: a stuck daemon only
  // delays the listing, which then arrives as notifications).
  while (m.syncRounds < 2 && m.online.load()) {
    if (pw_thread_loop_timed_wait(m.loop, kStartupWaitSeconds) != 0) break;
  }
  pw_thread_loop_unlock(m.loop);
}

PipeWireAudioHardware::~PipeWireAudioHardware() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.listenerMutex);
    m.quit = true;
  }
  m.listenerChanged.notify_all();
  if (m.notifier.joinable()) m.notifier.join();
  {
    std::lock_guard lock(m.ioMutex);
    for (auto& [id, proc] : m.procs) m.stopProc(*proc);
    m.procs.clear();
  }
  if (m.loop != nullptr) {
    pw_thread_loop_lock(m.loop);
    for (auto& [id, d] : m.devices) {
      if (d->proxy) {
        spa_hook_remove(&d->listener);
        pw_proxy_destroy(d->proxy);
        d->proxy = nullptr;
      }
    }
    for (auto& [id, n] : m.playback) {
      if (n->proxy) {
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
      }
    }
    m.playback.clear();
    for (auto& [id, md] : m.metadata) {
      spa_hook_remove(&md->listener);
      pw_proxy_destroy(md->proxy);
    }
    m.metadata.clear();
    if (m.registry) {
      spa_hook_remove(&m.registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m.registry));
    }
    if (m.core) {
      spa_hook_remove(&m.coreListener);
      pw_core_disconnect(m.core);
    }
    pw_thread_loop_unlock(m.loop);
    pw_thread_loop_stop(m.loop);
    if (m.context) pw_context_destroy(m.context);
    pw_thread_loop_destroy(m.loop);
  }
}

bool PipeWireAudioHardware::connected() const {
  return impl_->online.load();
}

Status PipeWireAudioHardware::propertySize(ObjectId object, PropertyAddress const& address,
                                           std::uint32_t* size) {
  // Answers are small: read into a buffer of the largest and report its length.
  std::vector<std::uint8_t> scratch(64 * 1024);
  std::uint32_t got = std::uint32_t(scratch.size());
  Status const status = getProperty(object, address, &got, scratch.data());
  if (status == kStatusOk) *size = got;
  return status;
}

Status PipeWireAudioHardware::getProperty(ObjectId object, PropertyAddress const& address,
                                          std::uint32_t* size, void* data) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (object == kSystemObject) {
    switch (address.selector) {
      case kDeviceList:
        return answerBytes(m.order.data(), m.order.size() * sizeof(ObjectId), size, data);
      case kProcessObjectList:
        return answerBytes(m.processOrder.data(), m.processOrder.size() * sizeof(ObjectId), size,
                           data);
      case kDefaultInput:
        return answer(m.defaultId(m.defaultSource), size, data);
      case kDefaultOutput:
        return answer(m.defaultId(m.defaultSink), size, data);
      default:
        return kStatusUnknownProperty;
    }
  }
  if (auto p = m.processPids.find(object); p != m.processPids.end()) {
    return m.processProperty(object, p->second, address, size, data);
  }
  if (auto t = m.taps.find(object); t != m.taps.end()) {
    if (address.selector != kTapFormat) return kStatusUnknownProperty;
    StreamDescription f;
    std::uint32_t const channels = t->second.description.mono ? 1 : 2;
    f.sampleRate = m.settings.rate;
    f.formatId = kFormatLinearPcm;
    f.formatFlags = kFormatFlagFloat;
    f.bytesPerPacket = f.bytesPerFrame = channels * 4;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 32;
    return answer(f, size, data);
  }
  int streamScope = 0;
  Impl::Device const* d = m.deviceOf(object, &streamScope);
  if (d == nullptr) return kStatusBadObject;
  if (address.selector == kDeviceIsAlive && streamScope == 0) {
    return answer(std::uint32_t(d->alive ? 1 : 0), size, data);
  }
  if (!d->alive) return kStatusBadObject;
  double const rate = m.rateOf(*d);
  if (streamScope != 0) {
    std::uint32_t const channels = m.channelsOf(*d, streamScope == 2);
    if (channels == 0) return kStatusBadObject;
    switch (address.selector) {
      case kVirtualFormat: {
        StreamDescription f;
        f.sampleRate = rate;
        f.formatId = kFormatLinearPcm;
        f.formatFlags = kFormatFlagFloat;
        f.bytesPerPacket = f.bytesPerFrame = channels * 4;
        f.framesPerPacket = 1;
        f.channelsPerFrame = channels;
        f.bitsPerChannel = 32;
        return answer(f, size, data);
      }
      case kLatency:
        // The stream's buffer: one cycle of the graph.
        return answer(m.bufferSizeOf(*d), size, data);
      default:
        return kStatusUnknownProperty;
    }
  }
  bool const output = address.scope == kScopeOutput;
  switch (address.selector) {
    case kDeviceUid:
      return answerBytes(d->uid.data(), d->uid.size(), size, data);
    case kObjectName:
      return answerBytes(d->name.data(), d->name.size(), size, data);
    case kStreamConfiguration: {
      std::uint32_t const channels = address.scope == kScopeGlobal ? 0 : m.channelsOf(*d, output);
      std::uint8_t bytes[bufferListBytes(1)] = {};
      auto* list = reinterpret_cast<BufferList*>(bytes);
      list->count = channels ? 1 : 0;
      list->buffers[0].channels = channels;
      return answerBytes(bytes, sizeof bytes, size, data);
    }
    case kNominalRate:
      return answer(rate, size, data);
    case kAvailableRates: {
      std::vector<ValueRange> ranges{{rate, rate}};
      for (double r : m.settings.allowedRates) {
        if (r != rate) ranges.push_back({r, r});
      }
      return answerBytes(ranges.data(), ranges.size() * sizeof(ValueRange), size, data);
    }
    case kStreams: {
      if (address.scope == kScopeGlobal || m.channelsOf(*d, output) == 0) {
        *size = 0;
        return kStatusOk;
      }
      return answer(ObjectId(d->id + (output ? 2 : 1)), size, data);
    }
    case kBufferSizeRange:
      return answer(ValueRange{double(m.settings.minQuantum), double(m.settings.maxQuantum)}, size,
                    data);
    case kBufferSize:
      return answer(m.bufferSizeOf(*d), size, data);
    case kLatency:
    case kSafetyOffset:
      // The nodes of a null or virtual device add nothing beyond the stream's own cycle.
      return answer(std::uint32_t(0), size, data);
    default:
      return kStatusUnknownProperty;
  }
}

Status PipeWireAudioHardware::setProperty(ObjectId object, PropertyAddress const& address,
                                          std::uint32_t size, void const* data) {
  Impl& m = *impl_;
  if (object == kSystemObject) {
    // Notifications always come from the layer's own thread; there is no run loop to choose.
    return address.selector == kRunLoop ? kStatusOk : kStatusUnsupported;
  }
  if (address.selector == kTapDescription) {
    if (size != sizeof(TapDescription const*)) return kStatusBadPropertySize;
    TapDescription const* given = nullptr;
    std::memcpy(&given, data, sizeof given);
    if (given == nullptr) return kStatusIllegalOperation;
    TapDescription copy = *given;
    {
      std::lock_guard lock(m.mutex);
      auto t = m.taps.find(object);
      if (t == m.taps.end()) return kStatusBadObject;
      if (copy.uuid.empty()) copy.uuid = t->second.description.uuid;
      t->second.description = std::move(copy);
    }
    if (m.online.load()) {
      pw_thread_loop_lock(m.loop);
      m.relinkAll();
      pw_thread_loop_unlock(m.loop);
    }
    return kStatusOk;
  }
  std::lock_guard lock(m.mutex);
  int streamScope = 0;
  Impl::Device const* found = m.deviceOf(object, &streamScope);
  if (found == nullptr || !found->alive) return kStatusBadObject;
  if (streamScope != 0 || address.selector != kBufferSize) return kStatusUnsupported;
  if (size < sizeof(std::uint32_t)) return kStatusBadPropertySize;
  std::uint32_t frames = 0;
  std::memcpy(&frames, data, sizeof frames);
  // The next stream asks the graph for this quantum.
  auto& d = *m.devices.at(object);
  d.bufferSize = std::clamp(frames, m.settings.minQuantum, m.settings.maxQuantum);
  return kStatusOk;
}

Status PipeWireAudioHardware::addListener(ObjectId object, PropertyAddress const& address,
                                          PropertyListener listener, void* client) {
  Impl& m = *impl_;
  if (object != kSystemObject) {
    std::lock_guard lock(m.mutex);
    int streamScope = 0;
    if (m.deviceOf(object, &streamScope) == nullptr) return kStatusBadObject;
  }
  std::lock_guard lock(m.listenerMutex);
  m.listeners.push_back({m.nextListener++, object, address, listener, client});
  return kStatusOk;
}

Status PipeWireAudioHardware::removeListener(ObjectId object, PropertyAddress const& address,
                                             PropertyListener listener, void* client) {
  Impl& m = *impl_;
  std::unique_lock lock(m.listenerMutex);
  auto it = std::find_if(m.listeners.begin(), m.listeners.end(), [&](Impl::Listener const& l) {
    return l.object == object && l.address == address && l.proc == listener && l.client == client;
  });
  if (it == m.listeners.end()) return kStatusUnknownProperty;
  std::uint64_t const serial = it->serial;
  m.listeners.erase(it);
  // A listener removing itself (or another) from the notification thread must not wait.
  if (std::this_thread::get_id() != m.notifier.get_id()) {
    m.listenerChanged.wait(lock, [&] { return m.inFlight != serial; });
  }
  return kStatusOk;
}

Status PipeWireAudioHardware::createIOProc(ObjectId device, IOProc proc, void* client,
                                           IOProcId* id) {
  Impl& m = *impl_;
  if (proc == nullptr || id == nullptr) return kStatusIllegalOperation;
  {
    std::lock_guard lock(m.mutex);
    auto it = m.devices.find(device);
    if (it == m.devices.end() || !it->second->alive) return kStatusBadObject;
  }
  auto p = std::make_unique<Impl::Proc>();
  p->device = device;
  p->proc = proc;
  p->client = client;
  std::lock_guard lock(m.ioMutex);
  p->id = m.nextProc++;
  *id = p->id;
  m.procs[p->id] = std::move(p);
  return kStatusOk;
}

Status PipeWireAudioHardware::destroyIOProc(ObjectId device, IOProcId id) {
  Impl& m = *impl_;
  std::lock_guard lock(m.ioMutex);
  Impl::Proc* proc = m.procOf(device, id);
  if (proc == nullptr) return kStatusBadObject;
  m.stopProc(*proc);
  m.procs.erase(id);
  return kStatusOk;
}

Status PipeWireAudioHardware::startDevice(ObjectId device, IOProcId id) {
  Impl& m = *impl_;
  std::lock_guard io(m.ioMutex);
  Impl::Proc* found = m.procOf(device, id);
  if (found == nullptr) return kStatusBadObject;
  Impl::Proc& proc = *found;
  if (!proc.sides.empty()) return kStatusOk;
  std::string target;
  std::uint32_t channels[2] = {0, 0};
  std::vector<std::string> positions;
  double rate = 0;
  std::uint32_t frames = 0;
  std::vector<std::string> tapUids;
  bool aggregate = false;
  std::uint32_t capacity = 0;
  {
    std::lock_guard lock(m.mutex);
    auto d = m.devices.find(device);
    if (d == m.devices.end() || !d->second->alive || !m.online.load()) return kStatusBadDevice;
    aggregate = d->second->aggregate;
    tapUids = d->second->tapUids;
    capacity = std::max<std::uint32_t>(m.settings.maxQuantum, 8192);
    target = d->second->uid;
    channels[0] = m.channelsOf(*d->second, false);
    channels[1] = m.channelsOf(*d->second, true);
    positions = d->second->positions;
    rate = m.rateOf(*d->second);
    frames = m.bufferSizeOf(*d->second);
  }
  if (aggregate) {
    auto side = m.makeTapSide(proc, tapUids, channels[0], rate, frames, capacity);
    if (!side) return kStatusUnspecified;
    proc.sides.push_back(std::move(side));
    return kStatusOk;
  }
  for (int s = 0; s < 2; ++s) {
    if (channels[s] == 0) continue;
    auto side = m.makeSide(proc, target, s == 1, channels[s], positions, rate, frames);
    if (!side) {
      m.stopProc(proc);
      return kStatusUnspecified;
    }
    proc.sides.push_back(std::move(side));
  }
  return proc.sides.empty() ? kStatusBadDevice : kStatusOk;
}

Status PipeWireAudioHardware::stopDevice(ObjectId device, IOProcId id) {
  Impl& m = *impl_;
  std::lock_guard lock(m.ioMutex);
  Impl::Proc* proc = m.procOf(device, id);
  if (proc == nullptr) return kStatusBadObject;
  m.stopProc(*proc);
  return kStatusOk;
}

Status PipeWireAudioHardware::createProcessTap(TapDescription const& description, ObjectId* tap) {
  Impl& m = *impl_;
  if (tap == nullptr) return kStatusIllegalOperation;
  if (!m.online.load()) return kStatusUnsupported;
  {
    std::lock_guard lock(m.mutex);
    Impl::Tap t{description};
    if (t.description.uuid.empty()) t.description.uuid = newUuid();
    *tap = m.nextObject;
    m.nextObject += 4;
    m.taps[*tap] = std::move(t);
  }
  pw_thread_loop_lock(m.loop);
  m.relinkAll();
  pw_thread_loop_unlock(m.loop);
  return kStatusOk;
}

Status PipeWireAudioHardware::destroyProcessTap(ObjectId tap) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (m.taps.erase(tap) == 0) return kStatusBadObject;
  }
  if (m.online.load()) {
    pw_thread_loop_lock(m.loop);
    m.relinkAll();
    pw_thread_loop_unlock(m.loop);
  }
  return kStatusOk;
}

Status PipeWireAudioHardware::createAggregateDevice(AggregateDescription const& description,
                                                    ObjectId* device) {
  Impl& m = *impl_;
  if (device == nullptr) return kStatusIllegalOperation;
  if (!m.online.load()) return kStatusUnsupported;
  auto d = std::make_unique<Impl::Device>();
  d->uid = description.uid;
  d->name = description.name;
  d->givesInput = true;
  d->aggregate = true;
  d->ready = true;
  d->tapUids = description.tapUids;
  d->node = SPA_ID_INVALID;
  d->impl = &m;
  std::lock_guard lock(m.mutex);
  bool mono = false;
  for (auto const& [id, t] : m.taps) {
    if (!description.tapUids.empty() && t.description.uuid == description.tapUids.front()) {
      mono = t.description.mono;
    }
  }
  d->positions = mono ? std::vector<std::string>{"MONO"} : std::vector<std::string>{"FL", "FR"};
  d->reported[0] = std::uint32_t(d->positions.size());
  d->id = m.nextObject;
  m.nextObject += 4;
  *device = d->id;
  // Private: never in 'dev#'.
  m.devices[d->id] = std::move(d);
  return kStatusOk;
}

Status PipeWireAudioHardware::destroyAggregateDevice(ObjectId device) {
  Impl& m = *impl_;
  {
    std::lock_guard io(m.ioMutex);
    for (auto& [id, proc] : m.procs) {
      if (proc->device == device) m.stopProc(*proc);
    }
  }
  std::lock_guard lock(m.mutex);
  auto it = m.devices.find(device);
  if (it == m.devices.end() || !it->second->aggregate || !it->second->alive) {
    return kStatusBadDevice;
  }
  it->second->alive = false;
  return kStatusOk;
}

std::unique_ptr<AudioHardware> makeLinuxAudioHardware() {
  return std::make_unique<PipeWireAudioHardware>(linuxTimebase());
}

AudioHardware& linuxAudioHardware() {
  static std::unique_ptr<AudioHardware> const hardware = makeLinuxAudioHardware();
  return *hardware;
}

}  // namespace tarnel::audio::platform
