#pragma once
// One mix of the desired-state document: a complete mixing desk with its channels, scenes,
// aux buses, views, Program bus, talkbacks and cue listening. Plain values built on the server
// thread by the document parser, read-only afterwards; the engine and the compiler copy them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/document/layout.h"
#include "audio/document/routing.h"
#include "audio/document/strip.h"

namespace tarnel::audio {

struct Scene {
  std::string id;
  double gainDb = 0.0;  // -120 .. 24
  bool muted = false;
  double fadeMs = 0.0;  // 0 .. 60000

  bool operator==(Scene const&) const = default;
};

enum class BusMode : std::int32_t { sends = 0, mixMinus = 1 };

// An aux bus; its id is never "program", "cue" or a "profile:" id.
struct Bus {
  std::string id;
  std::string name;  // the id when the document gives no name
  Layout layout;     // the mix's layout unless the document says otherwise; never "source"
  BusMode mode = BusMode::sends;
  std::vector<std::string> minus;  // channel keys of this mix, document order, no repeats
  double gainDb = 0.0;             // -120 .. 24
  bool muted = false;
  Strip strip;

  bool operator==(Bus const&) const = default;
};

// Which member of a channel's "source" named its feed.
enum class SourceRefKind : std::int32_t { ref = 0, player = 1, profile = 2 };

struct Send {
  std::string bus;  // an aux bus of the same mix
  bool on = false;
  double gainDb = 0.0;  // -120 .. 24
  bool pre = false;

  bool operator==(Send const&) const = default;
};

// The object form of a channel's pan.
struct Surround {
  double x = 0.0;         // -1 .. 1
  double y = 0.0;         // -1 .. 1
  double center = 0.0;    // 0 .. 1
  double lfeDb = -120.0;  // -120 .. 0

  bool operator==(Surround const&) const = default;
};

struct Channel {
  std::string key;                   // unique within the mix
  std::optional<std::string> scene;  // kept even when no scene has this id
  SourceRefKind sourceKind = SourceRefKind::ref;
  std::string source;     // id of a Source, Player or ProfileBus; empty when none
  RoutingMatrix routing;  // values 0 .. 8
  Layout layout;          // stereo by default; "source" allowed
  double gainDb = 0.0;    // -120 .. 24
  bool muted = true;      // only an explicit false unmutes a channel
  double delayMs = 0.0;   // 0 .. 10000
  bool panIsSurround = false;
  double pan = 0.0;  // -1 .. 1; 0 when the pan is a surround object
  Surround surround;
  Strip strip;
  std::vector<Send> sends;  // at most one per bus

  bool operator==(Channel const&) const = default;
};

// "program", "preview", "scene:<x>" or "design:<x>".
struct View {
  std::string id;
  std::vector<std::string> open;  // scene ids of this mix, document order, no repeats

  bool operator==(View const&) const = default;
};

// The Program bus of a mix.
struct ProgramSettings {
  double gainDb = 0.0;  // -120 .. 24
  bool muted = false;
  Strip strip;
  RoutingMatrix routing;  // values -8 .. 8
  double pan = 0.0;       // -1 .. 1
  double delayMs = 0.0;   // 0 .. 10000
  double faderDb = 0.0;   // -120 .. 24

  bool operator==(ProgramSettings const&) const = default;
};

struct Talkback {
  std::string id;
  std::string source;                // meant to be a document source id
  RoutingMatrix routing;             // values 0 .. 8
  double gainDb = 0.0;               // -120 .. 24
  std::vector<std::string> targets;  // aux bus ids of this mix, no repeats, never "program"
  double dimDb = -12.0;              // -120 .. 0

  bool operator==(Talkback const&) const = default;
};

struct Mix {
  std::string id;
  Layout layout;  // stereo by default
  std::vector<Channel> channels;
  std::vector<Scene> scenes;
  std::vector<View> views;  // after parsing, "program" is present and first
  ProgramSettings program;
  std::vector<Bus> buses;
  std::vector<Talkback> talkbacks;
  std::vector<std::string> cueKeys;  // channel keys of this mix, document order, no repeats
  bool cueAfl = false;               // "afl" when true, "pfl" when false

  bool operator==(Mix const&) const = default;
};

}  // namespace tarnel::audio
