/*
 * Derives the session's AEAD key as HKDF-SHA256 over KMux with no salt and the aeadKeyInfo label,
 * returns a copy in a fixed array, and wipes the intermediate output with OPENSSL_cleanse.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "protocol/brisk1/internal/handshake/handshake.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {

platform::Result<std::array<uint8_t, AEADKeySize>> DeriveAEADKeyFromB1(const B1State& state) {
  auto okm = hkdfSha256(state.KMux, {}, platform::AsBytes(aeadKeyInfo), AEADKeySize);
  if (!okm.Ok()) {
    return okm.GetError();
  }
  std::array<uint8_t, AEADKeySize> key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return key;
}

}  // namespace brisk1::handshake
