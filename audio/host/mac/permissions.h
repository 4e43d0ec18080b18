#pragma once
// The two privacy permissions this engine needs (the microphone, and recording the computer's
// own sound) and the name of the application the system holds responsible for them (the
// holder). A Permissions object reads them through one privacy layer; the privacy framework's
// handle and the holder name are each found once per object, thread-safely, and kept. The free
// functions use the process's object on the Linux layer. Every operation may run on any thread;
// none prompts except the two requests, which return at once.

#include <mutex>
#include <string>

#include "audio/host/platform/privacy.h"
#include "audio/host/ports.h"

namespace tarnel::audio {

class Permissions {
 public:
  // The layer must outlive the object.
  explicit Permissions(platform::Privacy& privacy);
  Permissions(Permissions const&) = delete;
  Permissions& operator=(Permissions const&) = delete;

  AccessState microphoneAccess();
  AccessState systemAudioAccess();
  // Prompt only while the permission is undecided.
  void requestMicrophoneAccess();
  void requestSystemAudioAccess();
  // The holder's display name, found on the first call.
  std::string permissionHolderName();

  // The process's object, on the Linux privacy layer.
  static Permissions& process();

 private:
  void* tcc();
  std::string findHolder();

  platform::Privacy& privacy_;
  std::once_flag tccOnce_;
  void* tcc_ = nullptr;
  std::once_flag holderOnce_;
  std::string holder_;
};

AccessState microphoneAccess();
AccessState systemAudioAccess();
void requestMicrophoneAccess();
void requestSystemAudioAccess();
std::string permissionHolderName();

}  // namespace tarnel::audio
