#pragma once

// The sequence-numbered AEAD session that protects data-frame payloads
// inside TLS: ChaCha20-Poly1305 (RFC 8439) under one 32-byte key for both
// directions, no associated data, and a nonce made from a per-direction
// counter (8 bytes big-endian, then 4 zero bytes). Each side seals with its
// encryptSeq and opens with its decryptSeq, so the first frame either way
// uses counter 0.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/error.h"

namespace brisk1::aead {

inline constexpr size_t NonceSize = 12;
inline constexpr size_t Overhead = 16;  // the Poly1305 tag
inline constexpr size_t KeySize = 32;

// ErrDecrypt: a payload shorter than the tag, or one whose tag does not
// verify under the expected counter. The cipher's own error is never passed
// on.
inline const platform::Error ErrDecrypt = platform::NewError("aead: decryption failed");

class cipher;  // session_internal.h

// Session is the AEAD state of one client session. Safe for use from several
// threads; but the peer opens frames in arrival order, so a caller that seals
// from more than one thread must hold one lock over sealing and writing.
//
// Locks: mu guards the counters and the opening context (opening runs under
// it); sealMu guards the sealing context. They are never held together: a
// seal takes its counter under mu, releases it, then seals under sealMu.
class Session {
 public:
  // NewSession returns a session with both counters at 0, or the cipher's
  // error when key is not 32 bytes long.
  static platform::Result<std::unique_ptr<Session>> NewSession(std::span<const uint8_t> key);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // SealTo takes the next encryptSeq (consumed even if the result is never
  // sent) and returns plaintext sealed: ciphertext then tag, 16 bytes
  // longer. When dst's capacity is at least that size the output reuses
  // dst's storage from its first byte; otherwise a new buffer is made.
  platform::Result<std::vector<uint8_t>> SealTo(std::vector<uint8_t> dst,
                                                std::span<const uint8_t> plaintext);
  // Seal is SealTo without a destination buffer.
  platform::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext);
  // SealInto is the allocation-free form: out must be exactly
  // plaintext.size() + Overhead bytes and must not overlap plaintext.
  platform::Error SealInto(std::span<uint8_t> out, std::span<const uint8_t> plaintext);

  // OpenTo opens ciphertext under the current decryptSeq and advances it;
  // ErrDecrypt leaves the counter unchanged. dst's storage is reused by the
  // same rule as SealTo.
  platform::Result<std::vector<uint8_t>> OpenTo(std::vector<uint8_t> dst,
                                                std::span<const uint8_t> ciphertext);
  // Open is OpenTo without a destination buffer.
  platform::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> ciphertext);
  // OpenInPlace opens data where it lies and returns the plaintext length
  // (data.size() - Overhead); same counter rules as OpenTo.
  platform::Result<size_t> OpenInPlace(std::span<uint8_t> data);

  // EncryptSeq and DecryptSeq report the counters (tests, diagnostics).
  uint64_t EncryptSeq();
  uint64_t DecryptSeq();

 private:
  Session(std::unique_ptr<cipher> s, std::unique_ptr<cipher> o);
  platform::Result<size_t> openLocked(std::span<const uint8_t> in, uint8_t* out);

  std::mutex mu;  // guards encryptSeq, decryptSeq and opener
  uint64_t encryptSeq = 0;
  uint64_t decryptSeq = 0;
  std::unique_ptr<cipher> opener;

  std::mutex sealMu;  // guards sealer; never held together with mu
  std::unique_ptr<cipher> sealer;
};

}  // namespace brisk1::aead
