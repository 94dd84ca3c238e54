/*
 * GoogleTest checks for the aead package. They cover the raw cipher against an RFC 8439 vector,
 * the nonce layout, key-length rejection, and Session sealing under counters 0, 1 and so on. They
 * also cover round trips between two sessions that share a key, failed opens leaving both the
 * counter and the OpenSSL error queue untouched, and the rules for reusing destination buffers.
 */
#include "protocol/brisk1/internal/aead/session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "protocol/brisk1/internal/aead/session_internal.h"

namespace brisk1::aead {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Parses two hex digits at a time; because of the i + 1 < size test, a trailing odd digit is
  // dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies the characters without a terminator, so "" gives an empty vector.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> TestKey() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); i++) {
    // The bytes run 0x80, 0x81 … 0x9F across the 32 positions.
    k[i] = static_cast<uint8_t>(0x80 + i);
  }
  return k;
}

// RFC 8439 section 2.8.2: the AEAD construction with associated data.
TEST(CipherTest, MatchesRFC8439Vector) {
  auto key = TestKey();
  std::array<uint8_t, NonceSize> nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto pt = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  auto want = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  // One context is sealed with twice under the same nonce, so the test also shows that
  // re-initialising with only a nonce restarts the keystream and the MAC.
  auto sealer = cipher::New(key, true);
  ASSERT_TRUE(sealer.Ok());
  std::vector<uint8_t> out(pt.size() + Overhead);
  // Twice: a reused context must give the same bytes for the same nonce.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE((*sealer)->Seal(nonce, aad, pt, out.data()).Ok());
    EXPECT_EQ(out, want);
  }
  auto opener = cipher::New(key, false);
  ASSERT_TRUE(opener.Ok());
  std::vector<uint8_t> back(pt.size());
  EXPECT_TRUE((*opener)->Open(nonce, aad, want, back.data()));
  EXPECT_EQ(back, pt);
  // Flipping one bit of the associated data must fail verification even though ciphertext and tag
  // are unchanged.
  auto badAAD = aad;
  badAAD[0] ^= 1;
  EXPECT_FALSE((*opener)->Open(nonce, badAAD, want, back.data()));
}

TEST(NonceTest, CounterIsBigEndianThenZeros) {
  EXPECT_EQ(nonceFromCounter(0), (std::array<uint8_t, 12>{}));
  EXPECT_EQ(nonceFromCounter(1), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(nonceFromCounter(0x0102030405060708),
            (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

TEST(SessionTest, RejectsWrongKeyLength) {
  // These lengths surround the required 32 on both sides, including empty and half length.
  for (size_t n : {0, 16, 31, 33}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> key(n);
    EXPECT_FALSE(Session::NewSession(key).Ok());
  }
}

// Sealing uses the nonces 0, 1, ...: each output equals a one-shot seal with
// the nonce spelled out.
TEST(SessionTest, SealsUnderCounterNonces) {
  auto key = TestKey();
  auto s = Session::NewSession(key);
  ASSERT_TRUE(s.Ok());
  auto ref = cipher::New(key, true);
  ASSERT_TRUE(ref.Ok());
  // 1500 bytes seal to 1516, which is the plaintext plus the 16-byte tag.
  std::vector<uint8_t> packet(1500, 0xAB);
  // The nonces for counters 0 and 1, built by hand rather than through nonceFromCounter.
  const std::array<uint8_t, 12> nonces[] = {{}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}};
  for (const auto& nonce : nonces) {
    auto got = (*s)->Seal(packet);
    ASSERT_TRUE(got.Ok());
    ASSERT_EQ(got->size(), 1516u);
    std::vector<uint8_t> want(1516);
    ASSERT_TRUE((*ref)->Seal(nonce, {}, packet, want.data()).Ok());
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ((*s)->EncryptSeq(), 2u);
  // Sealing never touches the opening counter.
  EXPECT_EQ((*s)->DecryptSeq(), 0u);
}

TEST(SessionTest, RoundTripBetweenTwoSides) {
  auto key = TestKey();
  auto client = Session::NewSession(key);
  auto server = Session::NewSession(key);
  ASSERT_TRUE(client.Ok() && server.Ok());
  // Each fresh session starts both counters at 0, so the client's encryptSeq tracks the server's
  // decryptSeq. The empty message seals to a tag-only, 16-byte frame and opens back to empty.
  for (std::string msg : {"one", "", "three"}) {
    SCOPED_TRACE(msg);
    auto sealed = (*client)->Seal(Bytes(msg));
    ASSERT_TRUE(sealed.Ok());
    auto opened = (*server)->Open(*sealed);
    ASSERT_TRUE(opened.Ok());
    EXPECT_EQ(*opened, Bytes(msg));
  }
  EXPECT_EQ((*server)->DecryptSeq(), 3u);
}

TEST(SessionTest, OpenFailuresKeepTheCounter) {
  auto key = TestKey();
  auto peer = Session::NewSession(key);
  auto s = Session::NewSession(key);
  ASSERT_TRUE(peer.Ok() && s.Ok());
  auto good = (*peer)->Seal(Bytes("payload"));
  ASSERT_TRUE(good.Ok());
  auto flipped = *good;
  // "payload" seals to 7 + 16 = 23 bytes, so index 3 lies inside the ciphertext and the last index
  // inside the tag.
  flipped[3] ^= 0x01;
  auto flippedTag = *good;
  flippedTag.back() ^= 0x80;
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  };
  // Empty and 15 bytes fail the length check before any cipher call. Sixteen zero bytes pass it as
  // an empty ciphertext whose tag fails verification.
  const Case cases[] = {
      {"empty", {}},
      {"15 bytes", std::vector<uint8_t>(15, 1)},
      {"16 zero bytes", std::vector<uint8_t>(16, 0)},
      {"altered ciphertext", flipped},
      {"altered tag", flippedTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = (*s)->Open(c.input);
    ASSERT_FALSE(got.Ok());
    EXPECT_TRUE(platform::Is(got.GetError(), ErrDecrypt));
    EXPECT_EQ(got.GetError().Message(), "aead: decryption failed");
    EXPECT_EQ((*s)->DecryptSeq(), 0u);
    // Nothing stale is left for the next TLS call on this thread to misread.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // The counter stayed, so the genuine frame still opens.
  auto ok = (*s)->Open(*good);
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(*ok, Bytes("payload"));
  EXPECT_EQ((*s)->DecryptSeq(), 1u);
}

TEST(SessionTest, DestinationBuffersAreReused) {
  auto key = TestKey();
  auto a = Session::NewSession(key);
  auto b = Session::NewSession(key);
  ASSERT_TRUE(a.Ok() && b.Ok());
  std::vector<uint8_t> buf;
  buf.reserve(64);
  // Length 5 with capacity 64, which is at least the 21 needed, so the storage is kept.
  buf.assign(5, 0xEE);  // the current length does not matter, only capacity
  const uint8_t* storage = buf.data();
  auto sealed = (*a)->SealTo(std::move(buf), Bytes("hello"));
  ASSERT_TRUE(sealed.Ok());
  EXPECT_EQ(sealed->data(), storage);
  EXPECT_EQ(sealed->size(), 21u);

  std::vector<uint8_t> small;
  // A capacity of 2 is less than 21, so SealTo builds a new buffer; only the size can be checked.
  small.reserve(2);
  auto fresh = (*a)->SealTo(std::move(small), Bytes("hello"));
  ASSERT_TRUE(fresh.Ok());
  EXPECT_EQ(fresh->size(), 21u);

  std::vector<uint8_t> out;
  // Capacity 32 covers the 5-byte plaintext, so the opened result keeps this storage.
  out.reserve(32);
  const uint8_t* outStorage = out.data();
  auto opened = (*b)->OpenTo(std::move(out), *sealed);
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(opened->data(), outStorage);
  EXPECT_EQ(*opened, Bytes("hello"));

  // In place: the second frame, sealed under counter 1.
  auto copy = *fresh;
  // Session b has already opened the counter-0 frame, so the counter-1 frame opens next. The
  // returned length is 21 - 16 = 5.
  auto n = (*b)->OpenInPlace(copy);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::string(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(*n)), "hello");
  EXPECT_EQ((*b)->DecryptSeq(), 2u);
}

}  // namespace
}  // namespace brisk1::aead
