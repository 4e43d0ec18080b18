/*
 * Supplies two forms of the privacy layer: one that asks the running Linux system through the
 * dynamic loader and /proc, and a scripted fake that counts and records calls. Callers open a
 * library, look up functions by name and call them through plain pointers. The fake's functions
 * carry no object, so they find their state through activeFake, which its constructor sets and its
 * destructor restores.
 */
#include "audio/host/platform/privacy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace tarnel::audio::platform {

void* LinuxPrivacy::openLibrary(char const* path) {
  return dlopen(path, RTLD_NOW);
}

void* LinuxPrivacy::findSymbol(void* library, char const* name) {
  // A null library searches the symbols already loaded in the process.
  return dlsym(library != nullptr ? library : RTLD_DEFAULT, name);
}

int LinuxPrivacy::processId() {
  return int(getpid());
}

int LinuxPrivacy::processPath(int pid, char* buffer, std::uint32_t size) {
  std::string const link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t const n = readlink(link.c_str(), buffer, size);
  // readlink adds no terminating null, so the returned length alone marks the path's end.
  return n > 0 ? int(n) : -1;
}

Privacy& linuxPrivacy() {
  static LinuxPrivacy privacy;
  return privacy;
}

namespace {

// The fake whose functions are handed out by name; a stack of live fakes.
std::atomic<FakePrivacy*> activeFake{nullptr};
// Only its address matters: it is the handle that findSymbol recognises.
int const kFakeLibrary = 0;

}  // namespace

FakePrivacy::FakePrivacy() : previous_(activeFake.exchange(this)) {}

FakePrivacy::~FakePrivacy() {
  // Fakes must be destroyed in reverse order of creation, or activeFake would name the wrong one.
  activeFake.store(previous_);
}

int FakePrivacy::microphoneStatus() {
  return micStatus.load();
}

void FakePrivacy::requestMicrophone() {
  ++micRequests;
}

void* FakePrivacy::openLibrary(char const* path) {
  ++libraryOpens;
  {
    std::lock_guard lock(mutex_);
    openedPath = path;
  }
  return libraryLoads ? const_cast<int*>(&kFakeLibrary) : nullptr;
}

void* FakePrivacy::findSymbol(void* library, char const* name) {
  std::string const n = name;
  if (library == &kFakeLibrary) {
    if (n == "TCCAccessPreflight" && hasPreflight) return reinterpret_cast<void*>(&preflight);
    if (n == "TCCAccessRequest" && hasRequest) return reinterpret_cast<void*>(&request);
    return nullptr;
  }
  if (library == nullptr && n == "responsibility_get_pid_responsible_for_pid" && hasResponsible) {
    return reinterpret_cast<void*>(&responsible);
  }
  return nullptr;
}

int FakePrivacy::processPath(int pid, char* buffer, std::uint32_t size) {
  auto it = paths.find(pid);
  // No room is needed for a terminator: a 4-byte path fits a size of 4.
  if (it == paths.end() || it->second.size() > size) return -1;
  it->second.copy(buffer, it->second.size());
  return int(it->second.size());
}

std::string FakePrivacy::bundleString(std::string const& bundlePath, char const* key) {
  {
    std::lock_guard lock(mutex_);
    lastBundlePath = bundlePath;
  }
  auto it = info.find({bundlePath, key});
  return it == info.end() ? std::string() : it->second;
}

int FakePrivacy::preflight(char const* service, void const*) {
  // A fake must be alive whenever this pointer is called.
  FakePrivacy* self = activeFake.load();
  ++self->preflightCalls;
  std::lock_guard lock(self->mutex_);
  self->lastService = service;
  return self->preflightAnswer.load();
}

void FakePrivacy::request(char const* service, void const*, RequestCompletion done) {
  FakePrivacy* self = activeFake.load();
  ++self->accessRequests;
  {
    std::lock_guard lock(self->mutex_);
    self->lastService = service;
  }
  // Runs on the caller's thread after the lock is released, so the completion can call back into
  // functions that take mutex_.
  if (done != nullptr) done(false);
}

int FakePrivacy::responsible(int pid) {
  FakePrivacy* self = activeFake.load();
  ++self->responsibleCalls;
  self->responsibleAskedFor = pid;
  return self->responsiblePid;
}

}  // namespace tarnel::audio::platform
