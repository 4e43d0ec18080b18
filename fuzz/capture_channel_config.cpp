// Arbitrary bytes as the channel configuration the host puts in the program's environment: the
// reader never crashes, accepts no address that would name another socket than the host's file,
// and leaves the record alone when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/capture_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarnel::ChannelConfig config;
  config.address = "unchanged";
  config.token = "unchanged";
  if (!tarnel::parseChannelConfig(text, config)) {
    if (config.address != "unchanged" || config.token != "unchanged") std::abort();
    return 0;
  }
  // A zero byte would cut the socket path short or turn it into an abstract name.
  if (config.address.find('\0') != std::string::npos) std::abort();
  return 0;
}
