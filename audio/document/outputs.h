#pragma once
// Where audio leaves the engine, as the desired-state document names it: device outputs,
// stream outputs, the monitor and the cue output, with the bus reference they play. Plain
// values built on the server thread by the document parser, read-only afterwards.

#include <optional>
#include <string>
#include <vector>

#include "audio/document/layout.h"
#include "audio/document/routing.h"

namespace tarnel::audio {

// A bus of the document: {mix, view, "program"}, {mix, "program", aux bus id}, a profile bus
// id, or "cue" (the engine's one cue bus; mix and view are then not consulted).
struct BusRef {
  std::string mix;
  std::string view;
  std::string bus;

  bool operator==(BusRef const&) const = default;
};

struct DeviceOutput {
  std::string id;  // also the name of its engine output
  bool enabled = false;
  std::string device;  // device key, not validated
  bool exclusive = false;
  BusRef from;
  RoutingMatrix routing;  // values 0 .. 8
  double delayMs = 0.0;   // 0 .. 10000
  std::optional<Layout> layout;

  bool operator==(DeviceOutput const&) const = default;
};

struct StreamOutput {
  std::string id;
  BusRef from;
  Layout layout;              // stereo unless the document says otherwise
  double videoDelayMs = 0.0;  // 0 .. 10000
  double delayMs = 0.0;       // 0 .. 10000

  bool operator==(StreamOutput const&) const = default;
};

// The operator's listening output; its bus comes from the monitor object's own members.
struct Monitor {
  BusRef from;
  std::string device;
  RoutingMatrix routing;  // values 0 .. 8
  double levelDb = 0.0;   // -120 .. 24
  std::optional<Layout> layout;
  bool exclusive = false;

  bool operator==(Monitor const&) const = default;
};

// The cue output plays the cue bus; it names no bus of its own.
struct CueOutput {
  std::string device;
  RoutingMatrix routing;  // values 0 .. 8
  double levelDb = 0.0;   // -120 .. 24

  bool operator==(CueOutput const&) const = default;
};

}  // namespace tarnel::audio
