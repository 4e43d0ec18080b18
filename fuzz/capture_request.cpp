// Arbitrary bytes as the capture request the host puts in the program's environment: the reader
// never crashes, an accepted request has a usable frame rate, and a refused one leaves the
// request as it was with a sentence that says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/capture_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarnel::CaptureRequest request;
  request.sourceName = "unchanged";
  request.frameRate = 0;
  std::string error;
  if (!tarnel::parseCaptureRequest(text, request, error)) {
    if (request.sourceName != "unchanged" || request.frameRate != 0) std::abort();
    if (error.rfind("The capture request is ", 0) != 0 || error.back() != '.') std::abort();
    return 0;
  }
  if (!error.empty()) std::abort();
  if (request.frameRate < 1 || request.frameRate > 240) std::abort();
  return 0;
}
