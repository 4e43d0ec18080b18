// The kernel's process table: stands in for the process listing, the BSD information (for the
// parent process id) and the executable-path query of the macOS kernel. The Linux table reads
// /proc; the fake answers from rows a test scripts and counts the calls.
//
// Threads: every operation may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnel::audio::platform {

class KernelProcesses {
 public:
  virtual ~KernelProcesses() = default;
  // With a null buffer: the number of processes now. Otherwise fills up to bytes ÷ 4 process
  // ids and returns how many the kernel listed (which may exceed what fit). ≤ 0 on failure.
  virtual int listAllPids(std::int32_t* buffer, std::size_t bytes) = 0;
  // The parent of a process; false when its record cannot be read whole (it has gone).
  virtual bool parentPid(std::int32_t pid, std::int32_t* parent) = 0;
  // Writes the executable path (no NUL needed); returns its length, ≤ 0 on failure.
  virtual int executablePath(std::int32_t pid, char* buffer, std::uint32_t size) = 0;
  // This program's process id.
  virtual std::int32_t selfPid() = 0;
};

// /proc: the numeric entries, the parent field of /proc/<pid>/stat, the /proc/<pid>/exe link.
class LinuxKernelProcesses final : public KernelProcesses {
 public:
  int listAllPids(std::int32_t* buffer, std::size_t bytes) override;
  bool parentPid(std::int32_t pid, std::int32_t* parent) override;
  int executablePath(std::int32_t pid, char* buffer, std::uint32_t size) override;
  std::int32_t selfPid() override;
};

// The process's Linux table.
KernelProcesses& linuxKernelProcesses();

// Scripted rows. A row marked vanished is listed but its record and path cannot be read; the
// extra rows are listed by every filled listing but not counted (processes that started
// between the count and the list).
class FakeKernelProcesses final : public KernelProcesses {
 public:
  struct Row {
    std::int32_t pid = 0;
    std::int32_t parent = 0;
    std::string path;  // empty: the path cannot be read
    bool vanished = false;
  };

  int listAllPids(std::int32_t* buffer, std::size_t bytes) override;
  bool parentPid(std::int32_t pid, std::int32_t* parent) override;
  int executablePath(std::int32_t pid, char* buffer, std::uint32_t size) override;
  std::int32_t selfPid() override { return self.load(); }

  void add(Row const& row);
  void remove(std::int32_t pid);
  // Rows that every filled listing adds after the counted ones.
  void setExtraListed(std::vector<Row> rows);

  std::atomic<std::int32_t> self{4000};
  std::atomic<int> listCalls{0};
  std::atomic<int> parentCalls{0};
  std::atomic<int> pathCalls{0};

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
  std::vector<Row> extra_;
  Row const* find(std::int32_t pid) const;  // mutex_ held
};

}  // namespace tarnel::audio::platform
