/*
 * Answers which process ids exist, who a process's parent is and which executable it runs, either
 * from the text under /proc or from rows kept in memory. The /proc side keeps nothing between
 * calls, so a process may end between the listing and a later query, which then reports failure.
 * The in-memory side counts a call first and then searches its rows under one mutex, so the atomic
 * counters can be read without that lock.
 */
#include "audio/host/platform/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarnel::audio::platform {

namespace {

// A decimal process id of 1 .. 2^31 - 1 and nothing else.
bool parsePid(char const* text, std::int32_t* pid) {
  if (*text == '\0') return false;
  std::int64_t value = 0;
  for (char const* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value is at most 2^31 - 1 before the next multiplication and
    // the 64-bit product cannot overflow, however long the name is.
    if (value > INT32_MAX) return false;
  }
  if (value < 1) return false;
  *pid = std::int32_t(value);
  return true;
}

}  // namespace

int LinuxKernelProcesses::listAllPids(std::int32_t* buffer, std::size_t bytes) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  std::size_t const room = bytes / sizeof(std::int32_t);
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    std::int32_t pid = 0;
    if (!parsePid(entry->d_name, &pid)) continue;
    // Counting goes on when the buffer is full or null, so a result above the room tells the
    // caller that ids were left out. A 10-byte buffer has room for 2 ids.
    if (buffer != nullptr && std::size_t(count) < room) buffer[count] = pid;
    if (count < INT32_MAX) ++count;
  }
  closedir(dir);
  return count;
}

bool LinuxKernelProcesses::parentPid(std::int32_t pid, std::int32_t* parent) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields
  // start after the last ')'.
  char const* close = std::strrchr(text, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0;
  // For "42 (a) b) S 7" the scan starts after the last ')' and yields state S and parent 7. A
  // parent of 0 is accepted.
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2 || ppid < 0) return false;
  *parent = std::int32_t(ppid);
  return true;
}

int LinuxKernelProcesses::executablePath(std::int32_t pid, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/exe", int(pid));
  // readlink writes no NUL, so the returned length is the only mark of where the path ends.
  ssize_t n = readlink(link, buffer, size);
  if (n <= 0) return 0;
  // A path that filled the buffer may have been cut: treat it as unreadable.
  if (std::size_t(n) >= size) return 0;
  return int(n);
}

std::int32_t LinuxKernelProcesses::selfPid() {
  return std::int32_t(getpid());
}

KernelProcesses& linuxKernelProcesses() {
  static LinuxKernelProcesses table;
  return table;
}

FakeKernelProcesses::Row const* FakeKernelProcesses::find(std::int32_t pid) const {
  // rows_ is searched first, so a pid present in both lists is answered from rows_, and among
  // duplicates the earliest added wins.
  for (std::vector<Row> const* rows : {&rows_, &extra_}) {
    for (Row const& r : *rows) {
      if (r.pid == pid) return &r;
    }
  }
  return nullptr;
}

int FakeKernelProcesses::listAllPids(std::int32_t* buffer, std::size_t bytes) {
  ++listCalls;
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> pids;
  for (Row const& r : rows_) pids.push_back(r.pid);
  // Returns before the extra rows join: with 3 rows and 1 extra, the counting call says 3 and the
  // filling call 4.
  if (buffer == nullptr) return int(pids.size());
  for (Row const& r : extra_) pids.push_back(r.pid);
  std::size_t const room = bytes / sizeof(std::int32_t);
  std::copy_n(pids.begin(), std::min(room, pids.size()), buffer);
  return int(pids.size());
}

bool FakeKernelProcesses::parentPid(std::int32_t pid, std::int32_t* parent) {
  ++parentCalls;
  std::lock_guard lock(mutex_);
  Row const* r = find(pid);
  if (r == nullptr || r->vanished) return false;
  *parent = r->parent;
  return true;
}

int FakeKernelProcesses::executablePath(std::int32_t pid, char* buffer, std::uint32_t size) {
  ++pathCalls;
  std::lock_guard lock(mutex_);
  Row const* r = find(pid);
  // An exact fit is refused, as in the Linux table: a 10-byte path needs a size of at least 11.
  if (r == nullptr || r->vanished || r->path.empty() || r->path.size() >= size) return 0;
  std::memcpy(buffer, r->path.data(), r->path.size());
  return int(r->path.size());
}

void FakeKernelProcesses::add(Row const& row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(row);
}

void FakeKernelProcesses::remove(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  rows_.erase(
      std::remove_if(rows_.begin(), rows_.end(), [&](Row const& r) { return r.pid == pid; }),
      rows_.end());
}

void FakeKernelProcesses::setExtraListed(std::vector<Row> rows) {
  std::lock_guard lock(mutex_);
  extra_ = std::move(rows);
}

}  // namespace tarnel::audio::platform
