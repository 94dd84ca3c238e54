/*
 * Tests the mobile session API end to end against a local BRISK/1 test server: argument checks,
 * session ID numbering, the TLS connection matrix, failure paths, CloseSession, the done queue and
 * concurrent registry use. Each test snapshots the shared registry state (the session counter
 * through Seq and the session map through SessionCount) before acting. This proves that failed
 * attempts leave both unchanged. Log lines are captured and compared as whole sequences, so the
 * order of messages is part of what is tested. Tests that open sessions close them at the end, so
 * the registry returns to its earlier size.
 */
#include "protocol/brisk1/mobile/session.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "platform/base64.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "testing/support/env.h"
#include "testing/support/files.h"
#include "testing/support/log_capture.h"
#include "testing/support/session.h"

namespace brisk1::mobile {
namespace {

using support::Connect;
using support::LogCapture;
using support::SessionCount;
using support::StartServer;
using support::TempFile;

using namespace std::chrono_literals;

// Reads the counter that session IDs are numbered from, under the same mutex the registry uses, so
// the value is consistent with concurrent connects.
int64_t Seq() {
  std::lock_guard<std::mutex> lock(sessionsMu);
  return sessionSeq;
}

TEST(ConnectClientTest, RejectsArgumentsBeforeAnyNetworkActivity) {
  // A 32-byte key encodes to 44 Base64 characters ending in a single '=' (32 mod 3 is 2). Keeping
  // the first 43 gives the unpadded form, which must be refused.
  std::string key32 = platform::Base64Encode(std::string(32, 'k'));
  std::string unpadded = key32.substr(0, 43);
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
    std::string key;
    std::string want;
    bool logged;
  };
  // Port 1 on loopback: if anything were dialled, the text would differ.
  const Case cases[] = {
      {"empty host", "", 443, "", "error: invalid host or port", true},
      {"port 0", "127.0.0.1", 0, "", "error: invalid host or port", true},
      {"port -1", "127.0.0.1", -1, "", "error: invalid host or port", true},
      {"blank key", "127.0.0.1", 1, "   ", "error: invalid server public key", false},
      {"unpadded key", "127.0.0.1", 1, unpadded, "error: invalid server public key", false},
      {"31 bytes", "127.0.0.1", 1, platform::Base64Encode(std::string(31, 'k')),
       "error: invalid server public key", false},
      {"33 bytes", "127.0.0.1", 1, platform::Base64Encode(std::string(33, 'k')),
       "error: invalid server public key", false},
  };
  // Each case runs with its own log capture and counter snapshot, so one case's output cannot leak
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int64_t before = Seq();
    EXPECT_EQ(ConnectClient(c.host, c.port, c.key), c.want);
    // The first line is logged from the raw arguments before any check. For example, the empty
    // host case logs "host= port=443 pubKeyLen=0". Only host or port failures add a second line;
    // key failures return without logging more.
    std::vector<std::string> want = {fmt::format(
        "[zarnvpn] ConnectClient: host={} port={} pubKeyLen={}", c.host, c.port, c.key.size())};
    if (c.logged) {
      want.push_back("[zarnvpn] ConnectClient: invalid host or port");
    }
    EXPECT_EQ(log.Lines(), want);
    EXPECT_EQ(Seq(), before) << "no ID is used up";
  }
}

TEST(ConnectClientTest, SessionIDsAndLogLines) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  LogCapture log;
  int64_t first = Seq() + 1;  // 1 in a fresh process
  size_t before = SessionCount();
  // A failed attempt uses up no ID.
  EXPECT_EQ(ConnectClient("127.0.0.1", srv->Port(), "bad"), "error: invalid server public key");
  // A padded key with a trailing line feed is accepted.
  std::string key = srv->PublicKeyBase64() + "\n";
  // The key is 44 characters plus the line feed, which is the pubKeyLen=45 in the expected log;
  // the rejected "bad" key logs pubKeyLen=3.
  std::string a = ConnectClient("127.0.0.1", srv->Port(), key);
  std::string b = ConnectClient("127.0.0.1", srv->Port(), key);
  // IDs are "b1_" followed by the next counter value, so two successful connects in a row get
  // first and first + 1.
  EXPECT_EQ(a, fmt::format("b1_{}", first));
  EXPECT_EQ(b, fmt::format("b1_{}", first + 1));
  std::string addr = fmt::format("127.0.0.1:{}", srv->Port());
  // The failed attempt contributes one line. Each success contributes four: the arguments, the
  // TLS-done line with the dialled address, the allocated ID, and the registry total, which grows
  // by one per session.
  std::vector<std::string> want = {
      fmt::format("[zarnvpn] ConnectClient: host=127.0.0.1 port={} pubKeyLen=3", srv->Port()),
      fmt::format("[zarnvpn] ConnectClient: host=127.0.0.1 port={} pubKeyLen=45", srv->Port()),
      "[zarnvpn] ConnectClient: TLS handshake done, performing BRISK/1 handshake to " + addr,
      "[zarnvpn] nextSessionID: " + a,
      fmt::format("[zarnvpn] ConnectClient: session {} created, total sessions: {}", a,
                  before + 1),
      fmt::format("[zarnvpn] ConnectClient: host=127.0.0.1 port={} pubKeyLen=45", srv->Port()),
      "[zarnvpn] ConnectClient: TLS handshake done, performing BRISK/1 handshake to " + addr,
      "[zarnvpn] nextSessionID: " + b,
      fmt::format("[zarnvpn] ConnectClient: session {} created, total sessions: {}", b,
                  before + 2),
  };
  EXPECT_EQ(log.Lines(), want);
  CloseSession(a);
  CloseSession(b);
}

// The connection matrix: TLS 1.3 and TLS 1.2 with EMS, with a pinned key
// and with certificate verification by name or address.
TEST(ConnectClientTest, Matrix) {
  // The second ROUTE has a leading space, yet GetVpnPolicyRoutes is expected to return the routes
  // trimmed and joined by a comma.
  const std::string policy =
      "VPN_IP=10.8.0.6\nGATEWAY=10.8.0.1\nROUTES_SET=1\nROUTE=192.168.50.0/24\nROUTE= "
      "10.0.0.0/8\nDNS_SET=1\nDNS=10.8.0.1";
  struct Case {
    const char* name;
    platform::TLSVersion max;
    bool pin;
    std::string host;
  };
  const Case cases[] = {
      {"1.3 pinned", platform::TLSVersion::TLS13, true, "127.0.0.1"},
      {"1.2 pinned", platform::TLSVersion::TLS12, true, "127.0.0.1"},
      {"1.3 verified by address", platform::TLSVersion::TLS13, false, "127.0.0.1"},
      {"1.3 verified by name", platform::TLSVersion::TLS13, false, "localhost"},
      {"1.2 verified by name", platform::TLSVersion::TLS12, false, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    o.MaxVersion = c.max;
    o.Policy = policy;
    // A fresh server per case, so Records() holds exactly this case's one connection.
    auto srv = StartServer(o);
    ASSERT_NE(srv, nullptr);
    // The server's own certificate written to a file and used as the only root, so the unpinned
    // cases can verify it.
    TempFile roots(srv->CertificatePEM());
    connectSettings settings;
    settings.rootsFile = roots.Path();
    // An empty key disables pinning, so the unpinned cases depend on certificate verification
    // against rootsFile.
    std::string id =
        connectClient(c.host, srv->Port(), c.pin ? srv->PublicKeyBase64() : "", settings);
    ASSERT_EQ(id.rfind("b1_", 0), 0u) << id;
    auto rec = srv->Records();
    ASSERT_EQ(rec.size(), 1u);
    // The server records the negotiated version as its TLS wire code: 0x0304 for TLS 1.3 and
    // 0x0303 for TLS 1.2.
    EXPECT_EQ(rec[0].TLSVersion, c.max == platform::TLSVersion::TLS13 ? 0x0304 : 0x0303);
    EXPECT_EQ(rec[0].ServerName, !c.pin && c.host == "localhost" ? "localhost" : "");

    // With no AckSessionID option set, the test server acknowledges with "srv-session". The policy
    // getters then return values parsed from the policy string above.
    EXPECT_EQ(SendVoucher(id, "rozozid/1.0.0\nvoucher"), "srv-session");
    EXPECT_EQ(GetVpnPolicy(id), (std::pair<std::string, std::string>{"10.8.0.6", "10.8.0.1"}));
    EXPECT_EQ(GetVpnPolicyVpnIP(id), "10.8.0.6");
    EXPECT_EQ(GetTunGateway(id), "10.8.0.1");
    EXPECT_TRUE(GetVpnPolicyRoutesSet(id));
    EXPECT_EQ(GetVpnPolicyRoutes(id), "192.168.50.0/24,10.0.0.0/8");
    EXPECT_TRUE(GetVpnPolicyDNSSet(id));
    EXPECT_EQ(GetVpnPolicyDNS(id), "10.8.0.1");
    // No TUN was attached to this session, so its name is empty.
    EXPECT_EQ(GetTunName(id), "");
    CloseSession(id);
  }
}

// Without a pinned key the public ConnectClient trusts the system's roots,
// which a test (or a user) extends through SSL_CERT_FILE.
TEST(ConnectClientTest, SystemRootsHonourSSLCertFile) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  TempFile roots(srv->CertificatePEM());
  std::string id;
  {
    // SSL_CERT_FILE is set only for this block, so the connect must happen inside it; the session
    // outlives the variable.
    support::ScopedEnv certs("SSL_CERT_FILE", roots.Path());
    // An empty key means no pin, so the handshake succeeds only if the system roots, extended by
    // the file, accept the server's certificate.
    id = ConnectClient("localhost", srv->Port(), "");
  }
  ASSERT_EQ(id.rfind("b1_", 0), 0u) << id;
  EXPECT_EQ(SendVoucher(id, "v"), "srv-session");
  CloseSession(id);
}

TEST(ConnectClientTest, IPv6HostIsDialledInBrackets) {
  brisk1server::Options o;
  o.Listen = "[::1]:0";
  auto s = brisk1server::Server::Start(o);
  // Hosts without an IPv6 loopback cannot bind [::1], so the test is skipped rather than failed.
  if (!s.Ok()) {
    GTEST_SKIP() << "no IPv6 loopback: " << s.GetError().Message();
  }
  LogCapture log;
  std::string id = ConnectClient("::1", (*s)->Port(), (*s)->PublicKeyBase64());
  ASSERT_EQ(id.rfind("b1_", 0), 0u) << id;
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  // The second log line shows the IPv6 host joined with its port in brackets, "[::1]:port", rather
  // than as a bare "::1:port".
  EXPECT_EQ(lines[1], fmt::format("[zarnvpn] ConnectClient: TLS handshake done, performing "
                                  "BRISK/1 handshake to [::1]:{}",
                                  (*s)->Port()));
  CloseSession(id);
}

// Every row of the failure table: the result, the log, an unchanged
// registry and no connection left open.
TEST(ConnectClientTest, Failures) {
  using brisk1server::Fault;
  // A port with nothing behind it.
  std::string closedPort;
  {
    // The listener is closed when the block ends, leaving a port that was just free and now has
    // nothing listening.
    auto l = platform::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.Ok());
    closedPort = std::to_string((*l)->Port());
  }
  struct Case {
    const char* name;
    Fault fault;
    bool noEMS;
    bool pin;
    bool untrusted;
    std::string wantResult;  // "*" at the end: prefix
    bool wantHandshakeLog;
  };
  const Case cases[] = {
      {"TLS verification fails", Fault::None, false, false, true,
       "error: tls: certificate verify failed (self-signed certificate)", false},
      {"TLS exceeds its limit", Fault::SilentBeforeTLS, false, true, false, "error: read tcp *",
       false},
      {"no EMS", Fault::None, true, true, false, "error: handshake: TLS exporter failed", true},
      {"close after the client hello", Fault::CloseAfterClientHello, false, true, false,
       "error: EOF", true},
      {"cut server hello", Fault::CutServerHello, false, true, false, "error: unexpected EOF",
       true},
      {"oversized policy", Fault::OversizedPolicy, false, true, false,
       "error: handshake: invalid SERVER_HELLO_B1", true},
      {"bad signature", Fault::BadSignature, false, true, false,
       "error: handshake: auth verification failed", true},
      {"silence after TLS", Fault::SilentAfterTLS, false, true, false, "error: read tcp *", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    o.HandshakeFault = c.fault;
    // Capping at TLS 1.2 without extended master secret lets TLS succeed, but the exporter the
    // BRISK/1 handshake needs then fails.
    if (c.noEMS) {
      o.MaxVersion = platform::TLSVersion::TLS12;
      o.DisableExtendedMasterSecret = true;
    }
    auto srv = StartServer(o);
    ASSERT_NE(srv, nullptr);
    // A certificate for "localhost" from another key. Used as the only root, it cannot verify the
    // server, which is the untrusted case.
    auto other = brisk1server::GenerateCertificate({"localhost"});
    ASSERT_TRUE(other.Ok());
    TempFile roots(c.untrusted ? other->CertificatePEM : srv->CertificatePEM());
    connectSettings settings;
    settings.rootsFile = roots.Path();
    // Short timeouts make the silent-server cases end quickly with an i/o timeout instead of
    // waiting out the defaults.
    settings.tlsTimeout = 300ms;
    settings.handshakeTimeout = 300ms;
    size_t before = SessionCount();
    int64_t seq = Seq();
    LogCapture log;
    std::string got =
        connectClient("127.0.0.1", srv->Port(), c.pin ? srv->PublicKeyBase64() : "", settings);
    // A trailing '*' compares only the prefix, because "read tcp" errors embed the connection's
    // addresses. For example, "error: read tcp *" checks the first 16 characters, then requires ":
    // i/o timeout" anywhere.
    if (c.wantResult.back() == '*') {
      std::string prefix = c.wantResult.substr(0, c.wantResult.size() - 1);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix);
      EXPECT_NE(got.find(": i/o timeout"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.wantResult);
    }
    auto lines = log.Lines();
    if (c.wantHandshakeLog) {
      ASSERT_EQ(lines.size(), 3u);
      // Three lines are logged: the arguments, TLS done, and the handshake failure. substr(7)
      // drops the "error: " prefix, so the log carries the bare error text.
      EXPECT_EQ(lines[2], "[zarnvpn] ConnectClient: BRISK/1 handshake failed: " + got.substr(7));
    } else {
      // A failure before TLS completes logs only the argument line.
      EXPECT_EQ(lines.size(), 1u);
    }
    EXPECT_EQ(SessionCount(), before);
    EXPECT_EQ(Seq(), seq);
    if (c.fault != Fault::SilentBeforeTLS) {
      // The server sees the client go away: nothing was left open.
      EXPECT_TRUE(srv->WaitEnded(1, 5s));
    }
    if (c.noEMS) {
      EXPECT_EQ(srv->Records()[0].BytesAfterTLS, 0u) << "no client hello was sent";
    }
  }

  // Dialling: refused, and a connect that cannot finish in time (a full
  // accept queue drops the SYN).
  LogCapture log;
  // closedPort is kept as text for the expected message and parsed back to a number for the call.
  EXPECT_EQ(ConnectClient("127.0.0.1", std::stoll(closedPort), ""),
            "error: dial tcp 127.0.0.1:" + closedPort + ": connect: Connection refused");
  EXPECT_EQ(log.Lines().size(), 1u);
  // A backlog of 0 fills the accept queue after a few connects. Later dials then get no answer and
  // hit dialTimeout.
  auto full = platform::Listener::Listen("127.0.0.1:0", 0);
  ASSERT_TRUE(full.Ok());
  std::vector<std::unique_ptr<platform::Conn>> queued;
  connectSettings quick;
  quick.dialTimeout = 300ms;
  quick.tlsTimeout = 300ms;  // the queued connections get no TLS answer
  std::string got;
  // The first attempts can still land in the queue and fail at TLS instead. The loop stops at the
  // first dial error, trying at most 8 times.
  for (int i = 0; i < 8; i++) {
    got = connectClient("127.0.0.1", (*full)->Port(), "", quick);
    if (got.rfind("error: dial tcp", 0) == 0) {
      break;
    }
  }
  EXPECT_EQ(got, "error: dial tcp " + (*full)->Addr() + ": i/o timeout");
}

TEST(CloseSessionTest, TwiceAndUnknown) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  std::string id = Connect(*srv);
  size_t before = SessionCount();
  LogCapture log;
  // The second close finds nothing. It logs the session line and "not found", and changes neither
  // the count nor the connection state.
  CloseSession(id);
  CloseSession(id);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[zarnvpn] CloseSession: session=" + id,
                fmt::format("[zarnvpn] CloseSession: closing connection and cleaning up "
                            "(tunActive=false, remaining sessions: {})",
                            before - 1),
                "[zarnvpn] CloseSession: connection closed (no TUN) for " + id,
                "[zarnvpn] CloseSession: session=" + id,
                "[zarnvpn] CloseSession: session " + id + " not found (already closed?)",
            }));
  EXPECT_TRUE(srv->WaitEnded(1, 5s)) << "the connection is closed";
  // Every operation now reports an unknown session.
  EXPECT_EQ(SendVoucher(id, "v"), "error: session not found");
  EXPECT_EQ(GetVpnPolicyVpnIP(id), "");
  EXPECT_EQ(lookupSession(id), nullptr);
}

// CloseSession with a pump in place: three workers blocked the way the
// pump's are (a frame read, a cancellation wait and a third that ends on
// either) all end before it returns.
TEST(CloseSessionTest, EndsThePumpWorkers) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  std::string id = Connect(*srv);
  ASSERT_EQ(SendVoucher(id, "v"), "srv-session");
  // The handle is shared, so the workers below keep using it after CloseSession removes it from
  // the registry.
  auto h = lookupSession(id);
  ASSERT_NE(h, nullptr);
  cancelToken cancel;
  auto done = std::make_shared<doneQueue>();
  {
    // The tunnel fields are set under sessionsMu, the lock CloseSession reads them under. A set
    // cancel token is what makes it log tunActive=true and wait on the done queue.
    std::lock_guard<std::mutex> lock(sessionsMu);
    h->tunCancel = cancel;
    h->tunDone = done;
    h->tunName = "zodoriz9";
  }
  EXPECT_EQ(GetTunName(id), "zodoriz9");
  std::vector<std::thread> workers;
  // This worker ends only when the connection is closed and the read fails.
  workers.emplace_back([h, done] {
    Frame f;
    while (h->session->ReadFrameInto(*h->conn, f).Ok()) {
    }
    done->Put();
  });
  // This worker ends only when the cancel token fires.
  workers.emplace_back([cancel, done] {
    cancel.Done()->Wait();
    done->Put();
  });
  workers.emplace_back([h, cancel, done] {
    // Keepalive-like: writes until the connection or the token says stop.
    while (!cancel.Done()->WaitFor(5ms)) {
      // Frame writes share tunWriteMu, so keepalives never interleave with other writers on the
      // connection.
      std::lock_guard<std::mutex> lock(h->tunWriteMu);
      if (h->session->WriteFrame(*h->conn, TypeKeepalive, ControlStreamID, {}).Failed()) {
        break;
      }
    }
    done->Put();
  });
  LogCapture log;
  // CloseSession runs asynchronously, so a hang fails the test after 5 seconds instead of blocking
  // it forever.
  auto closed = std::async(std::launch::async, [&] { CloseSession(id); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "CloseSession hangs";
  for (auto& t : workers) {
    t.join();
  }
  EXPECT_FALSE(done->TryTake()) << "CloseSession took all three tokens";
  auto lines = log.Lines();
  // The three lines are the session, the close with tunActive=true, and the confirmation that the
  // workers exited.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("(tunActive=true,"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "[zarnvpn] CloseSession: tunnel workers exited for " + id);
}

TEST(DoneQueueTest, TakeWaitsForPut) {
  doneQueue q;
  for (int i = 0; i < 3; i++) {
    q.Put();  // room for three: never blocks
  }
  for (int i = 0; i < 3; i++) {
    q.Take();
  }
  EXPECT_FALSE(q.TryTake());
  auto taken = std::async(std::launch::async, [&] { q.Take(); });
  // After three Puts and three Takes the queue is empty, so this Take is still blocked after 20ms
  // and returns only after the next Put.
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  q.Put();
  EXPECT_EQ(taken.wait_for(5s), std::future_status::ready);
}

// Concurrent callers: distinct IDs, and getters racing with CloseSession
// stay safe (the handle is shared).
TEST(RegistryTest, ConcurrentUse) {
  brisk1server::Options o;
  o.Policy = "VPN_IP=10.8.0.9";
  auto srv = StartServer(o);
  ASSERT_NE(srv, nullptr);
  std::vector<std::future<std::string>> connects;
  // Four connects race on the counter and the registry; the set below proves each got a distinct
  // ID.
  for (int i = 0; i < 4; i++) {
    connects.push_back(std::async(std::launch::async, [&] { return Connect(*srv); }));
  }
  std::set<std::string> ids;
  for (auto& f : connects) {
    ids.insert(f.get());
  }
  EXPECT_EQ(ids.size(), 4u);
  std::vector<std::thread> users;
  for (const std::string& id : ids) {
    // Getters may run before or after the concurrent close. A live session returns the policy IP,
    // and a closed one returns an empty string.
    users.emplace_back([id] {
      for (int i = 0; i < 50; i++) {
        std::string ip = GetVpnPolicyVpnIP(id);
        EXPECT_TRUE(ip == "10.8.0.9" || ip.empty()) << ip;
        (void)GetTunName(id);
      }
    });
    users.emplace_back([id] { CloseSession(id); });
  }
  for (auto& t : users) {
    t.join();
  }
  // Once every thread has joined, each close has taken effect and no ID remains registered.
  for (const std::string& id : ids) {
    EXPECT_EQ(lookupSession(id), nullptr);
  }
}

}  // namespace
}  // namespace brisk1::mobile
