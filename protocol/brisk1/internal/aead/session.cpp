/*
 * Wraps OpenSSL's ChaCha20-Poly1305 contexts in a cipher that is keyed once and given a fresh
 * nonce on each call, and builds Session from two of them: one that only seals and one that only
 * opens. A seal reserves its counter under mu, releases it, then encrypts under sealMu. An open
 * runs entirely under mu and advances decryptSeq only after the tag verifies. The vector-returning
 * forms size their buffer and then delegate to SealInto or openLocked.
 */
#include "protocol/brisk1/internal/aead/session.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/openssl_errors.h"
#include "protocol/brisk1/internal/aead/session_internal.h"

namespace brisk1::aead {

// Bytes 0..7 hold the counter big-endian and bytes 8..11 stay zero from the value-initialisation;
// for example, 0x0102030405060708 gives 01 02 03 04 05 06 07 08 00 00 00 00.
std::array<uint8_t, NonceSize> nonceFromCounter(uint64_t counter) {
  std::array<uint8_t, NonceSize> n{};
  for (int i = 0; i < 8; i++) {
    // For i = 0 the shift is 56, which takes the top byte; for i = 7 it is 0, which takes the
    // lowest.
    n[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  }
  return n;
}

// The key length is checked before any context is allocated. Once the unique_ptr holds the
// context, an init failure frees it through the destructor.
platform::Result<std::unique_ptr<cipher>> cipher::New(std::span<const uint8_t> key, bool encrypt) {
  if (key.size() != KeySize) {
    return platform::Errorf("chacha20poly1305: bad key length");
  }
  // Cleared so that, on failure, the queue holds only entries from the calls below.
  ERR_clear_error();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return platform::Errorf("aead: new cipher context: {}", platform::OpenSSLErrors());
  }
  std::unique_ptr<cipher> c(new cipher(ctx));  // owns ctx from here on
  // The key is set once here and the nonce is left null. Seal and Open supply the nonce on each
  // call by re-initialising with null cipher and key, which keeps the key. The encrypt flag fixes
  // the direction for the context's whole life.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return platform::Errorf("aead: init cipher: {}", platform::OpenSSLErrors());
  }
  return c;
}

cipher::~cipher() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule

platform::Error cipher::Seal(const std::array<uint8_t, NonceSize>& nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> in,
                             uint8_t* out) {
  int n = 0;
  int fin = 0;
  // The calls short-circuit, so the first failing step ends the chain. The AAD update passes a
  // null output, so it only feeds authentication. The ciphertext takes in.size() bytes and the tag
  // is written at out + in.size().
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, Overhead, out + in.size()) != 1) {
    return platform::Errorf("aead: seal: {}", platform::OpenSSLErrors());
  }
  return platform::Error();
}

bool cipher::Open(const std::array<uint8_t, NonceSize>& nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> in, uint8_t* out) {
  // The precondition is in.size() >= Overhead, and both Session callers check it first, because
  // this subtraction is unsigned.
  size_t textLen = in.size() - Overhead;
  // The tag is copied out first: with out == in the decryption below would
  // not touch it, but a copy keeps SET_TAG independent of the buffer.
  uint8_t tag[Overhead];
  std::copy(in.begin() + static_cast<ptrdiff_t>(textLen), in.end(), tag);
  int n = 0;
  int fin = 0;
  // The tag must be set before DecryptFinal_ex, which is where it is checked. On false, out may
  // already hold unverified bytes, and callers must not use them.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() ||
             EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, out, &n, in.data(), static_cast<int>(textLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, Overhead, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
  // Only a failure leaves entries on the thread's error queue; clearing it
  // on every packet would cost several per cent of the open itself.
  if (!ok) {
    ERR_clear_error();
  }
  return ok;
}

// The parameters come in sealer-then-opener order, while the members are declared opener first.
// NewSession passes them in the parameter order.
Session::Session(std::unique_ptr<cipher> s, std::unique_ptr<cipher> o)
    : opener(std::move(o)), sealer(std::move(s)) {}

Session::~Session() = default;

// Both contexts come from the same key, one per direction. On the opener's failure, the sealer
// already built is freed when s goes out of scope.
platform::Result<std::unique_ptr<Session>> Session::NewSession(std::span<const uint8_t> key) {
  auto s = cipher::New(key, true);
  if (!s.Ok()) {
    return s.GetError();
  }
  auto o = cipher::New(key, false);
  if (!o.Ok()) {
    return o.GetError();
  }
  return std::unique_ptr<Session>(new Session(std::move(s.Value()), std::move(o.Value())));
}

platform::Error Session::SealInto(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Post-increment means the first seal uses counter 0. The counter is consumed even if the seal
    // below fails.
    seq = encryptSeq++;
  }
  auto nonce = nonceFromCounter(seq);
  // mu is already released here, so opens on other threads do not wait for this encryption.
  std::lock_guard<std::mutex> lock(sealMu);
  return sealer->Seal(nonce, {}, plaintext, out.data());
}

platform::Result<std::vector<uint8_t>> Session::SealTo(std::vector<uint8_t> dst,
                                                       std::span<const uint8_t> plaintext) {
  size_t need = plaintext.size() + Overhead;
  // Replacing dst, rather than resizing it, means a reallocation never copies its old bytes. For
  // example, a 5-byte plaintext needs 21 bytes, so a capacity of 64 keeps the same storage.
  if (dst.capacity() < need) {
    dst = std::vector<uint8_t>();
  }
  dst.resize(need);
  if (platform::Error e = SealInto(dst, plaintext); e.Failed()) {
    return e;
  }
  return dst;
}

platform::Result<std::vector<uint8_t>> Session::Seal(std::span<const uint8_t> plaintext) {
  return SealTo({}, plaintext);
}

// The caller holds mu. decryptSeq moves only after verification, so a corrupted or forged frame
// leaves the counter at the value the next genuine frame needs.
platform::Result<size_t> Session::openLocked(std::span<const uint8_t> in, uint8_t* out) {
  if (!opener->Open(nonceFromCounter(decryptSeq), {}, in, out)) {
    return ErrDecrypt;
  }
  decryptSeq++;
  return in.size() - Overhead;
}

platform::Result<std::vector<uint8_t>> Session::OpenTo(std::vector<uint8_t> dst,
                                                       std::span<const uint8_t> ciphertext) {
  // Short input is rejected before the lock, and cipher::Open is never called with fewer than 16
  // bytes.
  if (ciphertext.size() < Overhead) {
    return ErrDecrypt;
  }
  size_t need = ciphertext.size() - Overhead;
  std::lock_guard<std::mutex> lock(mu);
  if (dst.capacity() < need) {
    dst = std::vector<uint8_t>();
  }
  dst.resize(need);
  auto n = openLocked(ciphertext, dst.data());
  if (!n.Ok()) {
    return n.GetError();
  }
  return dst;
}

platform::Result<std::vector<uint8_t>> Session::Open(std::span<const uint8_t> ciphertext) {
  return OpenTo({}, ciphertext);
}

platform::Result<size_t> Session::OpenInPlace(std::span<uint8_t> data) {
  if (data.size() < Overhead) {
    return ErrDecrypt;
  }
  std::lock_guard<std::mutex> lock(mu);
  // out equals in; cipher::Open copies the tag aside before decrypting over the ciphertext.
  return openLocked(data, data.data());
}

uint64_t Session::EncryptSeq() {
  std::lock_guard<std::mutex> lock(mu);
  return encryptSeq;
}

uint64_t Session::DecryptSeq() {
  std::lock_guard<std::mutex> lock(mu);
  return decryptSeq;
}

}  // namespace brisk1::aead
