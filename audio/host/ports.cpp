// Wire names and conversions of the port records.

#include "audio/host/ports.h"

namespace tarnel::audio {

std::string_view wireName(AccessState state) {
  switch (state) {
    case AccessState::granted:
      return "granted";
    case AccessState::denied:
      return "denied";
    case AccessState::not_determined:
      return "not_determined";
    case AccessState::unknown:
      break;
  }
  return "unknown";
}

AccessState accessStateFrom(std::int64_t answer) {
  if (answer >= 0 && answer <= 2) return static_cast<AccessState>(answer);
  return AccessState::unknown;
}

}  // namespace tarnel::audio
