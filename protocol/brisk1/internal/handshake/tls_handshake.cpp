/*
 * Runs the client side of the handshake over an established TLS stream in a fixed order: export
 * keys, send a client hello carrying 32 fresh random bytes, then read the server hello and check
 * it against serverPubKey. The first failure is returned as is, and later steps do not run.
 */
#include <openssl/crypto.h>

#include "protocol/brisk1/internal/handshake/handshake.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {

platform::Result<B1State> ClientTLS(platform::TLSStream& conn,
                                    std::span<const uint8_t> serverPubKey) {
  B1State state;
  if (platform::Error e = ExportKeys(conn, state); e.Failed()) {
    return e;
  }
  // ClientPub is fresh randomness per handshake; no key pair is made.
  std::array<uint8_t, 32> clientPub{};
  if (platform::Error e = randomBytes(clientPub); e.Failed()) {
    return e;
  }
  if (platform::Error e = WriteClientHelloB1(conn, state, clientPub); e.Failed()) {
    return e;
  }
  auto hello = ReadServerHelloB1(conn, state, serverPubKey);
  if (!hello.Ok()) {
    return hello.GetError();
  }
  return state;
}

}  // namespace brisk1::handshake
