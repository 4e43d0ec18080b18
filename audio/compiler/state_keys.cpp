// Key builders of the compiler's state store.

#include "audio/compiler/state_keys.h"

namespace tarnel::audio {

std::string k2(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key.append(a);
  key.push_back(kKeySeparator);
  key.append(b);
  return key;
}

std::string k3(std::string_view a, std::string_view b, std::string_view c) {
  std::string key;
  key.reserve(a.size() + b.size() + c.size() + 2);
  key.append(a);
  key.push_back(kKeySeparator);
  key.append(b);
  key.push_back(kKeySeparator);
  key.append(c);
  return key;
}

std::string busSourceName(std::string_view busId) {
  std::string name = "bus:";
  name.append(busId);
  return name;
}

std::string busLoudnessKey(std::string_view mixId, std::string_view busId) {
  std::string key(mixId);
  key.append("/program/bus:");
  key.append(busId);
  return key;
}

std::string programLoudnessKey(std::string_view mixId) {
  return busLoudnessKey(mixId, "program");
}

}  // namespace tarnel::audio
