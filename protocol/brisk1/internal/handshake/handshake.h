#pragma once

// The brisk1 handshake, run raw on a TLS stream right after the TLS
// handshake and before any frame: export 64 bytes of keying material and
// split them into four keys, send the 81-byte client hello authenticated
// with HMAC-SHA256 under KAuth, read the server hello (session ID, policy
// text, Ed25519 signature) and check the signature when a server key is
// pinned. The record key is then derived from KMux (kdf.cpp).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/io.h"

namespace brisk1::handshake {

inline constexpr size_t ExporterKeyLen = 64;
inline constexpr size_t KeyCtrlLen = 16;
inline constexpr size_t KeyMuxLen = 16;
inline constexpr size_t KeyRekeyLen = 16;
inline constexpr size_t KeyAuthLen = 16;
inline constexpr size_t ClientHelloB1Size = 81;
inline constexpr size_t SessionIDLen = 16;
inline constexpr size_t Auth2Len = 64;
inline constexpr size_t MaxPolicyLen = 1024;
inline constexpr size_t AEADKeySize = 32;
inline constexpr uint8_t WireVersionByte = 1;
// ExporterLabel is the exporter label: 15 ASCII bytes, no terminator.
inline constexpr std::string_view ExporterLabel = "EXPORTER-BRISK1";
// ExporterContext is the exporter context: present and zero bytes long.
inline constexpr std::span<const uint8_t> ExporterContext{};

// ErrServerHello: the server hello announces a policy longer than
// MaxPolicyLen.
inline const platform::Error ErrServerHello =
    platform::NewError("handshake: invalid SERVER_HELLO_B1");
// ErrAuth: a server key is pinned and the server hello's signature does not
// verify with it.
inline const platform::Error ErrAuth = platform::NewError("handshake: auth verification failed");

// B1State is what one handshake learns. Only KMux (through the record key)
// and the policy outlive the handshake; the keys are wiped on destruction.
struct B1State {
  std::array<uint8_t, KeyCtrlLen> KCtrl{};    // exporter bytes 0..15, kept, unused
  std::array<uint8_t, KeyMuxLen> KMux{};      // 16..31, input of the record key
  std::array<uint8_t, KeyRekeyLen> KRekey{};  // 32..47, kept, unused
  std::array<uint8_t, KeyAuthLen> KAuth{};    // 48..63, HMAC key of the client hello
  std::array<uint8_t, SessionIDLen> SessionID{};
  std::vector<uint8_t> ResumeToken;  // never filled by the client
  std::vector<uint8_t> Policy;       // the server's policy text; empty when it sent none

  B1State() = default;
  B1State(const B1State&) = default;
  B1State(B1State&&) = default;
  B1State& operator=(const B1State&) = default;
  B1State& operator=(B1State&&) = default;
  ~B1State();
};

// ClientHelloB1 is the client hello's fields, 81 bytes on the wire.
struct ClientHelloB1 {
  uint8_t Version = WireVersionByte;
  std::array<uint8_t, 32> ClientPub{};
  uint64_t Timestamp = 0;  // this client always sends 0
  std::array<uint8_t, 8> Nonce{};
  std::array<uint8_t, 32> AuthHMAC{};
};

// ServerHelloB1 is the decoded server hello.
struct ServerHelloB1 {
  std::array<uint8_t, SessionIDLen> SessionID{};
  uint16_t PolicyLen = 0;
  std::vector<uint8_t> Policy;
  std::array<uint8_t, Auth2Len> Auth2{};
};

// ExportKeys asks conn's TLS exporter for ExporterKeyLen bytes under
// ExporterLabel and ExporterContext and fills the four keys of state. Any
// exporter failure, or a short result, gives errExporter ("handshake: TLS
// exporter failed"); the exporter's own error is not passed on.
platform::Error ExportKeys(platform::TLSStream& conn, B1State& state);

// WriteClientHelloB1 writes the 81-byte client hello with clientPub, a fresh
// random nonce, timestamp 0 and the HMAC-SHA256 under state.KAuth over the
// first 49 bytes, in one write. Returns the random source's error (before
// writing) or the write's.
platform::Error WriteClientHelloB1(platform::Writer& w, const B1State& state,
                                   std::span<const uint8_t, 32> clientPub);

// ReadServerHelloB1 reads the server hello. A policy length above
// MaxPolicyLen gives ErrServerHello with nothing more read. With a pinned
// key (serverPubKey not empty) the signature over session ID, length bytes
// and policy must verify, else ErrAuth and state is unchanged; a pinned key
// that is not 32 bytes long can verify nothing and also gives ErrAuth.
// Without one the signature is read and ignored. On success the session ID
// and (if any) the policy are copied into state. Read errors, ErrEOF and
// ErrUnexpectedEOF pass through unchanged.
platform::Result<ServerHelloB1> ReadServerHelloB1(platform::Reader& r, B1State& state,
                                                  std::span<const uint8_t> serverPubKey);

// ClientTLS runs the whole handshake on conn, whose TLS handshake is
// complete: export keys, write the client hello with 32 random bytes as
// ClientPub, read the server hello. Returns the state or the first error.
// Never closes conn.
platform::Result<B1State> ClientTLS(platform::TLSStream& conn,
                                    std::span<const uint8_t> serverPubKey);

// DeriveAEADKeyFromB1 returns the record key: HKDF-SHA256 (RFC 5869) with
// KMux as input keying material, no salt, info "BRISK/1.0 AEAD key" and 32
// bytes of output. The caller wipes it when done.
platform::Result<std::array<uint8_t, AEADKeySize>> DeriveAEADKeyFromB1(const B1State& state);

}  // namespace brisk1::handshake
