#pragma once
// The "status" members text written from one status and one counters snapshot: the part of the
// status writer that does not read the Host. A pure function, called on the server thread.

#include <string>

#include "audio/host/host.h"

namespace tarnel::audio {

// "status":{...} without the surrounding braces.
std::string statusMembers(const HostStatus& status, const HostCounters& counters);

}  // namespace tarnel::audio
