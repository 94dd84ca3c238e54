// The primitives of the handshake over OpenSSL: random bytes, HMAC-SHA256,
// HKDF-SHA256 and Ed25519 verification.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/openssl_errors.h"
#include "platform/owned.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {

namespace {

using platform::FreeWith;

}  // namespace

// Only the four exporter-derived keys are wiped; SessionID and Policy are left as they are.
// OPENSSL_cleanse is used so the wipe is not dropped as a dead store.
B1State::~B1State() {
  OPENSSL_cleanse(KCtrl.data(), KCtrl.size());
  OPENSSL_cleanse(KMux.data(), KMux.size());
  OPENSSL_cleanse(KRekey.data(), KRekey.size());
  OPENSSL_cleanse(KAuth.data(), KAuth.size());
}

platform::Error randomBytes(std::span<uint8_t> out) {
  // Cleared so that, on failure, OpenSSLErrors reports only RAND_bytes' entries.
  ERR_clear_error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return platform::Errorf("crypto/rand: {}", platform::OpenSSLErrors());
  }
  return platform::Error();
}

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The output is zero-initialised, so an HMAC failure returns 32 zero bytes.
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // HMAC over SHA-256 cannot fail for in-memory inputs short of memory
  // exhaustion; a failure leaves zeros, which no peer accepts.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

platform::Result<std::vector<uint8_t>> hkdfSha256(std::span<const uint8_t> ikm,
                                                  std::span<const uint8_t> salt,
                                                  std::span<const uint8_t> info, size_t length) {
  ERR_clear_error();
  // HKDF is fetched from the default library context on every call. Both the KDF and its context
  // are freed on every return through their unique_ptrs.
  std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) {
    return platform::Errorf("hkdf: {}", platform::OpenSSLErrors());
  }
  std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) {
    return platform::Errorf("hkdf: {}", platform::OpenSSLErrors());
  }
  // A writable array, because the utf8 param takes a non-const char pointer.
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the buffers are only read.
  auto* ikmPtr = const_cast<uint8_t*>(ikm.data());
  auto* saltPtr = const_cast<uint8_t*>(salt.data());
  auto* infoPtr = const_cast<uint8_t*>(info.data());
  // Five slots cover the most that can be used: digest, key, salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikmPtr, ikm.size());
  if (!salt.empty()) {
    // Without a salt OpenSSL uses HashLen zero bytes, the RFC 5869 default.
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltPtr, salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoPtr, info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // The requested length sets the output size; on derive failure the vector is discarded and an
  // error returned.
  std::vector<uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return platform::Errorf("hkdf: {}", platform::OpenSSLErrors());
  }
  return out;
}

bool verifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  // A wrong size returns false before any OpenSSL object is made.
  if (publicKey.size() != 32 || signature.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  // A null key, from bytes OpenSSL rejects, or a failed context allocation, gives false through
  // short-circuiting.
  bool ok = key && md &&
            EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Cleared on both outcomes, because a rejected signature or key leaves entries on the thread's
  // queue.
  ERR_clear_error();
  return ok;
}

}  // namespace brisk1::handshake
