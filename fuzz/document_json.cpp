// Arbitrary bytes into the JSON reader, then a walk of whatever it accepted and a write back
// through the Writer, which must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audio/document/json.h"
#include "audio/document/problem.h"

namespace json = tarnel::audio::json;

namespace {

// Rewrites the tree with the Writer; iterative so that deep documents cannot overflow the stack.
void rewrite(json::Value root, json::Writer& w) {
  struct Frame {
    json::Value v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto emit = [&](json::Value v) {
    if (v.isObject()) {
      w.beginObject();
      stack.push_back({v, 0});
    } else if (v.isArray()) {
      w.beginArray();
      stack.push_back({v, 0});
    } else if (v.isString()) {
      w.value(v.stringView());
    } else if (v.isNumber()) {
      w.value(v.number(0));
    } else if (v.isBool()) {
      w.value(v.isTrue());
    } else {
      w.null();
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.v.size()) {
      if (f.v.isObject()) {
        w.endObject();
      } else {
        w.endArray();
      }
      stack.pop_back();
      continue;
    }
    std::size_t i = f.next++;
    if (f.v.isObject()) {
      json::Member m = f.v.member(i);
      w.key(m.key);
      (void)f.v[m.key];
      emit(m.value);
    } else {
      emit(f.v.element(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Document doc(text);
  if (!doc.ok()) {
    if (doc.error().find(" at ") == std::string::npos) std::abort();
    return 0;
  }
  json::Writer w;
  rewrite(doc.root(), w);
  json::Document again(w.out);
  if (!again.ok()) std::abort();  // the writer's output is always valid JSON

  // The shared reading helpers must take any value.
  std::vector<tarnel::audio::Problem> problems;
  tarnel::audio::Ctx ctx{&problems};
  json::Value r = doc.root();
  (void)tarnel::audio::parseMatrix(r, -8);
  (void)tarnel::audio::idList(r, "x", ctx);
  (void)tarnel::audio::parseLayout(r, "x", ctx, {}, true);
  (void)tarnel::audio::oneOf(r, {"a", "b"}, "a", "x", ctx);
  json::Writer pw;
  tarnel::audio::writeProblems(pw, problems);
  if (!json::Document(pw.out).ok()) std::abort();
  return 0;
}
