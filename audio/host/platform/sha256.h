#pragma once
// Stands in for the platform's digest service: SHA-256 from OpenSSL's libcrypto. Any thread.

#include <string>
#include <string_view>

namespace tarnel::audio::platform {

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace tarnel::audio::platform
