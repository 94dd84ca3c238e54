// Fuzzes the server hello reader, ReadServerHelloB1, with the input as the
// server's first bytes: once without a pinned key, once with the key whose
// private half signed the seed corpus's hellos, once with a key of the
// wrong length.
//
// Properties: reading follows the layout (16-byte session ID, 2-byte
// big-endian policy length of at most MaxPolicyLen, the policy, a 64-byte
// signature): the fields are the input's bytes, exactly that much is read,
// and a stream that ends early gives ErrEOF at a piece boundary and
// ErrUnexpectedEOF inside a piece; a length above the limit is
// ErrServerHello with nothing more read. With a pinned key the reading
// errors are the same, and a hello that reads succeeds exactly when
// OpenSSL, asked directly, verifies the signature over session ID, length
// bytes and policy; ErrAuth leaves the state untouched.

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/io.h"
#include "protocol/brisk1/internal/handshake/handshake.h"

namespace {

namespace hs = brisk1::handshake;

// pinnedKey is the Ed25519 public key of the seed corpus's signer (private
// key bytes 100..131, see fuzz/seeds.py).
constexpr std::array<uint8_t, 32> pinnedKey = {
    0x0b, 0xbc, 0x34, 0x6a, 0x57, 0x66, 0x7c, 0x38, 0x01, 0x20, 0xbd, 0x9c, 0x7f, 0xd7, 0xe5, 0x1d,
    0x2c, 0x5f, 0xdf, 0xea, 0x37, 0xcd, 0x2f, 0x5b, 0xf4, 0x05, 0xb2, 0xc6, 0xbf, 0x6f, 0x2d, 0x78};

// A state that a reading must leave as it is when it fails.
hs::B1State markedState() {
  hs::B1State s;
  s.SessionID.fill(0xEE);
  s.Policy = {'o', 'l', 'd'};
  return s;
}

bool unchanged(const hs::B1State& s) {
  hs::B1State m = markedState();
  return s.SessionID == m.SessionID && s.Policy == m.Policy;
}

// opensslVerifies checks an Ed25519 signature without the code under test.
bool opensslVerifies(std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pinnedKey.data(), pinnedKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  fuzz::check(key && ctx, "OpenSSL could not make a key or context");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    fuzz::fail("EVP_DigestVerifyInit failed");
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// expectedEnd is how the layout says a reading of in ends when it cannot
// finish: null when the whole hello is there.
const platform::Error* expectedEnd(std::span<const uint8_t> in, size_t& helloSize) {
  size_t pos = 0;
  // take is one ReadFull: nothing there is ErrEOF, part of it ErrUnexpectedEOF.
  auto take = [&](size_t n) -> const platform::Error* {
    size_t left = in.size() - pos;
    if (left == 0) {
      return &platform::ErrEOF;
    }
    if (left < n) {
      return &platform::ErrUnexpectedEOF;
    }
    pos += n;
    return nullptr;
  };
  if (auto e = take(hs::SessionIDLen)) {
    return e;
  }
  if (auto e = take(2)) {
    return e;
  }
  size_t policyLen = size_t{in[16]} << 8 | in[17];
  if (policyLen > hs::MaxPolicyLen) {
    helloSize = pos;
    return &hs::ErrServerHello;
  }
  if (policyLen > 0) {
    if (auto e = take(policyLen)) {
      return e;
    }
  }
  if (auto e = take(hs::Auth2Len)) {
    return e;
  }
  helloSize = pos;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in = fuzz::bytes(data, size);
  std::string input(fuzz::text(data, size));
  size_t helloSize = 0;
  const platform::Error* wantEnd = expectedEnd(in, helloSize);

  // Without a pinned key.
  hs::B1State plainState = markedState();
  platform::StringReader plainReader(input);
  auto plain = hs::ReadServerHelloB1(plainReader, plainState, {});
  if (wantEnd != nullptr) {
    fuzz::check(!plain.Ok() && platform::Is(plain.GetError(), *wantEnd),
                "ReadServerHelloB1 should end with " + wantEnd->Message() + ", got " +
                    (plain.Ok() ? std::string("success") : plain.GetError().Message()));
    fuzz::check(unchanged(plainState), "a failed reading changed the state");
    if (wantEnd == &hs::ErrServerHello) {
      fuzz::check(plainReader.Remaining() == size - helloSize,
                  "an oversized policy was read from the stream");
    }
  } else {
    fuzz::check(plain.Ok(), "a whole hello failed: " + plain.GetError().Message());
    fuzz::check(plainReader.Remaining() == size - helloSize,
                "the hello read more or less than itself");
    const hs::ServerHelloB1& h = *plain;
    size_t policyLen = helloSize - hs::SessionIDLen - 2 - hs::Auth2Len;
    fuzz::check(h.PolicyLen == policyLen && h.Policy.size() == policyLen, "wrong policy length");
    fuzz::check(std::equal(h.SessionID.begin(), h.SessionID.end(), in.begin()) &&
                    std::equal(h.Policy.begin(), h.Policy.end(), in.begin() + 18) &&
                    std::equal(h.Auth2.begin(), h.Auth2.end(), in.begin() + 18 + policyLen),
                "the hello's fields are not the input's bytes");
    fuzz::check(plainState.SessionID == h.SessionID, "the state did not get the session ID");
    fuzz::check(
        policyLen == 0 ? plainState.Policy == markedState().Policy : plainState.Policy == h.Policy,
        "the state's policy is not the hello's (or was replaced by an empty one)");
  }

  // With the pinned key.
  hs::B1State pinnedState = markedState();
  platform::StringReader pinnedReader(input);
  auto pinned = hs::ReadServerHelloB1(pinnedReader, pinnedState, pinnedKey);
  if (!plain.Ok()) {
    fuzz::check(!pinned.Ok() && pinned.GetError().Message() == plain.GetError().Message(),
                "a pinned key changed a reading error");
  } else {
    std::span<const uint8_t> msg = in.first(helloSize - hs::Auth2Len);
    bool verifies = opensslVerifies(msg, plain->Auth2);
    fuzz::check(pinned.Ok() == verifies,
                verifies ? "a valid signature was rejected" : "an invalid signature was accepted");
    if (pinned.Ok()) {
      fuzz::check(pinned->Policy == plain->Policy && pinned->SessionID == plain->SessionID,
                  "a pinned reading read another hello");
    } else {
      fuzz::check(platform::Is(pinned.GetError(), hs::ErrAuth),
                  "a bad signature gave " + pinned.GetError().Message());
      fuzz::check(unchanged(pinnedState), "ErrAuth changed the state");
    }
  }

  // A pinned key of the wrong length can verify nothing.
  hs::B1State shortState = markedState();
  platform::StringReader shortReader(input);
  auto shortKey = hs::ReadServerHelloB1(shortReader, shortState, std::span(pinnedKey).first(31));
  if (plain.Ok()) {
    fuzz::check(!shortKey.Ok() && platform::Is(shortKey.GetError(), hs::ErrAuth),
                "a 31-byte pinned key accepted a hello");
    fuzz::check(unchanged(shortState), "ErrAuth changed the state");
  }
  return 0;
}
