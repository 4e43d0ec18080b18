// Problems: what the engine tells the controller about a document correction or a run-time
// fault, their JSON form, and the reading conventions the document parser shares (collector,
// paths, ids, choices, matrices, layouts, id lists). All of it runs on the server thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/document/json.h"
#include "audio/document/layout.h"

namespace tarnel::audio {

enum class ProblemCode : std::int32_t {
  no_device = 0,
  no_access = 1,
  busy = 2,
  no_signal = 3,
  unsupported_format = 4,
  unsupported_audio = 5,
  missing_file = 6,
  output_conflict = 7,
  asio_unavailable = 8,
  feature_unavailable = 9,
  invalid = 10,
  overload = 11,
  plugin_failed = 12,
};

// The wire name of a code ("no_device" ... "plugin_failed"); "invalid" for a value outside 0..12.
std::string_view wireName(ProblemCode code);

struct Problem {
  std::string path;  // e.g. mixes[m1].channels[mic].source; empty for the document as a whole
  ProblemCode code = ProblemCode::invalid;
  std::string message;  // one English sentence ending with what the engine does instead

  bool operator==(const Problem&) const = default;
};

// Writes the list as one JSON array value at the writer's position:
// [{"path":...,"code":...,"message":...},...]; the writer then expects a comma.
void writeProblems(json::Writer& w, const std::vector<Problem>& problems);

// The problem collector of one document parse; does not own the list.
struct Ctx {
  std::vector<Problem>* problems = nullptr;

  // Appends {path, code, message} at the end of the list.
  void add(std::string path, std::string message, ProblemCode code = ProblemCode::invalid);
};

// base + "[" + key + "]": a list element by id or decimal position (sources[mic], sources[3]).
std::string item(std::string_view base, std::string_view key);
// base + "." + name, or name alone when base is empty (engine.profile, mixes[m1].layout).
std::string at(std::string_view base, std::string_view name);

// True when v is a string of 1 to 256 bytes without the byte 0x1F.
bool validId(json::Value v);

// A choice from a fixed list of names: the string when it is one of them; the fallback silently
// when v is absent; otherwise the fallback and one problem "Unknown value; one of ... Using ...".
std::string oneOf(json::Value v, std::span<const std::string_view> names, std::string_view fallback,
                  const std::string& path, Ctx& ctx);
std::string oneOf(json::Value v, std::initializer_list<std::string_view> names,
                  std::string_view fallback, const std::string& path, Ctx& ctx);

// A routing matrix: at most 64 rows of at most 64 values, non-numbers as 0, each value clamped
// to minimum..8. Reports nothing.
std::vector<std::vector<double>> parseMatrix(json::Value v, double minimum);

// A channel layout ("mono", "stereo", "5.1", "7.1", {"discrete": n}, and "source" when allowed);
// the fallback silently when absent, else the fallback and one problem.
Layout parseLayout(json::Value v, const std::string& path, Ctx& ctx, Layout fallback,
                   bool allowSource);

// The description of a layout used in messages: "stereo", "8 discrete channels", ...
std::string describeLayout(Layout layout);

// A list of valid ids in order of first appearance; duplicates dropped silently, each element
// that is not an id reported at path[i] as "Not an id.".
std::vector<std::string> idList(json::Value v, const std::string& path, Ctx& ctx);

}  // namespace tarnel::audio
