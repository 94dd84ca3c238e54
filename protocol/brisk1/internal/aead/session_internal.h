#pragma once

// What the aead package's tests need beyond its public header: the raw
// cipher (for the RFC 8439 known-answer vectors, which use associated data)
// and the nonce construction.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"
#include "protocol/brisk1/internal/aead/session.h"

struct evp_cipher_ctx_st;

namespace brisk1::aead {

// cipher is one ChaCha20-Poly1305 context keyed once; each call sets a new
// nonce. Not safe for concurrent use: Session guards each one with a lock.
class cipher {
 public:
  static platform::Result<std::unique_ptr<cipher>> New(std::span<const uint8_t> key, bool encrypt);
  ~cipher();
  cipher(const cipher&) = delete;
  cipher& operator=(const cipher&) = delete;
  // Seal writes in.size() + Overhead bytes to out (which may equal in).
  platform::Error Seal(const std::array<uint8_t, NonceSize>& nonce, std::span<const uint8_t> aad,
                       std::span<const uint8_t> in, uint8_t* out);
  // Open writes in.size() - Overhead bytes to out (which may equal in);
  // false when the tag does not verify.
  bool Open(const std::array<uint8_t, NonceSize>& nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out);

 private:
  explicit cipher(evp_cipher_ctx_st* c) : ctx(c) {}
  evp_cipher_ctx_st* ctx;  // owned
};

// nonceFromCounter builds the 12-byte nonce for a counter value.
std::array<uint8_t, NonceSize> nonceFromCounter(uint64_t counter);

}  // namespace brisk1::aead
