#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made at run time for tests;
// the authority's certificate is written to a temporary PEM file for the client to trust.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace community {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class TestPKI {
 public:
  static util::Result<std::unique_ptr<TestPKI>> Make();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  X509* serverCert() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }
  // The authority's certificate in PEM form, on disk until this object goes.
  const std::string& caFile() const { return caFile_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit TestPKI(Key) {}

 private:
  std::unique_ptr<EVP_PKEY, KeyFree> caKey_, serverKey_;
  std::unique_ptr<X509, X509Free> caCert_, serverCert_;
  std::string caFile_;
};

}  // namespace community
