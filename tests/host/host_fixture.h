// A Host over the manual clock and the scripted device and capture ports, with documents
// written as JSON members, for the reconciliation, tick, fault and status tests. The block
// thread does not run: a test that needs a rendered block renders it on the test thread with
// `renderBlock`, which plays the block thread's part.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/document/json.h"
#include "audio/engine/dsp/sync_buffer.h"
#include "audio/engine/plan.h"
#include "audio/host/block_thread.h"
#include "audio/host/host.h"
#include "audio/host/mac/permission_texts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_ports.h"

namespace tarnel::audio::test {

// A parsed document with "protocol": 1, the revision and the given members.
inline std::shared_ptr<ParseResult const> document(std::uint64_t rev, std::string_view members) {
  std::string text = "{\"protocol\":1,\"rev\":" + std::to_string(rev);
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  json::Document doc(text);
  return std::make_shared<ParseResult const>(parseDesired(doc.root()));
}

// Members of common sources and outputs.
inline std::string deviceSource(std::string_view id, std::string_view device,
                                bool exclusive = false, bool enabled = true) {
  return R"({"id":")" + std::string(id) + R"(","enabled":)" + (enabled ? "true" : "false") +
         R"(,"kind":{"type":"device","device":")" + std::string(device) + R"(","exclusive":)" +
         (exclusive ? "true" : "false") + "}}";
}
inline std::string systemSource(std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","enabled":true,"kind":{"type":"system"}})";
}
inline std::string appSource(std::string_view id, std::string_view app) {
  return R"({"id":")" + std::string(id) +
         R"(","enabled":true,"kind":{"type":"application","appKey":")" + std::string(app) +
         R"("}})";
}
inline std::string streamSource(std::string_view id, std::string_view stream) {
  return R"({"id":")" + std::string(id) +
         R"(","enabled":true,"kind":{"type":"embedded","stream":")" + std::string(stream) +
         R"("}})";
}
inline std::string toneSource(std::string_view id, double frequency = 997) {
  return R"({"id":")" + std::string(id) +
         R"(","enabled":true,"kind":{"type":"generator","frequency":)" + std::to_string(frequency) +
         R"(,"levelDb":-6}})";
}
inline std::string deviceOutput(std::string_view id, std::string_view device,
                                std::string_view mix = "m", bool exclusive = false,
                                bool enabled = true) {
  return R"({"id":")" + std::string(id) + R"(","enabled":)" + (enabled ? "true" : "false") +
         R"(,"device":")" + std::string(device) + R"(","exclusive":)" +
         (exclusive ? "true" : "false") + R"(,"from":{"mix":")" + std::string(mix) +
         R"(","view":"program","bus":"program"}})";
}
inline std::string sources(std::vector<std::string> const& list) {
  std::string out = "\"sources\":[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]";
}
inline std::string deviceOutputs(std::vector<std::string> const& list) {
  std::string out = "\"deviceOutputs\":[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]";
}

// A Host over the scripted ports; the permissions are read once at the start, as the server
// does before the first document.
class DocumentRig {
 public:
  explicit DocumentRig(bool withCapturePort = true)
      : host(devices, clock, nullptr, nullptr, withCapturePort ? &captures : nullptr) {
    host.readPermissions(clock.nowMs());
  }
  DocumentRig(DocumentRig const&) = delete;
  DocumentRig& operator=(DocumentRig const&) = delete;

  // Applies the members as the next revision.
  ApplyOutcome apply(std::string_view members) { return host.apply(document(++rev, members)); }
  // Moves the clock and runs one tick.
  void tickAt(double ms) {
    clock.setNow(ms);
    host.tick();
  }
  double now() const { return clock.nowMs(); }

  Host::DeviceIn* input(std::string const& key) {
    auto const it = host.inputs.find(key);
    return it == host.inputs.end() ? nullptr : it->second.get();
  }
  Host::DeviceIn* capture(std::string const& key) {
    auto const it = host.captures.find(key);
    return it == host.captures.end() ? nullptr : it->second.get();
  }
  Host::DeviceOut* output(std::string const& key) {
    auto const it = host.outputs.find(key);
    return it == host.outputs.end() ? nullptr : it->second.get();
  }
  // Opens of one key, in order.
  int opensOf(std::string const& key, bool isOutput = false) const {
    int n = 0;
    for (OpenCall const& c : devices.opens()) n += c.key == key && c.output == isOutput;
    return n;
  }
  int captureOpensOf(std::string const& key) const {
    int n = 0;
    for (std::string const& k : captures.openedKeys()) n += k == key;
    return n;
  }

  // The block thread's part for one block, on the test thread: housekeeping hands the newest
  // plan over, the engine renders, and the newest output table is written.
  void renderBlock() {
    host.engine->housekeeping();
    double const deadline = clock.nowMs();
    host.engine->process(host.settings.blockFrames, position, deadline);
    if (Host::OutTable const* table = host.outTable->acquire()) {
      writeBlockOutputs(*table, host.engine->currentPlan(), host.settings.blockFrames, deadline,
                        position == 0, 1.0f, 1.0f);
    }
    position += host.settings.blockFrames;
  }

  ManualClock clock;
  ScriptedDevices devices;
  ScriptedCaptures captures;
  Host host;
  std::uint64_t rev = 0;
  std::int64_t position = 0;
};

class DocumentFixture : public ::testing::Test, public DocumentRig {};

// The problems of a list at one path.
inline std::vector<Problem> problemsAt(std::vector<Problem> const& list, std::string_view path) {
  std::vector<Problem> out;
  for (Problem const& p : list) {
    if (p.path == path) out.push_back(p);
  }
  return out;
}

}  // namespace tarnel::audio::test
