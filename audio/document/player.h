#pragma once
// A media player of the desired-state document with its gain automation: one file (a local
// path or a URL), in and out points, loop, rate. Plain values built on the server thread by
// the document parser, read-only afterwards; the compiler and the media worker copy them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::audio {

struct AutomationPoint {
  double atMs = 0.0;  // 0 .. 1e12
  double gain = 1.0;  // linear, 0 .. 8

  bool operator==(AutomationPoint const&) const = default;
};

struct Player {
  // Values of `mode`.
  static constexpr std::int32_t follow = 0;  // follows the controller's picture clock
  static constexpr std::int32_t engine = 1;  // driven by transport requests

  std::string id;
  bool remote = false;  // `file` is a URL
  std::string file;     // the URL or the path, unchanged
  std::int32_t mode = follow;
  double inMs = 0.0;            // 0 .. 1e12
  std::optional<double> outMs;  // at least inMs when present
  bool loop = false;
  double rate = 1.0;                        // 0.0625 .. 16
  std::vector<AutomationPoint> automation;  // ordered by atMs, stable
  bool prepare = false;

  bool operator==(Player const&) const = default;
};

}  // namespace tarnel::audio
