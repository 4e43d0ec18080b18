#include "audio/host/platform/tap_description.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace tarnel::audio::platform {

TapDescription TapDescription::stereoGlobalExcluding(std::vector<std::uint32_t> processes) {
  TapDescription d;
  d.processes = std::move(processes);
  d.exclusive = true;
  d.uuid = newUuid();
  return d;
}

TapDescription TapDescription::stereoMixdown(std::vector<std::uint32_t> processes) {
  TapDescription d;
  d.processes = std::move(processes);
  d.uuid = newUuid();
  return d;
}

std::string newUuid() {
  std::uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    // Uniqueness within this process is all the ids need; fall back to the library's source.
    std::random_device device;
    for (std::uint8_t& byte : b) byte = std::uint8_t(device());
  }
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace tarnel::audio::platform
