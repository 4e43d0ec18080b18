// Privacy permissions and the process that answers for them: stands in for the microphone
// authorisation, the private privacy framework (opened and searched by name at run time), the
// responsibility lookup, the executable-path lookup and bundle information. On Linux nothing
// is found by name, so the framework's answers read as missing; the fake answers as told.
//
// Threads: every operation may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tarnel::audio::platform {

// Shapes of the functions looked up by name.
using PreflightFn = int (*)(char const* service, void const* options);
using RequestCompletion = void (*)(bool granted);
using RequestFn = void (*)(char const* service, void const* options, RequestCompletion done);
using ResponsibleFn = int (*)(int pid);

// Microphone authorisation statuses.
constexpr int kMicrophoneNotDetermined = 0;
constexpr int kMicrophoneRestricted = 1;
constexpr int kMicrophoneDenied = 2;
constexpr int kMicrophoneAuthorized = 3;

class Privacy {
 public:
  virtual ~Privacy() = default;
  // The microphone authorisation status (one of the values above, or another number when the
  // system gives no usable answer). Never prompts.
  virtual int microphoneStatus() = 0;
  // Starts the system's microphone prompt; its completion does nothing. Returns at once.
  virtual void requestMicrophone() = 0;
  // dlopen with immediate binding; null when the library cannot be loaded.
  virtual void* openLibrary(char const* path) = 0;
  // dlsym in a library, or in the running process's default search order when library is null.
  virtual void* findSymbol(void* library, char const* name) = 0;
  virtual int processId() = 0;
  // Writes the executable path of a process (no NUL needed); returns its length, ≤ 0 on failure.
  virtual int processPath(int pid, char* buffer, std::uint32_t size) = 0;
  // A string of a bundle's information dictionary; empty when missing or not a string.
  virtual std::string bundleString(std::string const& bundlePath, char const* key) = 0;
};

// Linux: there is no microphone authorisation (the status is -1, no usable answer) and no
// prompt; dlopen/dlsym as they are; the path from /proc/<pid>/exe; no bundles.
class LinuxPrivacy final : public Privacy {
 public:
  int microphoneStatus() override { return -1; }
  void requestMicrophone() override {}
  void* openLibrary(char const* path) override;
  void* findSymbol(void* library, char const* name) override;
  int processId() override;
  int processPath(int pid, char* buffer, std::uint32_t size) override;
  std::string bundleString(std::string const&, char const*) override { return {}; }
};

Privacy& linuxPrivacy();

// Every answer configurable; counts the calls. The functions it hands out by name call back
// into the most recently constructed FakePrivacy still alive (one at a time per process).
class FakePrivacy final : public Privacy {
 public:
  FakePrivacy();
  ~FakePrivacy() override;
  FakePrivacy(FakePrivacy const&) = delete;
  FakePrivacy& operator=(FakePrivacy const&) = delete;

  int microphoneStatus() override;
  void requestMicrophone() override;
  void* openLibrary(char const* path) override;
  void* findSymbol(void* library, char const* name) override;
  int processId() override { return pid; }
  int processPath(int pid, char* buffer, std::uint32_t size) override;
  std::string bundleString(std::string const& bundlePath, char const* key) override;

  // Answers (set before use; read from any thread).
  std::atomic<int> micStatus{kMicrophoneNotDetermined};
  bool libraryLoads = true;
  bool hasPreflight = true;
  bool hasRequest = true;
  bool hasResponsible = true;
  std::atomic<int> preflightAnswer{2};
  int pid = 4000;
  int responsiblePid = 3000;
  std::map<int, std::string> paths;                                 // pid → executable path
  std::map<std::pair<std::string, std::string>, std::string> info;  // (bundle, key) → value

  // What was called.
  std::atomic<int> micRequests{0};
  std::atomic<int> libraryOpens{0};
  std::atomic<int> preflightCalls{0};
  std::atomic<int> accessRequests{0};
  std::atomic<int> responsibleCalls{0};
  std::atomic<int> responsibleAskedFor{0};  // pid given to the responsibility function
  std::string openedPath;                   // last path given to openLibrary
  std::string lastService;     // last service given to the preflight or request function
  std::string lastBundlePath;  // last bundle looked up

 private:
  static int preflight(char const* service, void const* options);
  static void request(char const* service, void const* options, RequestCompletion done);
  static int responsible(int pid);

  std::mutex mutex_;  // guards the strings written by calls
  FakePrivacy* previous_;
};

}  // namespace tarnel::audio::platform
