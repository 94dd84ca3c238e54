/*
 * Encodes and sends the client hello, then reads and checks the server hello. The client hello is
 * laid out as byte 0 version, 1..32 ClientPub, 33..40 timestamp big-endian, 41..48 nonce, and
 * 49..80 an HMAC over bytes 0..48. The server hello is read field by field: a 16-byte session ID,
 * a 2-byte big-endian policy length, the policy, then a 64-byte signature, which is verified only
 * when a server key is given.
 */
#include <algorithm>

#include "protocol/brisk1/internal/handshake/handshake.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {

platform::Error WriteClientHelloB1(platform::Writer& w, const B1State& state,
                                   std::span<const uint8_t, 32> clientPub) {
  ClientHelloB1 hello;
  hello.Version = WireVersionByte;
  std::copy(clientPub.begin(), clientPub.end(), hello.ClientPub.begin());
  // A random failure returns before anything is written.
  if (platform::Error e = randomBytes(hello.Nonce); e.Failed()) {
    return e;
  }
  hello.Timestamp = 0;

  std::array<uint8_t, ClientHelloB1Size> wire{};
  wire[0] = hello.Version;
  std::copy(hello.ClientPub.begin(), hello.ClientPub.end(), wire.begin() + 1);
  // Big-endian, with i = 0 taking the top byte. The timestamp is 0, so bytes 33..40 are all zero.
  for (int i = 0; i < 8; i++) {
    wire[33 + static_cast<size_t>(i)] = static_cast<uint8_t>(hello.Timestamp >> (56 - 8 * i));
  }
  std::copy(hello.Nonce.begin(), hello.Nonce.end(), wire.begin() + 41);
  // The HMAC covers bytes 0..48, which must be filled first; its 32 bytes complete the 81-byte
  // hello at offset 49.
  hello.AuthHMAC = hmacSha256(state.KAuth, std::span(wire).first(clientHelloAuthLen));
  std::copy(hello.AuthHMAC.begin(), hello.AuthHMAC.end(), wire.begin() + clientHelloAuthLen);
  return w.Write(wire);
}

platform::Result<ServerHelloB1> ReadServerHelloB1(platform::Reader& r, B1State& state,
                                                  std::span<const uint8_t> serverPubKey) {
  ServerHelloB1 hello;
  if (platform::Error e = platform::ReadFull(r, hello.SessionID); e.Failed()) {
    return e;
  }
  std::array<uint8_t, 2> lenBytes{};
  if (platform::Error e = platform::ReadFull(r, lenBytes); e.Failed()) {
    return e;
  }
  // Big-endian: bytes 0x01 0x00 give 256.
  hello.PolicyLen = static_cast<uint16_t>(lenBytes[0] << 8 | lenBytes[1]);
  // Checked before the policy is sized or read, so an oversized length reads nothing more.
  if (hello.PolicyLen > MaxPolicyLen) {
    return ErrServerHello;
  }
  if (hello.PolicyLen > 0) {
    hello.Policy.resize(hello.PolicyLen);
    if (platform::Error e = platform::ReadFull(r, hello.Policy); e.Failed()) {
      return e;
    }
  }
  if (platform::Error e = platform::ReadFull(r, hello.Auth2); e.Failed()) {
    return e;
  }
  // Without a pinned key, the 64 signature bytes have still been consumed from the stream but are
  // not checked.
  if (!serverPubKey.empty()) {
    // The signed message is the hello up to the signature, with the length
    // bytes as received.
    std::vector<uint8_t> signedMsg;
    signedMsg.reserve(SessionIDLen + 2 + hello.Policy.size());
    signedMsg.insert(signedMsg.end(), hello.SessionID.begin(), hello.SessionID.end());
    signedMsg.insert(signedMsg.end(), lenBytes.begin(), lenBytes.end());
    signedMsg.insert(signedMsg.end(), hello.Policy.begin(), hello.Policy.end());
    if (!verifyEd25519(serverPubKey, signedMsg, hello.Auth2)) {
      return ErrAuth;
    }
  }
  // state is written only after every read and any verification succeed.
  state.SessionID = hello.SessionID;
  // An empty policy leaves state.Policy as it was.
  if (!hello.Policy.empty()) {
    state.Policy = hello.Policy;
  }
  return hello;
}

}  // namespace brisk1::handshake
