#pragma once
// A source of the desired-state document: a device input, the computer's sound, one
// application, a client stream or a test generator. Plain values built on the server thread
// by the document parser, read-only afterwards from any thread.

#include <string>
#include <variant>

namespace tarnel::audio {

// An audio input device.
struct DeviceSourceKind {
  std::string device;  // device key, not validated
  bool exclusive = false;

  bool operator==(DeviceSourceKind const&) const = default;
};

// The computer's own sound, without the controller's own processes.
struct SystemSourceKind {
  bool operator==(SystemSourceKind const&) const = default;
};

// The sound of one application.
struct ApplicationSourceKind {
  std::string appKey;

  bool operator==(ApplicationSourceKind const&) const = default;
};

// Audio a client sends on the stream connection under this stream name.
struct EmbeddedSourceKind {
  std::string stream;

  bool operator==(EmbeddedSourceKind const&) const = default;
};

// A sine at `frequency` or pink noise, at `levelDb`.
struct GeneratorSourceKind {
  bool pink = false;
  double frequency = 1000.0;  // Hz, 1 .. 24000
  double levelDb = -20.0;     // dBFS, -120 .. 0

  bool operator==(GeneratorSourceKind const&) const = default;
};

// Alternatives in this fixed order (the index is the kind's tag).
using SourceKind = std::variant<DeviceSourceKind, SystemSourceKind, ApplicationSourceKind,
                                EmbeddedSourceKind, GeneratorSourceKind>;

struct Source {
  std::string id;
  bool enabled = false;  // only an explicit true enables a source
  SourceKind kind;

  bool operator==(Source const&) const = default;
};

}  // namespace tarnel::audio
