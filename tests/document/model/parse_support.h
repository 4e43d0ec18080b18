// Shared helpers of the document model tests: parse JSON text into a ParseResult and compare
// problem lists as (path, message) pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/document/desired_state.h"
#include "audio/document/json.h"

namespace tarnel::audio::test {

using PathMessage = std::pair<std::string, std::string>;
using Problems = std::vector<PathMessage>;

// Parses text as JSON (which must be valid) and then as a desired-state document.
inline ParseResult parseText(std::string_view text) {
  json::Document doc(text);
  return parseDesired(doc.root());
}

// A document with "protocol": 1 and the given members, so that only their problems show.
inline ParseResult parseMembers(std::string_view members) {
  std::string text = "{\"protocol\":1";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  return parseText(text);
}

// The problems as (path, message); every problem of the parser has the code invalid.
inline Problems problemsOf(const ParseResult& r) {
  Problems out;
  for (const Problem& p : r.problems) {
    out.emplace_back(p.path, p.message);
    if (p.code != ProblemCode::invalid) out.emplace_back(p.path, "<code is not invalid>");
  }
  return out;
}

}  // namespace tarnel::audio::test
