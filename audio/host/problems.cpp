// Problem reporting: each lasting condition is queued once until its key is cleared. Server
// thread.

#include "audio/host/host.h"

#include "audio/engine/media/media_worker.h"

namespace tarnel::audio {

void Host::report(std::string const& path, ProblemCode code, std::string message,
                  std::vector<Problem>* out) {
  std::string key = path;
  key.push_back('\x1f');
  key.append(wireName(code));
  if (out != nullptr) {
    reported.insert(std::move(key));
    out->push_back(Problem{path, code, std::move(message)});
    return;
  }
  if (reported.insert(std::move(key)).second) {
    problems.push_back(Problem{path, code, std::move(message)});
  }
}

std::vector<Problem> Host::takeProblems() {
  std::vector<Problem> result;
  result.swap(problems);
  if (engine != nullptr) {
    std::vector<Problem> media = engine->mediaWorker().takeProblems();
    for (Problem& p : media) result.push_back(std::move(p));
  }
  return result;
}

void Host::forgetReported(std::string_view prefix) {
  for (auto it = reported.lower_bound(std::string(prefix)); it != reported.end();) {
    if (it->compare(0, prefix.size(), prefix) != 0) break;
    it = reported.erase(it);
  }
}

}  // namespace tarnel::audio
