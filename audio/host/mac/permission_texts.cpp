#include "audio/host/mac/permission_texts.h"

namespace tarnel::audio {

namespace {

char const kEngineName[] = "Tarnel";

// Why macOS asks about the holder rather than the engine; nothing when it asks about the engine.
std::string whyAsked(std::string const& holder) {
  if (holder == kEngineName) return {};
  return " (macOS asks " + holder + " because it started Tarnel here)";
}

std::string systemAudioAdvice(std::string const& name) {
  return ". Allow " + name +
         " in System Settings \u203A Privacy & Security \u203A Screen & System Audio Recording "
         "(System Audio Recording Only), then quit and open " +
         name + " again.";
}

}  // namespace

std::string microphoneDeniedText(std::string const& holder) {
  if (holder.empty()) {
    return "Tarnel is not allowed to record audio. Allow it in the system's privacy settings "
           "(Microphone).";
  }
  return holder + " is not allowed to record audio" + whyAsked(holder) + ". Allow " + holder +
         " in System Settings \u203A Privacy & Security \u203A Microphone.";
}

std::string captureDeniedText(std::string const& holder) {
  std::string const name = holder.empty() ? kEngineName : holder;
  return name + " is not allowed to record this computer's sound" + whyAsked(name) +
         systemAudioAdvice(name);
}

std::string captureSilentText(bool system, bool heard, std::string const& holder) {
  std::string const name = holder.empty() ? kEngineName : holder;
  std::string const first =
      system ? "Something is playing on this computer" : "The application is playing";
  std::string const second =
      heard ? "but Tarnel hears only silence" : "but macOS has not started the capture";
  return first + ", " + second + ": " + name + " needs permission to record this computer's sound" +
         whyAsked(name) + systemAudioAdvice(name);
}

}  // namespace tarnel::audio
