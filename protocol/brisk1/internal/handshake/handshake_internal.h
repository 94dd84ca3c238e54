#pragma once

// The handshake's internal pieces: its own errors and the crypto primitives
// behind it, visible to its tests (known-answer vectors) and to the test
// server, which computes the same values from the other side.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "protocol/brisk1/internal/handshake/handshake.h"

namespace brisk1::handshake {

// errExporter: the TLS exporter failed or returned fewer bytes than asked.
inline const platform::Error errExporter = platform::NewError("handshake: TLS exporter failed");

// aeadKeyInfo is the HKDF info of the record key (18 bytes, no terminator).
inline constexpr std::string_view aeadKeyInfo = "BRISK/1.0 AEAD key";

// clientHelloAuthLen is the part of the client hello the HMAC covers.
inline constexpr size_t clientHelloAuthLen = 49;

// randomBytes fills out from the secure random source.
platform::Error randomBytes(std::span<uint8_t> out);

// hkdfSha256 is HKDF (RFC 5869) with SHA-256; an empty salt means the
// RFC's default of 32 zero bytes.
platform::Result<std::vector<uint8_t>> hkdfSha256(std::span<const uint8_t> ikm,
                                                  std::span<const uint8_t> salt,
                                                  std::span<const uint8_t> info, size_t length);

// hmacSha256 is HMAC (RFC 2104) with SHA-256.
std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// verifyEd25519 checks a plain Ed25519 signature (RFC 8032: no pre-hash, no
// context); false for a key that is not 32 bytes or a signature that is not
// 64.
bool verifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace brisk1::handshake
