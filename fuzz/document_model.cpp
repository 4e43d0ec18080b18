// Arbitrary text into the control-line parser, and arbitrary JSON objects into the desired-state
// parser (directly and as the state of an "apply"). Checks the invariants every parsed document
// keeps and that every reply is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/document/desired_state.h"
#include "audio/document/request.h"

namespace audio = tarnel::audio;
namespace json = tarnel::audio::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool usableId(const std::string& id) {
  return !id.empty() && id.size() <= 256 && id.find('\x1f') == std::string::npos;
}

void checkDocument(const audio::ParseResult& r) {
  for (const audio::Problem& p : r.problems) check(p.code == audio::ProblemCode::invalid);
  json::Writer w;
  audio::writeProblems(w, r.problems);
  check(json::Document(w.out).ok());
  const audio::DesiredState& s = r.state;
  check(s.rev != UINT64_MAX);
  check(s.engine.sampleRate == 44100 || s.engine.sampleRate == 48000 ||
        s.engine.sampleRate == 96000);
  for (const audio::Source& src : s.sources) check(usableId(src.id));
  for (const audio::Mix& m : s.mixes) {
    check(usableId(m.id));
    check(!m.views.empty() && m.views[0].id == "program");
    for (const audio::Channel& c : m.channels) {
      check(usableId(c.key) && !c.key.starts_with("bus:"));
      check(c.strip.eq.size() <= audio::Strip::maxEqBands);
      check(c.strip.invert.size() <= audio::Strip::maxInvert);
      check(c.routing.size() <= 64);
    }
    for (const audio::Bus& b : m.buses) check(b.id != "program" && b.id != "cue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto request = audio::parseRequest(text);
  if (auto* e = std::get_if<audio::RequestError>(&request)) {
    check(json::Document(audio::errorResponse(e->id, e->code, e->message)).ok());
  } else {
    auto& r = std::get<audio::Request>(request);
    check(json::Document(audio::okResponse(r.id.value_or(0), "")).ok());
    if (auto* apply = std::get_if<audio::ApplyRequest>(&r.body)) {
      check(apply->result != nullptr && apply->result->ok);
      checkDocument(*apply->result);
    }
  }

  json::Document doc(text);
  if (!doc.ok()) return 0;
  audio::ParseResult direct = audio::parseDesired(doc.root());
  check(direct.ok == doc.root().isObject());
  checkDocument(direct);

  // The same value as the state of an apply request.
  std::string line = R"({"op":"apply","id":1,"state":)";
  line.append(text);
  line += '}';
  auto wrapped = audio::parseRequest(line);
  if (auto* r = std::get_if<audio::Request>(&wrapped)) {
    auto* apply = std::get_if<audio::ApplyRequest>(&r->body);
    check(apply != nullptr && direct.ok);
    check(*apply->result == direct);
  } else {
    check(!direct.ok);
  }
  return 0;
}
