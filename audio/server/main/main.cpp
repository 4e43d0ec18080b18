// Entry of tarnel-audio. The informational modes answer before anything else is built.
#include <cstdio>
#include <cstring>

#include "audio/build_info.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--fingerprint") == 0) {
        std::puts(tarnel::audio::kFingerprint);
        return 0;
      }
    }
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--version") == 0) {
        std::puts(tarnel::audio::kVersion);
        return 0;
      }
    }
  }
  std::fputs(
      "usage: tarnel-audio --rendezvous <file> [--linger-ms <ms>] | --list-devices | "
      "--list-applications | --fingerprint | --version\n",
      stderr);
  return 2;
}
