#include "platform/conn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "platform/conn_testcerts.h"
#include "testing/support/env.h"
#include "testing/support/files.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// tlsServer accepts one connection on 127.0.0.1 and runs the server
// handshake on it; the test thread picks the connection up with Accepted.
class tlsServer {
 public:
  explicit tlsServer(TLSServerConfig config = {}, std::string_view address = "127.0.0.1:0") {
    if (config.CertificatePEM.empty()) {
      config.CertificatePEM = testcerts::serverCert;
      config.PrivateKeyPEM = testcerts::serverKey;
    }
    auto c = TLSServerContext::Create(config);
    EXPECT_TRUE(c.Ok()) << c.GetError().Message();
    ctx = c.Value();
    auto l = Listener::Listen(address);
    EXPECT_TRUE(l.Ok()) << l.GetError().Message();
    ln = std::move(l.Value());
    worker = std::thread([this] {
      auto c = ln->Accept();
      Error err = c.GetError();
      std::unique_ptr<Conn> accepted;
      if (c.Ok()) {
        accepted = std::move(c.Value());
        (void)accepted->SetDeadline(In(10s));
        err = accepted->ServerHandshake(*ctx);
        (void)accepted->SetDeadline(std::nullopt);
      }
      std::lock_guard<std::mutex> lock(mu);
      conn = std::move(accepted);
      handshakeErr = err;
      done = true;
      cv.notify_all();
    });
  }
  ~tlsServer() {
    ln->Close();
    worker.join();
  }

  std::string Addr() const { return ln->Addr(); }

  // Accepted waits for the server side of the handshake and returns the
  // connection (null if it failed).
  Conn* Accepted() {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done; })) << "server handshake never ended";
    return conn.get();
  }
  Error HandshakeError() {
    Accepted();
    std::lock_guard<std::mutex> lock(mu);
    return handshakeErr;
  }

 private:
  std::shared_ptr<TLSServerContext> ctx;
  std::unique_ptr<Listener> ln;
  std::thread worker;
  std::mutex mu;  // guards conn, handshakeErr, done
  std::condition_variable cv;
  std::unique_ptr<Conn> conn;
  Error handshakeErr;
  bool done = false;
};

std::unique_ptr<Conn> Dial(const std::string& addr) {
  auto c = DialTCP(addr, 5s);
  EXPECT_TRUE(c.Ok()) << c.GetError().Message();
  return c.Ok() ? std::move(c.Value()) : nullptr;
}

// Connected dials srv and runs the client handshake with cfg.
std::unique_ptr<Conn> Connected(tlsServer& srv, const TLSClientConfig& cfg) {
  auto c = Dial(srv.Addr());
  if (!c) {
    return nullptr;
  }
  EXPECT_TRUE(c->SetDeadline(In(10s)).Ok());
  Error err = c->ClientHandshake(cfg);
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_TRUE(c->SetDeadline(std::nullopt).Ok());
  EXPECT_NE(srv.Accepted(), nullptr);
  return err.Ok() ? std::move(c) : nullptr;
}

TEST(DialTCPTest, AddressAndConnectErrors) {
  // A port that was just free: nothing listens there.
  std::string closedAddr;
  {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.Ok());
    closedAddr = (*l)->Addr();
  }
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:x", "dial tcp: address 127.0.0.1:x: invalid port"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {closedAddr, "dial tcp " + closedAddr + ": connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = DialTCP(c.address, 5s);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.GetError().Message(), c.want);
  }
}

TEST(DialTCPTest, TimesOutAgainstAFullBacklog) {
  // With a backlog of 0 the kernel queues one connection and drops the SYNs
  // of the next, so that connect hangs until our limit.
  auto l = Listener::Listen("127.0.0.1:0", 0);
  ASSERT_TRUE(l.Ok());
  std::vector<std::unique_ptr<Conn>> queued;
  Result<std::unique_ptr<Conn>> got = NewError("not tried");
  for (int i = 0; i < 8; i++) {
    got = DialTCP((*l)->Addr(), 300ms);
    if (!got.Ok()) {
      break;
    }
    queued.push_back(std::move(got.Value()));
  }
  ASSERT_FALSE(got.Ok()) << "every connect went through";
  EXPECT_TRUE(Is(got.GetError(), ErrDeadlineExceeded)) << got.GetError().Message();
  EXPECT_EQ(got.GetError().Message(), "dial tcp " + (*l)->Addr() + ": i/o timeout");
}

TEST(DialTCPTest, NamesAndIPv6) {
  tlsServer v4;
  auto byName = DialTCP("localhost:" + v4.Addr().substr(v4.Addr().rfind(':') + 1), 5s);
  // localhost may resolve to ::1 first, where nothing listens: the next
  // address is tried.
  ASSERT_TRUE(byName.Ok()) << byName.GetError().Message();
  EXPECT_EQ((*byName)->RemoteAddr(), v4.Addr());

  auto l6 = Listener::Listen("[::1]:0");
  if (!l6.Ok()) {
    GTEST_SKIP() << "no IPv6 loopback: " << l6.GetError().Message();
  }
  EXPECT_EQ((*l6)->Addr().substr(0, 5), "[::1]");
  auto c6 = DialTCP((*l6)->Addr(), 5s);
  ASSERT_TRUE(c6.Ok()) << c6.GetError().Message();
  EXPECT_EQ((*c6)->RemoteAddr(), (*l6)->Addr());
}

TEST(TLSTest, HandshakeMatrix) {
  support::TempFile roots(testcerts::serverCert);
  struct Case {
    const char* name;
    TLSVersion max;
    TLSClientConfig cfg;
    int wantVersion;
    std::string wantSNI;
  };
  const Case cases[] = {
      {"1.3, pinned mode", TLSVersion::TLS13, {"", true, ""}, 0x0304, ""},
      {"1.2 with EMS, pinned mode", TLSVersion::TLS12, {"", true, ""}, 0x0303, ""},
      {"1.3, verified by name", TLSVersion::TLS13, {"localhost", false, roots.Path()}, 0x0304,
       "localhost"},
      {"1.2, verified by name", TLSVersion::TLS12, {"localhost", false, roots.Path()}, 0x0303,
       "localhost"},
      {"1.3, verified by address", TLSVersion::TLS13, {"127.0.0.1", false, roots.Path()}, 0x0304,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServerConfig sc;
    sc.MaxVersion = c.max;
    tlsServer srv(sc);
    auto conn = Connected(srv, c.cfg);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Version(), c.wantVersion);
    EXPECT_EQ(srv.Accepted()->ServerName(), c.wantSNI);
    // Data both ways.
    ASSERT_TRUE(conn->Write(AsBytes("ping")).Ok());
    std::array<uint8_t, 4> buf{};
    ASSERT_TRUE(ReadFull(*srv.Accepted(), buf).Ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");
    ASSERT_TRUE(srv.Accepted()->Write(AsBytes("pong")).Ok());
    ASSERT_TRUE(ReadFull(*conn, buf).Ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
  }
}

TEST(TLSTest, VerificationFailures) {
  support::TempFile roots(testcerts::serverCert);
  support::TempFile unrelated(testcerts::otherCert);
  struct Case {
    const char* name;
    TLSClientConfig cfg;
    std::string wantPart;
  };
  const Case cases[] = {
      {"wrong name", {"example.com", false, roots.Path()}, "hostname mismatch"},
      {"wrong address", {"127.0.0.2", false, roots.Path()}, "IP address mismatch"},
      {"unknown authority", {"localhost", false, unrelated.Path()}, "self-signed certificate"},
      {"no name to check", {"", false, roots.Path()}, "server name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlsServer srv;
    auto conn = Dial(srv.Addr());
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->SetDeadline(In(10s)).Ok());
    Error err = conn->ClientHandshake(c.cfg);
    ASSERT_TRUE(err.Failed());
    EXPECT_NE(err.Message().find(c.wantPart), std::string::npos) << err.Message();
    conn->Close();
    srv.Accepted();  // the server side ends too
  }
}

// Without a roots file the client uses OpenSSL's default paths, which
// honour SSL_CERT_FILE: the way a test (or a user) trusts a private CA.
TEST(TLSTest, DefaultRootsHonourSSLCertFile) {
  support::TempFile roots(testcerts::serverCert);
  support::ScopedEnv certs("SSL_CERT_FILE", roots.Path());
  tlsServer srv;
  auto conn = Connected(srv, {"localhost", false, ""});
  EXPECT_NE(conn, nullptr);
}

TEST(TLSTest, HandshakeHonoursTheDeadline) {
  // A listener that never answers: the TCP connect succeeds, TLS never does.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  auto conn = Dial((*l)->Addr());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->SetDeadline(In(200ms)).Ok());
  Error err = conn->ClientHandshake({"", true, ""});
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
}

TEST(TLSTest, ExporterAgreesAndNeedsEMS) {
  struct Case {
    const char* name;
    TLSVersion max;
    bool noEMS;
    bool wantOK;
  };
  const Case cases[] = {
      {"1.3", TLSVersion::TLS13, false, true},
      {"1.2 with EMS", TLSVersion::TLS12, false, true},
      {"1.2 without EMS", TLSVersion::TLS12, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServerConfig sc;
    sc.MaxVersion = c.max;
    sc.DisableExtendedMasterSecret = c.noEMS;
    tlsServer srv(sc);
    auto conn = Connected(srv, {"", true, ""});
    ASSERT_NE(conn, nullptr);
    auto mine = conn->ExportKeyingMaterial("EXPORTER-BRISK1", {}, 64);
    auto theirs = srv.Accepted()->ExportKeyingMaterial("EXPORTER-BRISK1", {}, 64);
    ASSERT_EQ(mine.Ok(), c.wantOK) << mine.GetError().Message();
    ASSERT_EQ(theirs.Ok(), c.wantOK);
    if (!c.wantOK) {
      continue;
    }
    EXPECT_EQ(mine->size(), 64u);
    EXPECT_EQ(*mine, *theirs);
    auto other = conn->ExportKeyingMaterial("EXPORTER-OTHER", {}, 64);
    ASSERT_TRUE(other.Ok());
    EXPECT_NE(*other, *mine);
  }
}

// A dial or a connection given a cancellation ends at once when it fires,
// whatever it waits for: the connect (against a full backlog), a read.
TEST(ConnTest, CancelEndsTheDialAndEveryWait) {
  auto l = Listener::Listen("127.0.0.1:0", 0);
  ASSERT_TRUE(l.Ok());
  std::vector<std::unique_ptr<Conn>> queued;
  Context dialCancel;
  DialOptions o;
  o.timeout = 30s;
  o.cancel = dialCancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    dialCancel.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Conn>> got = NewError("not tried");
  for (int i = 0; i < 8; i++) {
    got = DialTCP((*l)->Addr(), o);
    if (!got.Ok()) {
      break;
    }
    queued.push_back(std::move(got.Value()));
  }
  canceller.join();
  ASSERT_FALSE(got.Ok()) << "every connect went through";
  EXPECT_TRUE(Is(got.GetError(), ErrCanceled)) << got.GetError().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  tlsServer srv;
  Context readCancel;
  o.cancel = readCancel;
  o.timeout = 5s;
  o.userTimeout = 15s;
  auto c = DialTCP(srv.Addr(), o);
  ASSERT_TRUE(c.Ok()) << c.GetError().Message();
  Conn& conn = *c.Value();
  ASSERT_TRUE(conn.SetDeadline(In(10s)).Ok());
  ASSERT_TRUE(conn.ClientHandshake({"", true, ""}).Ok());
  ASSERT_TRUE(conn.SetDeadline(std::nullopt).Ok());
  ASSERT_NE(srv.Accepted(), nullptr);

  // What was sent is acknowledged: the count moves and nothing stays out.
  ASSERT_TRUE(conn.Write(AsBytes("hello")).Ok());
  std::array<uint8_t, 8> buf{};
  auto echoed = srv.Accepted()->Read(buf);
  ASSERT_TRUE(echoed.Ok());
  auto ack = conn.Acknowledged();
  for (int i = 0; i < 100 && ack.Ok() && ack->unacked != 0; ++i) {
    std::this_thread::sleep_for(20ms);
    ack = conn.Acknowledged();
  }
  ASSERT_TRUE(ack.Ok()) << ack.GetError().Message();
  EXPECT_EQ(ack->unacked, 0u);
  EXPECT_GT(ack->bytesAcked, 5u);

  auto reading = std::async(std::launch::async, [&] { return conn.Read(buf); });
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
  readCancel.Cancel();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto read = reading.get();
  ASSERT_FALSE(read.Ok());
  EXPECT_TRUE(Is(read.GetError(), ErrCanceled)) << read.GetError().Message();
}

TEST(ConnTest, ReadDeadlineAndRecovery) {
  tlsServer srv;
  auto conn = Connected(srv, {"", true, ""});
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->SetReadDeadline(In(100ms)).Ok());
  std::array<uint8_t, 8> buf{};
  auto got = conn->Read(buf);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(Is(got.GetError(), ErrDeadlineExceeded));
  EXPECT_EQ(got.GetError().Message(),
            "read tcp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");
  // The connection stays usable once the deadline is lifted.
  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt).Ok());
  ASSERT_TRUE(srv.Accepted()->Write(AsBytes("late")).Ok());
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.Ok()) << n.GetError().Message();
  EXPECT_EQ(*n, 4u);
}

TEST(ConnTest, PeerCloseIsEOF) {
  tlsServer srv;
  auto conn = Connected(srv, {"", true, ""});
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(srv.Accepted()->Write(AsBytes("last")).Ok());
  srv.Accepted()->Close();
  std::array<uint8_t, 4> buf{};
  ASSERT_TRUE(ReadFull(*conn, buf).Ok());
  auto got = conn->Read(buf);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(Is(got.GetError(), ErrEOF)) << got.GetError().Message();
  EXPECT_EQ(got.GetError().Message(), "EOF");
}

// Records that have arrived are read together, however they were
// written, and the end of the stream behind them still comes as EOF.
TEST(ConnTest, ReadTakesEveryRecordThatArrived) {
  tlsServer srv;
  auto conn = Connected(srv, {"", true, ""});
  ASSERT_NE(conn, nullptr);
  std::vector<uint8_t> sent;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> record(1000, static_cast<uint8_t>(i));
    ASSERT_TRUE(srv.Accepted()->Write(record).Ok());
    sent.insert(sent.end(), record.begin(), record.end());
  }
  srv.Accepted()->Close();
  std::vector<uint8_t> got, buf(64 * 1024);
  int reads = 0;
  while (true) {
    auto n = conn->Read(buf);
    if (!n.Ok()) {
      EXPECT_TRUE(Is(n.GetError(), ErrEOF)) << n.GetError().Message();
      break;
    }
    ++reads;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got, sent);
  // One read per record would be 30; loopback delivers them in a burst or
  // two.
  EXPECT_LE(reads, 5);
}

// The unsent limit is half a millisecond of the delivery rate, within its
// bounds, and MSG_EOR stops where the limit reaches a segment's size.
TEST(ConnTest, UnsentLimitFollowsTheRate) {
  struct tc {
    uint64_t bytesPerSecond;
    size_t want;
  };
  const std::vector<tc> cases = {
      {0, MinUnsent},                        // nothing delivered yet
      {1'250'000, MinUnsent},                // 10 Mbit/s
      {6'250'000, MinUnsent},                // 50 Mbit/s: 3125 bytes
      {8'192'000, MinUnsent},                // exactly the least
      {20'000'000, 10'000},                  // 160 Mbit/s
      {250'000'000, 125'000},                // 2 Gbit/s
      {1'048'576'000, MaxUnsent},            // exactly the most
      {100'000'000'000, MaxUnsent},          // beyond any link here
  };
  for (const tc& c : cases) {
    EXPECT_EQ(UnsentLimitFor(c.bytesPerSecond), c.want) << c.bytesPerSecond << " bytes/s";
  }
  static_assert(MinUnsent < EorUnsent && EorUnsent < MaxUnsent);
}

// A connection that delivers fast raises its unsent limit as it writes:
// loopback carries far more than the 8 MB/s at which the limit leaves its
// least. The peer reads everything, byte for byte.
TEST(ConnTest, UnsentLimitRisesOnAFastConnection) {
  tlsServer srv;
  auto conn = Connected(srv, {"", true, ""});
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->UnsentLimit(), MinUnsent);
  Conn* peer = srv.Accepted();
  ASSERT_NE(peer, nullptr);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t at = 0;
    while (true) {
      auto n = peer->Read(buf);
      if (!n.Ok()) {
        break;
      }
      for (size_t i = 0; i < *n; ++i, ++at) {
        if (buf[i] != static_cast<uint8_t>(at % 251)) {
          intact = false;
        }
      }
      received = at;
    }
  });
  // Written until the limit rises (its update is due every 20 ms of
  // writing), at most 1 GB.
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t sent = 0;
  while (conn->UnsentLimit() == MinUnsent && sent < (uint64_t{1} << 30)) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<uint8_t>((sent + i) % 251);
    }
    if (Error err = conn->Write(chunk); err.Failed()) {
      ADD_FAILURE() << "write: " << err.Message();  // the reader still has to be joined
      break;
    }
    sent += chunk.size();
  }
  EXPECT_GT(conn->UnsentLimit(), MinUnsent) << "after " << sent << " bytes";
  EXPECT_LE(conn->UnsentLimit(), MaxUnsent);
  conn->Close();
  reader.join();
  EXPECT_EQ(received.load(), sent);
  EXPECT_TRUE(intact.load());
}

// bigWrite is more than the socket buffers of both ends can hold, so a
// write of it blocks while the peer reads nothing.
const std::vector<uint8_t> bigWrite(32 << 20, 0x55);

TEST(ConnTest, WriteDeadlineBreaksTheWriteSide) {
  tlsServer srv;
  auto conn = Connected(srv, {"", true, ""});
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->SetDeadline(In(100ms)).Ok());
  Error err = conn->Write(bigWrite);
  ASSERT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(),
            "write tcp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");
  // Part of a record may be out: the TLS stream cannot go on, and every
  // later write reports the same failure.
  ASSERT_TRUE(conn->SetDeadline(std::nullopt).Ok());
  EXPECT_TRUE(Is(conn->Write(AsBytes("x")), ErrDeadlineExceeded));
}

TEST(ConnTest, CloseWakesBlockedCalls) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.name);
    tlsServer srv;
    auto conn = Connected(srv, {"", true, ""});
    ASSERT_NE(conn, nullptr);
    std::promise<Error> result;
    std::thread blocked([&] {
      Error err;
      if (c.write) {
        err = conn->Write(bigWrite);
      } else {
        std::array<uint8_t, 8> buf{};
        err = conn->Read(buf).GetError();
      }
      result.set_value(err);
    });
    auto fut = result.get_future();
    // The call is blocked: nothing can finish it but Close.
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    conn->Close();
    conn->Close();  // idempotent
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
    Error err = fut.get();
    EXPECT_TRUE(Is(err, ErrClosed)) << err.Message();
    blocked.join();
    std::array<uint8_t, 1> one{};
    EXPECT_TRUE(Is(conn->Read(one).GetError(), ErrClosed));
    EXPECT_TRUE(Is(conn->Write(one), ErrClosed));
    EXPECT_TRUE(Is(conn->SetReadDeadline(std::nullopt), ErrClosed));
  }
}

TEST(ListenerTest, CloseWakesAccept) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  std::promise<Error> result;
  std::thread t([&] { result.set_value((*l)->Accept().GetError()); });
  auto fut = result.get_future();
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  (*l)->Close();
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(Is(fut.get(), ErrClosed));
  t.join();
}

}  // namespace
}  // namespace platform
