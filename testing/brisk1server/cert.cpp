// Key material of the test server: a self-signed certificate made at start
// and the Ed25519 key that signs the server hello.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/openssl_errors.h"
#include "platform/owned.h"
#include "testing/brisk1server/server.h"

namespace brisk1server {

namespace {

using platform::FreeWith;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Builds one extension from OpenSSL's text syntax, such as "critical,CA:FALSE", with the
// certificate as both issuer and subject and no config database. It appends the extension at the
// end of the list (-1). It returns false if the text does not parse or the add fails. ExtPtr frees
// the local extension object on every path.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

platform::Result<CertificateAndKey> GenerateCertificate(const std::vector<std::string>& names) {
  // Empties the thread's OpenSSL error queue so that OpenSSLErrors in the messages below reports
  // only failures from this call.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    return platform::Errorf("generate certificate: {}", platform::OpenSSLErrors());
  }
  std::string san;
  for (const std::string& n : names) {
    in6_addr scratch;
    bool ip = inet_pton(AF_INET, n.c_str(), &scratch) == 1 ||
              inet_pton(AF_INET6, n.c_str(), &scratch) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  uint64_t serial = 0;
  // A random 64-bit serial. It is shifted right by one below, so the stored value stays under
  // 2^63.
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The common name is the first listed name. An empty list falls back to "brisk1server".
  std::string cn = names.empty() ? "brisk1server" : names.front();
  // The && chain stops at the first failing step. Version value 2 means X.509 v3. The certificate
  // is valid from one hour in the past, which allows for clock skew, to about ten years ahead. The
  // issuer equals the subject and the key signs its own certificate with SHA-256. The SAN
  // extension is left out when there are no names.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            (san.empty() || addExtension(cert.get(), NID_subject_alt_name, san)) &&
            addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
            addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    return platform::Errorf("generate certificate: {}", platform::OpenSSLErrors());
  }
  // Both PEM encodings go to memory BIOs. The private key is written unencrypted, because no
  // cipher is given.
  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return platform::Errorf("encode certificate: {}", platform::OpenSSLErrors());
  }
  return CertificateAndKey{bioText(certOut.get()), bioText(keyOut.get())};
}

// Rebuilds the Ed25519 key from the raw seed and returns its 32-byte public half. A seed OpenSSL
// will not accept, such as one of the wrong length, leaves key null and yields an error.
platform::Result<std::vector<uint8_t>> Ed25519PublicKey(std::span<const uint8_t> seed) {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::vector<uint8_t> pub(32);
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return platform::Errorf("ed25519 key: {}", platform::OpenSSLErrors());
  }
  return pub;
}

// Signs the message with the key rebuilt from the seed on each call. Ed25519 is one-shot, so
// EVP_DigestSignInit takes no digest and EVP_DigestSign hashes and signs in one step into the
// 64-byte buffer.
platform::Result<std::vector<uint8_t>> Ed25519Sign(std::span<const uint8_t> seed,
                                                   std::span<const uint8_t> message) {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtxPtr md(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return platform::Errorf("ed25519 sign: {}", platform::OpenSSLErrors());
  }
  return sig;
}

}  // namespace brisk1server
