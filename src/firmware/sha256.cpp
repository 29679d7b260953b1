/*
 * Computes SHA-256 through an OpenSSL EVP context held in an opaque State and freed with
 * EVP_MD_CTX_free. The constructor initializes it, Update feeds bytes in any number of pieces, and
 * Hex finalizes and formats the digest. Sha256Hex does all three for one buffer.
 */
#include "firmware/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "util/format.h"

namespace firmware {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // Only allocation can fail here, and that is a fault, not an error value.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const unsigned char> data) {
  EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size());
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32, so util::Hex yields 64 digits.
  EVP_DigestFinal_ex(s_->ctx.get(), md, &n);
  return util::Hex(std::span<const unsigned char>(md, n));
}

std::string Sha256Hex(std::span<const unsigned char> data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

}  // namespace firmware
