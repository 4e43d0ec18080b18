/*
 * Hashes the bytes with a single OpenSSL call and spells each digest byte as two hexadecimal
 * digits, high half first, so 0x3f becomes "3f"; a failed call gives an empty string.
 */
#include "audio/host/platform/sha256.h"

#include <openssl/evp.h>

namespace tarnel::audio::platform {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t(length) * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tarnel::audio::platform
