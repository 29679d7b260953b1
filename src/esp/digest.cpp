/*
 * Computes the 16-byte MD5 digest of a byte span with a single OpenSSL call.
 */
#include "esp/digest.h"

#include <openssl/evp.h>

namespace esp {

std::array<unsigned char, 16> md5(std::span<const unsigned char> data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

}  // namespace esp
