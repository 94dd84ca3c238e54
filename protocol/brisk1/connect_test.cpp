// Connect over real TLS on loopback against the project's own server,
// including the server's scripted faults.

#include <gtest/gtest.h>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/internal/handshake/handshake.h"
#include "testing/brisk1server/server.h"

namespace brisk1 {
namespace {

using namespace std::chrono_literals;

// Returns nullptr when the server fails to start, so each caller's ASSERT_NE stops the test there.
std::unique_ptr<brisk1server::Server> StartServer(brisk1server::Options o) {
  auto s = brisk1server::Server::Start(std::move(o));
  EXPECT_TRUE(s.Ok()) << s.GetError().Message();
  return s.Ok() ? std::move(s.Value()) : nullptr;
}

// tlsTo dials the server and finishes TLS in pinned mode (no certificate
// check; the server hello's signature authenticates the server).
std::unique_ptr<platform::Conn> tlsTo(brisk1server::Server& srv) {
  // The 10-second deadline covers only the TLS handshake. It is cleared afterwards so that later
  // reads on the session are not cut short.
  auto c = platform::DialTCP(srv.Addr(), 5s);
  EXPECT_TRUE(c.Ok()) << c.GetError().Message();
  if (!c.Ok()) {
    return nullptr;
  }
  EXPECT_TRUE((*c)->SetDeadline(std::chrono::steady_clock::now() + 10s).Ok());
  platform::Error err = (*c)->ClientHandshake({"", true, ""});
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_TRUE((*c)->SetDeadline(std::nullopt).Ok());
  return std::move(c.Value());
}

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Runs one full exchange against servers capped at TLS 1.3 or TLS 1.2, with policies ranging from
// empty to 1024 bytes. In every case the policy must reach Policy() intact.
TEST(ConnectTest, TalksToTheServer) {
  struct Case {
    const char* name;
    platform::TLSVersion max;
    std::string policy;
  };
  const Case cases[] = {
      {"TLS 1.3", platform::TLSVersion::TLS13, "VPN_IP=10.8.0.6\nGATEWAY=10.8.0.1"},
      {"TLS 1.2 with EMS", platform::TLSVersion::TLS12, "DNS=10.8.0.1"},
      {"empty policy", platform::TLSVersion::TLS13, ""},
      {"largest policy", platform::TLSVersion::TLS13, std::string(1024, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    o.MaxVersion = c.max;
    o.Policy = c.policy;
    auto srv = StartServer(o);
    ASSERT_NE(srv, nullptr);
    auto conn = tlsTo(*srv);
    ASSERT_NE(conn, nullptr);
    // The options pin the server's own public key, so the server hello's signature is verified.
    ConnectOptions opts{srv->PublicKey()};
    auto session = ConnectWithOptions(*conn, &opts);
    ASSERT_TRUE(session.Ok()) << session.GetError().Message();
    EXPECT_EQ(Str((*session)->Policy()), c.policy);

    // The voucher, then a packet each way and a keepalive answered.
    ASSERT_TRUE((*session)->WriteFrame(*conn, TypeVoucher, ControlStreamID,
                                       platform::AsBytes("client/1\nvoucher")).Ok());
    // The server answers the voucher with a VoucherAck whose payload is "srv-session".
    auto ack = (*session)->ReadFrame(*conn);
    ASSERT_TRUE(ack.Ok()) << ack.GetError().Message();
    EXPECT_EQ(ack->Type, TypeVoucherAck);
    EXPECT_EQ(Str(ack->Payload), "srv-session");
    // Each data frame is sealed on the way out and echoed back sealed on TunStreamID. Two rounds
    // in a row check that both counters advance in step.
    for (std::string packet : {"first packet", "second packet"}) {
      ASSERT_TRUE((*session)->WriteFrame(*conn, TypeData, TunStreamID, platform::AsBytes(packet))
                      .Ok());
      auto echo = (*session)->ReadFrame(*conn);
      ASSERT_TRUE(echo.Ok()) << echo.GetError().Message();
      EXPECT_EQ(echo->Type, TypeData);
      EXPECT_EQ(echo->StreamID, TunStreamID);
      EXPECT_EQ(Str(echo->Payload), packet);
    }
    // A keepalive with an empty payload is written unsealed and answered by a keepalive.
    ASSERT_TRUE((*session)->WriteFrame(*conn, TypeKeepalive, ControlStreamID, {}).Ok());
    auto ka = (*session)->ReadFrame(*conn);
    ASSERT_TRUE(ka.Ok());
    EXPECT_EQ(ka->Type, TypeKeepalive);

    // Exactly one connection is recorded. In it, the server saw a client hello whose HMAC checked
    // out and the voucher exactly as sent.
    auto rec = srv->Records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_TRUE(rec[0].ClientHelloValid) << "the server checked the client hello's HMAC";
    EXPECT_EQ(rec[0].Voucher, "client/1\nvoucher");
  }
}

// Every case must make Connect fail with the given message text. When want is null, only the text
// is compared and no error identity is checked.
TEST(ConnectTest, MisbehavingServers) {
  struct Case {
    const char* name;
    brisk1server::Fault fault;
    bool noEMS;
    bool pin;
    bool wrongKey;
    const platform::Error* want;  // nullptr: success
    std::string wantText;
  };
  // Without the extended master secret under TLS 1.2, the key exporter fails before the client
  // hello is written.
  const Case cases[] = {
      {"TLS 1.2 without EMS", brisk1server::Fault::None, true, true, false, nullptr,
       "handshake: TLS exporter failed"},
      {"close after the client hello", brisk1server::Fault::CloseAfterClientHello, false, true,
       false, &platform::ErrEOF, "EOF"},
      {"server hello cut after 10 bytes", brisk1server::Fault::CutServerHello, false, true, false,
       &platform::ErrUnexpectedEOF, "unexpected EOF"},
      {"oversized policy", brisk1server::Fault::OversizedPolicy, false, true, false,
       &handshake::ErrServerHello, "handshake: invalid SERVER_HELLO_B1"},
      {"bad signature, key pinned", brisk1server::Fault::BadSignature, false, true, false,
       &handshake::ErrAuth, "handshake: auth verification failed"},
      {"another server's key pinned", brisk1server::Fault::None, false, true, true,
       &handshake::ErrAuth, "handshake: auth verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    o.HandshakeFault = c.fault;
    if (c.noEMS) {
      o.MaxVersion = platform::TLSVersion::TLS12;
      o.DisableExtendedMasterSecret = true;
    }
    auto srv = StartServer(o);
    ASSERT_NE(srv, nullptr);
    auto conn = tlsTo(*srv);
    ASSERT_NE(conn, nullptr);
    ConnectOptions opts;
    if (c.pin) {
      opts.ServerPubKey = srv->PublicKey();
      if (c.wrongKey) {
        // Flipping the lowest bit of the first byte turns the pin into a key the server does not
        // hold, so verification fails as it would for another server.
        opts.ServerPubKey[0] ^= 0x01;
      }
    }
    auto session = Connect(*conn, &opts);
    ASSERT_FALSE(session.Ok());
    EXPECT_EQ(session.GetError().Message(), c.wantText);
    if (c.want != nullptr) {
      EXPECT_TRUE(platform::Is(session.GetError(), *c.want));
    }
    // The caller closes; the server then sees the end.
    conn->Close();
    ASSERT_TRUE(srv->WaitEnded(1, 5s));
    // In the exporter case nothing reached the server after TLS: zero bytes were counted and no
    // client hello was recorded.
    if (c.noEMS) {
      EXPECT_EQ(srv->Records()[0].BytesAfterTLS, 0u) << "no client hello was sent";
      EXPECT_TRUE(srv->Records()[0].ClientHello.empty());
    }
  }
}

// With null options no key is pinned, so a server sending a bad signature is still accepted and
// its policy is delivered.
TEST(ConnectTest, WithoutAPinnedKeyTheSignatureIsNotChecked) {
  brisk1server::Options o;
  o.HandshakeFault = brisk1server::Fault::BadSignature;
  o.Policy = "ROUTES_SET=1";
  auto srv = StartServer(o);
  ASSERT_NE(srv, nullptr);
  auto conn = tlsTo(*srv);
  ASSERT_NE(conn, nullptr);
  // A null options pointer is accepted by Connect and leaves the server key empty.
  auto session = Connect(*conn, nullptr);
  ASSERT_TRUE(session.Ok()) << session.GetError().Message();
  EXPECT_EQ(Str((*session)->Policy()), "ROUTES_SET=1");
}

}  // namespace
}  // namespace brisk1
