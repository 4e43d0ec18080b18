#include "audio/server/command_line.h"

#include <cstdlib>
#include <cstring>

namespace tarnel::audio {

std::string arg(int argc, char** argv, const char* flag, const char* envName) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  if (const char* value = std::getenv(envName)) return value;
  return std::string();
}

double lingerFrom(const std::string& text) {
  if (text.empty()) return 60000.0;
  const double value = std::atof(text.c_str());
  return value >= 1000.0 ? value : 1000.0;  // NaN fails the comparison too
}

std::string cacheFolder(const std::string& rendezvousPath) {
  const std::size_t cut = rendezvousPath.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? "." : rendezvousPath.substr(0, cut);
  return folder + "/audio-cache";
}

bool hasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace tarnel::audio
