// A process activity: stands in for the system call that keeps a process responsive (no idle
// throttling) while it serves live output. Linux has no such switch for user processes, so an
// activity only records its options and reason; begin and end may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace fr::platform {

struct ProcessActivity {
  uint64_t options = 0;
  std::string reason;
};

// Begins an activity; it lasts until endProcessActivity is given the token.
std::shared_ptr<ProcessActivity> beginProcessActivity(uint64_t options, const std::string& reason);
void endProcessActivity(const std::shared_ptr<ProcessActivity>& token);
// Activities begun and not ended.
int activeProcessActivities();

}  // namespace fr::platform
