/*
 * Tracks how many activities are open in one process-wide atomic counter: beginning one adds to it
 * and returns a fresh token, and ending a null token changes nothing.
 */
#include "framerelay/platform/process_activity.h"

#include <atomic>

namespace fr::platform {

namespace {
std::atomic<int> active{0};
}

std::shared_ptr<ProcessActivity> beginProcessActivity(uint64_t options, const std::string& reason) {
  auto token = std::make_shared<ProcessActivity>();
  token->options = options;
  token->reason = reason;
  active.fetch_add(1);
  return token;
}

void endProcessActivity(const std::shared_ptr<ProcessActivity>& token) {
  if (token) active.fetch_sub(1);
}

int activeProcessActivities() {
  return active.load();
}

}  // namespace fr::platform
