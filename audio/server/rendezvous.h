#pragma once
// The rendezvous file through which the host application finds a running engine: written once
// at start-up by atomic replacement (a reader never sees half a file), removed at the end only
// while it still names this process. Called on the server thread.

#include <cstdint>
#include <string>

namespace tarnel::audio::net {

// Writes `text` to `path` through the temporary file path + "." + pid + ".tmp" (created afresh,
// never through a link, mode 0600) renamed into place; missing folders are made with mode 0700.
// False with "Cannot write <temporary>" or "Cannot replace <path>" in `error`.
bool writeRendezvous(const std::string& path, const std::string& text, std::string& error);

// Deletes `path` when it is a JSON object whose first "pid" member, cut to an integer, equals
// pid. A missing, unreadable, damaged or foreign file is left alone, silently.
void removeRendezvous(const std::string& path, std::int64_t pid);

}  // namespace tarnel::audio::net
