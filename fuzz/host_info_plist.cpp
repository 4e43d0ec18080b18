// Arbitrary bytes into the Info.plist reader; whatever it accepts is written back as a list
// with its text escaped, which must read back to the same strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "audio/host/platform/bundle.h"

namespace {

std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  std::map<std::string, std::string> const values = tarnel::audio::platform::readInfoPlist(text);
  std::string list = "<plist><dict>";
  for (auto const& [key, value] : values) {
    list += "<key>" + escaped(key) + "</key><string>" + escaped(value) + "</string>";
  }
  list += "</dict></plist>";
  if (tarnel::audio::platform::readInfoPlist(list) != values) std::abort();
  return 0;
}
