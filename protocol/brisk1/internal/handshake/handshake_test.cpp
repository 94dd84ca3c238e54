/*
 * Tests the BRISK/1 client handshake piece by piece and end to end: the HKDF, HMAC and Ed25519
 * helpers against fixed vectors, key export, AEAD key derivation, client hello layout, server
 * hello parsing of good and broken input, and ClientTLS. fakeTLS serves a prepared server
 * transcript, records writes and records the exporter call while returning whatever a test sets.
 * ServerHello signs transcripts with testSeed and can sign something other than what it sends.
 */
#include "protocol/brisk1/internal/handshake/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {
namespace {

// Turns each pair of hex digits into a byte; a trailing odd digit is dropped because the loop
// needs two characters, so "0a1" gives the single byte 0x0a.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the bytes from through to-1, each cut to 8 bits; Range(48, 64) is 16 bytes, exactly the
// KAuth slice of fakeTLS's default 64-byte export.
std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i < to; i++) {
    out.push_back(static_cast<uint8_t>(i));
  }
  return out;
}

// fakeTLS is an in-memory TLS stream: reads come from a fixed server
// transcript, writes are recorded, and the exporter answers as told.
class fakeTLS : public platform::TLSStream {
 public:
  explicit fakeTLS(std::string serverBytes) : in(std::move(serverBytes)) {}
  platform::Result<size_t> Read(std::span<uint8_t> buf) override { return in.Read(buf); }
  platform::Error Write(std::span<const uint8_t> data) override { return out.Write(data); }
  // Records all three arguments before looking at exportErr, so a test can check them on the
  // failing path too; on success it returns exported whatever its size, which lets tests hand
  // ExportKeys a wrong length.
  platform::Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) override {
    gotLabel = std::string(label);
    gotContextLen = context.size();
    gotLength = length;
    if (exportErr.Failed()) {
      return exportErr;
    }
    return exported;
  }

  platform::StringReader in;
  platform::StringWriter out;
  std::vector<uint8_t> exported = Range(0, 64);
  platform::Error exportErr;
  std::string gotLabel;
  // Starts at 99, not 0, so reading 0 afterwards proves the exporter really got an empty context.
  size_t gotContextLen = 99;
  size_t gotLength = 0;
};

// RFC 8032 section 7.1, TEST 1.
const std::vector<uint8_t> testSeed =
    Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::vector<uint8_t> testPub =
    Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Signs msg with the Ed25519 seed through OpenSSL's one-shot DigestSign, which for Ed25519 takes
// no digest; a failing step fails the test through EXPECT but still returns the 64-byte buffer.
std::vector<uint8_t> Sign(std::span<const uint8_t> seed, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()), 1);
  return sig;
}

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// ServerHello builds a server hello; the signature covers signedSID, the
// length bytes and signedPolicy (by default the ones sent).
std::string ServerHello(const std::vector<uint8_t>& sid, const std::string& policy,
                        const std::vector<uint8_t>* signedSID = nullptr,
                        const std::string* signedPolicy = nullptr, size_t lenField = SIZE_MAX) {
  size_t n = lenField == SIZE_MAX ? policy.size() : lenField;
  // Two bytes, high byte first: 1024 gives 0x04 0x00; a lenField above 0xFFFF keeps only its low
  // 16 bits.
  std::string lenBytes{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  std::string head = Str(sid) + lenBytes + policy;
  // signedSID changes only what is signed, not what is sent, so the hello carries a valid
  // signature over the wrong session ID.
  std::string msg = Str(signedSID ? *signedSID : sid);
  if (signedPolicy != nullptr) {
    msg += *signedPolicy;  // the length bytes left out on purpose
  } else {
    msg += lenBytes + policy;
  }
  // The 64-byte signature follows the policy directly; with a 16-byte ID and an empty policy the
  // hello is 16 + 2 + 64 = 82 bytes.
  return head + Str(Sign(testSeed, platform::AsBytes(msg)));
}

// Each case asks for as many bytes as its expected output holds, 42 or 82, so both short and
// multi-block outputs are covered; the third case passes empty salt and info.
TEST(HKDFTest, MatchesRFC5869Vectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    std::string okm;
  };
  const Case cases[] = {
      {"basic", std::vector<uint8_t>(22, 0x0b), Range(0, 13), Range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", std::vector<uint8_t>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Hex(c.okm);
    auto got = hkdfSha256(c.ikm, c.salt, c.info, want.size());
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(*got, want);
  }
}

// Covers a 20-byte key and a 4-byte one; hmacSha256 returns a fixed 32-byte array, so the first
// result is compared directly and the second through a vector.
TEST(HMACTest, MatchesRFC4231Vectors) {
  EXPECT_EQ(hmacSha256(std::vector<uint8_t>(20, 0x0b), platform::AsBytes("Hi There")),
            (std::array<uint8_t, 32>{0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53, 0x5c, 0xa8, 0xaf,
                                     0xce, 0xaf, 0x0b, 0xf1, 0x2b, 0x88, 0x1d, 0xc2, 0x00, 0xc9, 0x83,
                                     0x3d, 0xa7, 0x26, 0xe9, 0x37, 0x6c, 0x2e, 0x32, 0xcf, 0xf7}));
  auto got = hmacSha256(platform::AsBytes("Jefe"), platform::AsBytes("what do ya want for nothing?"));
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// Two signatures must verify; each case that changes one thing (a flipped bit, another message
// byte, another key, a key or signature one byte short) must return false.
TEST(Ed25519Test, VerifiesRFC8032VectorsAndRejectsAlterations) {
  auto sig1 = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  auto pub2 = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig2 = Hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  auto badSig = sig2;
  badSig[10] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> pub, msg, sig;
    bool want;
  };
  const Case cases[] = {
      {"test 1, empty message", testPub, {}, sig1, true},
      {"test 2, one byte", pub2, {0x72}, sig2, true},
      {"altered signature", pub2, {0x72}, badSig, false},
      {"altered message", pub2, {0x73}, sig2, false},
      {"other key", testPub, {0x72}, sig2, false},
      {"short key", std::vector<uint8_t>(pub2.begin(), pub2.end() - 1), {0x72}, sig2, false},
      {"short signature", pub2, {0x72}, std::vector<uint8_t>(sig2.begin(), sig2.end() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyEd25519(c.pub, c.msg, c.sig), c.want);
  }
  // The signing helper of these tests agrees with the RFC.
  EXPECT_EQ(Sign(testSeed, {}), sig1);
}

// Only KMux is filled, with 00..0f, and the result is compared byte for byte against one fixed
// value; the returned array is turned into a vector for the comparison.
TEST(DeriveAEADKeyTest, IsHKDFOfKMux) {
  B1State st;
  auto kmux = Range(0, 16);
  std::copy(kmux.begin(), kmux.end(), st.KMux.begin());
  st.KAuth.fill(0xFF);  // other keys play no part
  auto key = DeriveAEADKeyFromB1(st);
  ASSERT_TRUE(key.Ok());
  // Computed independently: HKDF-SHA256(ikm=00..0f, no salt, info="BRISK/1.0 AEAD key", 32).
  EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->end()),
            Hex("4ed4890f22c806b1072c29f0702c31fdfceb07cdfbdce2e576644c9b03eb5f9c"));
}

// An empty transcript is enough because ExportKeys only calls the exporter; with the default
// export 0..63 the checks show the split in order: KCtrl, KMux, KRekey, KAuth, 16 bytes each.
TEST(ExportKeysTest, SplitsSixtyFourBytes) {
  fakeTLS conn("");
  B1State st;
  ASSERT_TRUE(ExportKeys(conn, st).Ok());
  EXPECT_EQ(conn.gotLabel, "EXPORTER-BRISK1");
  EXPECT_EQ(conn.gotContextLen, 0u);
  EXPECT_EQ(conn.gotLength, 64u);
  auto all = Range(0, 64);
  EXPECT_TRUE(std::equal(st.KCtrl.begin(), st.KCtrl.end(), all.begin()));
  EXPECT_TRUE(std::equal(st.KMux.begin(), st.KMux.end(), all.begin() + 16));
  EXPECT_TRUE(std::equal(st.KRekey.begin(), st.KRekey.end(), all.begin() + 32));
  EXPECT_TRUE(std::equal(st.KAuth.begin(), st.KAuth.end(), all.begin() + 48));
}

// A TLS error and an output one byte short or long all come back as errExporter with one fixed
// message that does not carry the TLS error's text.
TEST(ExportKeysTest, FailuresBecomeErrExporter) {
  struct Case {
    const char* name;
    platform::Error err;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {"exporter error", platform::NewError("tls: no extended master secret"), {}},
      {"short", platform::Error(), Range(0, 63)},
      {"long", platform::Error(), Range(0, 65)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTLS conn("");
    conn.exportErr = c.err;
    conn.exported = c.out;
    B1State st;
    platform::Error err = ExportKeys(conn, st);
    EXPECT_TRUE(platform::Is(err, errExporter));
    EXPECT_EQ(err.Message(), "handshake: TLS exporter failed");
  }
}

// The hello is 81 bytes in one write: byte 0 is 1, bytes 1-32 the client public value, 33-40 zero,
// 41-48 the nonce, and 49-80 HMAC-SHA256 keyed with KAuth over bytes 0-48.
TEST(ClientHelloTest, LayoutAndHMAC) {
  B1State st;
  auto kauth = Range(48, 64);
  std::copy(kauth.begin(), kauth.end(), st.KAuth.begin());
  std::array<uint8_t, 32> pub{};
  pub.fill(0xC3);
  platform::StringWriter w;
  ASSERT_TRUE(WriteClientHelloB1(w, st, pub).Ok());
  ASSERT_EQ(w.Writes(), 1);
  const std::string& b = w.Data();
  ASSERT_EQ(b.size(), 81u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b.substr(1, 32), std::string(32, '\xC3'));
  EXPECT_EQ(b.substr(33, 8), std::string(8, '\0'));
  auto mac = hmacSha256(kauth, platform::AsBytes(b.substr(0, 49)));
  EXPECT_EQ(b.substr(49), Str(mac));

  platform::StringWriter w2;
  ASSERT_TRUE(WriteClientHelloB1(w2, st, pub).Ok());
  // Same state and pub give the same bytes 0-40, so only the nonce can differ; two equal 8-byte
  // random nonces would be a 1 in 2^64 chance.
  EXPECT_NE(w2.Data().substr(41, 8), b.substr(41, 8)) << "the nonce is fresh per hello";
}

TEST(ClientHelloTest, WriteErrorPassesThrough) {
  B1State st;
  std::array<uint8_t, 32> pub{};
  platform::StringWriter w;
  w.FailAfter(0, platform::ErrClosed);
  EXPECT_TRUE(platform::Is(WriteClientHelloB1(w, st, pub), platform::ErrClosed));
}

// Each case reads through a reader that yields at most 7 bytes a Read, so every field must be
// gathered across short reads. On failure the state must keep its old policy and a zero session
// ID, and exactly wantLeft bytes must stay unread.
TEST(ServerHelloTest, Table) {
  auto sid = Range(100, 116);
  auto otherSID = Range(1, 17);
  std::string policy = "VPN_IP=10.8.0.6\nGATEWAY=10.8.0.1";
  std::string longPolicy(1024, 'x');
  std::string wrongPolicyOnly = policy;
  std::vector<uint8_t> garbageSig(64, 0x5A);
  std::vector<uint8_t> shortKey(testPub.begin(), testPub.end() - 1);
  // Its length field 0x04 0x01 is 1025, one above the 1024 that still passes; the rest is unsigned
  // filler because the reader must refuse the length before reading on, leaving 1025 + 64 bytes.
  std::string tooLong = Str(sid) + std::string("\x04\x01", 2) + std::string(1025, 'p') +
                        std::string(64, 's');
  struct Case {
    const char* name;
    std::string input;
    std::vector<uint8_t> key;
    const platform::Error* want;  // nullptr: success
    std::string wantPolicy;
    size_t wantLeft = 0;  // bytes the reader must leave unread
  };
  // Input ending between fields gives ErrEOF (nothing, or just the 16-byte ID); input ending
  // inside a field gives ErrUnexpectedEOF (10 bytes, or 50, which stop 32 bytes into the
  // signature). An empty pinned key makes the reader accept 64 arbitrary signature bytes.
  const Case cases[] = {
      {"signed policy", ServerHello(sid, policy), testPub, nullptr, policy},
      {"empty policy", ServerHello(sid, ""), testPub, nullptr, ""},
      {"policy of 1024 bytes", ServerHello(sid, longPolicy), testPub, nullptr, longPolicy},
      {"policy of 1025 bytes", tooLong, testPub, &ErrServerHello, "", 1025 + 64},
      {"signature over the policy alone", ServerHello(sid, policy, nullptr, &wrongPolicyOnly),
       testPub, &ErrAuth, ""},
      {"signature over another session ID", ServerHello(sid, policy, &otherSID), testPub, &ErrAuth,
       ""},
      {"pinned key of 31 bytes", ServerHello(sid, policy), shortKey, &ErrAuth, ""},
      {"no pinned key, arbitrary signature", Str(sid) + std::string("\0\0", 2) + Str(garbageSig),
       {}, nullptr, ""},
      {"nothing", "", testPub, &platform::ErrEOF, ""},
      {"10 bytes", std::string(10, 'a'), testPub, &platform::ErrUnexpectedEOF, ""},
      {"ends after the session ID", Str(sid), testPub, &platform::ErrEOF, ""},
      {"ends inside the signature", ServerHello(sid, "").substr(0, 50), {}, &platform::ErrUnexpectedEOF,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringReader r(c.input);
    r.SetMaxChunk(7);  // TLS hands data over in pieces
    B1State st;
    st.Policy = {'o', 'l', 'd'};
    auto got = ReadServerHelloB1(r, st, c.key);
    if (c.want != nullptr) {
      ASSERT_FALSE(got.Ok());
      EXPECT_TRUE(platform::Is(got.GetError(), *c.want)) << got.GetError().Message();
      EXPECT_EQ(Str(st.Policy), "old") << "state unchanged on failure";
      EXPECT_EQ(st.SessionID, (std::array<uint8_t, 16>{}));
      EXPECT_EQ(r.Remaining(), c.wantLeft);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_TRUE(std::equal(st.SessionID.begin(), st.SessionID.end(), sid.begin()));
    EXPECT_EQ(got->PolicyLen, c.wantPolicy.size());
    // An empty policy leaves the state's policy as it was.
    EXPECT_EQ(Str(st.Policy), c.wantPolicy.empty() ? "old" : c.wantPolicy);
  }
}

TEST(ServerHelloTest, EmptyPolicyHelloIs82Bytes) {
  auto sid = Range(0, 16);
  std::string hello = ServerHello(sid, "");
  ASSERT_EQ(hello.size(), 82u);
  // The signature covers exactly the 18 bytes before it.
  EXPECT_TRUE(verifyEd25519(testPub, platform::AsBytes(hello.substr(0, 18)),
                            platform::AsBytes(hello.substr(18))));
}

// Runs export, hello and server hello over one fakeTLS; the MAC is recomputed with Range(48, 64),
// the KAuth slice of the default export. A second run on the same transcript must send a different
// client value and nonce.
TEST(ClientTLSTest, RunsTheSteps) {
  auto sid = Range(0, 16);
  fakeTLS a(ServerHello(sid, "DNS=10.8.0.1"));
  auto st = ClientTLS(a, testPub);
  ASSERT_TRUE(st.Ok()) << st.GetError().Message();
  EXPECT_EQ(Str(st->Policy), "DNS=10.8.0.1");
  ASSERT_EQ(a.out.Data().size(), 81u);
  auto mac = hmacSha256(Range(48, 64), platform::AsBytes(a.out.Data().substr(0, 49)));
  EXPECT_EQ(a.out.Data().substr(49), Str(mac));

  fakeTLS b(ServerHello(sid, "DNS=10.8.0.1"));
  ASSERT_TRUE(ClientTLS(b, testPub).Ok());
  EXPECT_NE(a.out.Data().substr(1, 32), b.out.Data().substr(1, 32)) << "ClientPub is fresh";
  EXPECT_NE(a.out.Data().substr(41, 8), b.out.Data().substr(41, 8)) << "Nonce is fresh";
}

// The exporter fails first, so ClientTLS returns before any write and the empty server key is
// never used.
TEST(ClientTLSTest, ExporterFailureSendsNothing) {
  fakeTLS conn(ServerHello(Range(0, 16), ""));
  conn.exportErr = platform::NewError("no EMS");
  auto st = ClientTLS(conn, {});
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.GetError().Message(), "handshake: TLS exporter failed");
  EXPECT_EQ(conn.out.Writes(), 0);
}

}  // namespace
}  // namespace brisk1::handshake
