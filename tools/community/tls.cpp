#include "community/tls.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace community {

namespace {

// The message names only the step that failed, not the library's own error.
util::Error sslError(const char* what) { return util::Errorf("test certificates: {} failed", what); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set so the key identifier extensions can be computed from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Null when the value text cannot be parsed for this extension.
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::unique_ptr<X509, X509Free> makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                                         EVP_PKEY* issuerKey) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 is X.509 v3, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so small clock differences do not reject it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer and is signed with the key passed as
  // issuerKey.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = issuer ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
                   : addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // keyid:always takes the issuer's subject key identifier, which the authority gets from its
  // "hash" extension.
  if (issuer) ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signed with SHA-256; any failure gives null.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

util::Result<std::unique_ptr<TestPKI>> TestPKI::Make() {
  auto pki = std::make_unique<TestPKI>(Key{});
  pki->caKey_.reset(EVP_EC_gen("P-256"));
  pki->serverKey_.reset(EVP_EC_gen("P-256"));
  if (!pki->caKey_ || !pki->serverKey_) return util::Fail(sslError("key generation"));
  pki->caCert_ = makeCert(pki->caKey_.get(), "Ovelio test authority", 1, nullptr, pki->caKey_.get());
  if (!pki->caCert_) return util::Fail(sslError("authority certificate"));
  pki->serverCert_ = makeCert(pki->serverKey_.get(), "127.0.0.1", 2, pki->caCert_.get(), pki->caKey_.get());
  if (!pki->serverCert_) return util::Fail(sslError("server certificate"));

  std::string path = (std::filesystem::temp_directory_path() / "community-ca-XXXXXX").string();
  // mkstemp replaces the trailing XXXXXX in place and creates the file, which is why the path must
  // be writable.
  int fd = mkstemp(path.data());
  if (fd < 0) return util::Fail(sslError("temporary file"));
  FILE* f = fdopen(fd, "w");
  // Without a stream, the descriptor is closed and the empty file removed.
  if (!f) {
    close(fd);
    unlink(path.c_str());
    return util::Fail(sslError("temporary file"));
  }
  bool written = PEM_write_X509(f, pki->caCert_.get()) == 1;
  // fclose is checked too, because buffered data may first fail to write there.
  written = fclose(f) == 0 && written;
  // Set even when writing failed, so the destructor still removes the file.
  pki->caFile_ = path;
  if (!written) return util::Fail(sslError("writing the authority certificate"));
  return pki;
}

TestPKI::~TestPKI() {
  // Removes the authority file when the TestPKI, and with it the server, goes away.
  if (!caFile_.empty()) unlink(caFile_.c_str());
}

}  // namespace community
