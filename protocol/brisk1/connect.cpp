/*
 * Runs the client side of the handshake over an established TLS stream, derives the record key
 * from the resulting state, and builds a ClientSession from an AEAD session and the server's
 * policy. Any failing step returns its error unchanged.
 */
#include <openssl/crypto.h>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/internal/handshake/handshake.h"

namespace brisk1 {

platform::Result<std::unique_ptr<ClientSession>> Connect(platform::TLSStream& conn,
                                                         const ConnectOptions* opts) {
  // With no options the key stays empty, and the tests show that the server's signature then goes
  // unchecked.
  std::span<const uint8_t> key;
  if (opts != nullptr) {
    key = opts->ServerPubKey;
  }
  auto state = handshake::ClientTLS(conn, key);
  if (!state.Ok()) {
    return state.GetError();
  }
  auto recordKey = handshake::DeriveAEADKeyFromB1(*state);
  if (!recordKey.Ok()) {
    return recordKey.GetError();
  }
  auto seal = aead::Session::NewSession(*recordKey);
  // The derived key is wiped before the session result is checked, so it is cleared on both the
  // success and the failure path.
  OPENSSL_cleanse(recordKey->data(), recordKey->size());
  if (!seal.Ok()) {
    return seal.GetError();
  }
  return std::make_unique<ClientSession>(std::move(seal.Value()), state->Policy);
}

platform::Result<std::unique_ptr<ClientSession>> ConnectWithOptions(platform::TLSStream& conn,
                                                                    const ConnectOptions* opts) {
  return Connect(conn, opts);
}

}  // namespace brisk1
