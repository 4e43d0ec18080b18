/*
 * Turns loosely typed JSON into checked values and notes each correction it reports as a problem.
 * A reader takes a JSON value, the path of that value and a shared Ctx; on bad input it returns a
 * usable fallback and appends to the caller's list, so parsing carries on. Paths are built up from
 * the outside in by item and at, and writeProblems later turns the collected list into JSON. The
 * matrix reader is the exception: it corrects silently.
 */
#include "audio/document/problem.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace tarnel::audio {

namespace {

// Indexed by the numeric value of ProblemCode, so the order must match the enum. A new code needs
// its name at the same position, otherwise the codes after it go out under the wrong names.
constexpr std::string_view kWireNames[] = {
    "no_device",          "no_access",           "busy",         "no_signal",
    "unsupported_format", "unsupported_audio",   "missing_file", "output_conflict",
    "asio_unavailable",   "feature_unavailable", "invalid",      "overload",
    "plugin_failed",
};

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxMatrixSide = 64;
constexpr double kMaxMatrixValue = 8;
constexpr int kMaxDiscreteChannels = 64;

double clampTo(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

}  // namespace

// The range check covers integers cast to the enum: 13 is one past the last entry and yields
// "invalid" instead of reading beyond the table.
std::string_view wireName(ProblemCode code) {
  auto i = static_cast<std::int32_t>(code);
  if (i < 0 || i >= static_cast<std::int32_t>(std::size(kWireNames))) return "invalid";
  return kWireNames[i];
}

void writeProblems(json::Writer& w, const std::vector<Problem>& problems) {
  w.beginArray();
  for (const Problem& p : problems) {
    w.beginObject();
    w.key("path");
    w.value(std::string_view(p.path));
    w.key("code");
    w.value(wireName(p.code));
    w.key("message");
    w.value(std::string_view(p.message));
    w.endObject();
  }
  w.endArray();
}

// The list must be set before the first call, because the pointer is used unchecked.
void Ctx::add(std::string path, std::string message, ProblemCode code) {
  problems->push_back(Problem{std::move(path), code, std::move(message)});
}

std::string item(std::string_view base, std::string_view key) {
  std::string s;
  s.reserve(base.size() + key.size() + 2);
  s.append(base);
  s += '[';
  s.append(key);
  s += ']';
  return s;
}

// Nests with item: at(item("mixes", "m1"), "layout") gives mixes[m1].layout. The empty base is
// handled apart so that a top-level name gets no leading dot.
std::string at(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string s;
  s.reserve(base.size() + name.size() + 1);
  s.append(base);
  s += '.';
  s.append(name);
  return s;
}

// The length limit counts bytes, not characters, so 128 two-byte UTF-8 letters already fill it.
bool validId(json::Value v) {
  if (!v.isString()) return false;
  // The unit separator joins the parts of the engine's state keys; an id holding it could
  // make two keys collide.
  std::string_view s = v.stringView();
  return !s.empty() && s.size() <= kMaxIdBytes && s.find('\x1F') == std::string_view::npos;
}

// The fallback is not checked against the names, so a caller may pass one that the document itself
// could not choose. A value of another JSON type is reported just like an unknown string.
std::string oneOf(json::Value v, std::span<const std::string_view> names, std::string_view fallback,
                  const std::string& path, Ctx& ctx) {
  if (v.isAbsent()) return std::string(fallback);
  std::string_view s = v.stringView();
  if (v.isString()) {
    for (std::string_view name : names) {
      if (s == name) return std::string(s);
    }
  }
  std::string message = "Unknown value; one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message.append(names[i]);
  }
  message += ". Using ";
  message.append(fallback);
  message += '.';
  ctx.add(path, std::move(message), ProblemCode::invalid);
  return std::string(fallback);
}

std::string oneOf(json::Value v, std::initializer_list<std::string_view> names,
                  std::string_view fallback, const std::string& path, Ctx& ctx) {
  return oneOf(v, std::span<const std::string_view>(names.begin(), names.size()), fallback, path,
               ctx);
}

// With minimum 0, [[1, "x"], 5, [20]] becomes [[1, 0], [], [8]].
std::vector<std::vector<double>> parseMatrix(json::Value v, double minimum) {
  std::vector<std::vector<double>> rows;
  if (!v.isArray()) return rows;
  std::size_t rowCount = std::min(v.size(), kMaxMatrixSide);
  rows.resize(rowCount);
  for (std::size_t r = 0; r < rowCount; ++r) {
    json::Value row = v.element(r);
    // A row that is not an array stays empty instead of being removed, so the rows after it keep
    // their output channel.
    if (!row.isArray()) continue;
    std::size_t n = std::min(row.size(), kMaxMatrixSide);
    rows[r].reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      json::Value cell = row.element(c);
      // Only finite numbers reach here from the reader; number() guards the rest.
      double x = cell.isNumber() ? cell.number(0) : 0;
      rows[r].push_back(clampTo(x, minimum, kMaxMatrixValue));
    }
  }
  return rows;
}

std::string describeLayout(Layout layout) {
  switch (layout.kind) {
    case Layout::mono:
      return "mono";
    case Layout::surround51:
      return "5.1";
    case Layout::surround71:
      return "7.1";
    case Layout::discrete:
      return std::to_string(layout.channels) + " discrete channels";
    case Layout::source:
      return "the source's layout";
    default:
      return "stereo";
  }
}

Layout parseLayout(json::Value v, const std::string& path, Ctx& ctx, Layout fallback,
                   bool allowSource) {
  if (v.isAbsent()) return fallback;
  if (v.isObject()) {
    json::Value d = v["discrete"];
    if (d.isNumber()) {
      double n = d.number(0);
      // Fractions are refused rather than rounded: 8 is accepted, while 2.5, 0 and 65 fall through
      // to the problem below.
      if (n >= 1 && n <= kMaxDiscreteChannels && n == std::floor(n)) {
        return Layout{Layout::discrete, static_cast<std::int32_t>(n)};
      }
    }
  } else if (v.isString()) {
    std::string_view s = v.stringView();
    if (s == "mono") return Layout{Layout::mono, 0};
    if (s == "stereo") return Layout{Layout::stereo, 0};
    if (s == "5.1") return Layout{Layout::surround51, 0};
    if (s == "7.1") return Layout{Layout::surround71, 0};
    // Where "source" is not allowed it is reported like an unknown name.
    if (s == "source" && allowSource) return Layout{Layout::source, 0};
  }
  ctx.add(path, "Unknown channel layout; using " + describeLayout(fallback) + ".",
          ProblemCode::invalid);
  return fallback;
}

// For ["a", "b", "a", 7] the result is a, b with one problem at path[3]; positions in the problems
// count the original elements, including dropped ones.
std::vector<std::string> idList(json::Value v, const std::string& path, Ctx& ctx) {
  std::vector<std::string> ids;
  if (!v.isArray() || v.size() == 0) return ids;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    json::Value e = v.element(i);
    if (!validId(e)) {
      ctx.add(item(path, std::to_string(i)), "Not an id.", ProblemCode::invalid);
      continue;
    }
    // The views point into the document, which outlives this call.
    if (seen.insert(e.stringView()).second) ids.push_back(e.string(""));
  }
  return ids;
}

}  // namespace tarnel::audio
