// rozozid end to end: the built program runs as root in a client namespace
// against the project's brisk1 server in a server namespace, the two joined
// by a veth link. The server's TUN data plane puts the tunnel's packets into
// the server namespace, so pings and HTTP requests through the tunnel reach
// real addresses there: the gateway on the server's TUN interface and one
// more address behind it.
//
// The client namespace starts with a default route via the server end of
// the link and a resolv.conf of its own (a private /etc: what rozozid writes
// there lands in the namespace's directory, never in the machine's /etc).
// Each test compares the namespace's routes, links, addresses and resolver
// files after the run with the state before it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/defer.h"
#include "platform/exec.h"
#include "platform/strings.h"
#include "testing/brisk1server/server.h"
#include "testing/netns/netns.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a step may take before the test gives up on it; never waited
// out when things work.
constexpr auto stepTimeout = 30s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tempDir is a fresh directory, removed with its content at scope end.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = "/tmp/rozozid-e2e-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path = tmpl;
    }
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  std::string Sub(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// outputPipe collects what a child writes to its standard output and error,
// through a FIFO that the child opens as its output path. Reading waits for
// the child's lines with poll, bounded by a timeout.
class outputPipe {
 public:
  outputPipe() : fifo(dir.Sub("out")) {
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
      // Opened before the child, without waiting for a writer; it sees the
      // end once the child (the only writer) has gone.
      fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~outputPipe() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  outputPipe(const outputPipe&) = delete;
  outputPipe& operator=(const outputPipe&) = delete;

  bool Valid() const { return fd >= 0; }
  const std::string& Path() const { return fifo; }

  // WaitFor reads until a whole line of the output, without its date and
  // time, equals line or starts with it (prefix), or until timeout or the
  // end of the output. Returns whether it came.
  bool WaitFor(const std::string& line, bool prefix = false,
               std::chrono::milliseconds timeout = stepTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (const std::string& l : Lines()) {
        if (l == line || (prefix && platform::HasPrefix(l, line))) {
          return true;
        }
      }
      if (ended || !readSome(deadline)) {
        return false;
      }
    }
  }

  // ReadToEnd reads until the writer has gone (or timeout) and returns
  // everything.
  std::string ReadToEnd(std::chrono::milliseconds timeout = stepTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended && readSome(deadline)) {
    }
    return text;
  }

  // Lines returns the output so far as lines, the log's date and time
  // removed.
  std::vector<std::string> Lines() const {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const std::string& l : platform::SplitString(text, "\n")) {
      out.push_back(std::regex_replace(l, stamp, ""));
    }
    if (!out.empty() && out.back().empty()) {
      out.pop_back();
    }
    return out;
  }

  const std::string& Text() const { return text; }

 private:
  // readSome waits for output until deadline and appends it; false on
  // timeout.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      ended = true;
    } else if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  tempDir dir;
  std::string fifo;
  int fd = -1;
  std::string text;
  bool ended = false;
};

std::string base64URL(std::string_view s) {
  std::string b = platform::Base64Encode(s);
  for (char& c : b) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!b.empty() && b.back() == '=') {
    b.pop_back();
  }
  return b;
}

// voucherWith returns a token whose claims hold claimsJSON; the header and
// signature are arbitrary: the client reads only the claims.
std::string voucherWith(const std::string& claimsJSON) {
  return base64URL(R"({"alg":"EdDSA","typ":"JWT"})") + "." + base64URL(claimsJSON) +
         ".c2lnbmF0dXJl";
}

brisk1server::Options serverOptions(const std::string& policy) {
  brisk1server::Options o;
  o.Policy = policy;
  return o;
}

std::string serverEntryJSON(const std::string& endpoint, const std::string& key) {
  return fmt::format(R"({{"id":"e2e-1","endpoint":"{}","public_key":"{}","geo":"zz","weight":1}})",
                     endpoint, key);
}

std::string zstdCompress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) {
    return "";
  }
  out.resize(n);
  return out;
}

// exitedWith describes how a child ended, for messages.
std::string describe(const netns::ExitStatus& s) {
  return s.Exited() ? fmt::format("exit {}", s.code) : fmt::format("signal {}", s.signal);
}

// expectInOrder checks that each wanted line is a whole line of lines, after
// the previous one.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    size_t i = at;
    while (i < lines.size() && lines[i] != w) {
      i++;
    }
    if (i == lines.size()) {
      ADD_FAILURE() << "missing, or out of order: " << w << "\n--- output:\n"
                    << platform::JoinStrings(lines, "\n");
      return;
    }
    at = i + 1;
  }
}

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// client is one run of rozozid.
struct client {
  netns::Child child;
  std::unique_ptr<outputPipe> out;

  // Exits waits for the program to end and checks that it exited by itself
  // with want; otherwise the failure carries everything the program wrote, so
  // a failure seen once (a sanitizer report at exit, an error on the way out)
  // explains itself. Timeout bounds only a program that does not end.
  ::testing::AssertionResult Exits(int want, std::chrono::milliseconds timeout = stepTimeout) {
    auto st = child.WaitFor(timeout);
    if (!st.Ok()) {
      return ::testing::AssertionFailure()
             << "rozozid did not end: " << st.GetError().Message() << "\n--- output:\n"
             << out->Text();
    }
    out->ReadToEnd();
    if (!st->Exited() || st->code != want) {
      return ::testing::AssertionFailure() << "rozozid ended by " << describe(*st) << ", want exit "
                                           << want << "\n--- output:\n"
                                           << out->Text();
    }
    return ::testing::AssertionSuccess();
  }
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    auto p = netns::Pair::Create();
    ASSERT_TRUE(p.Ok()) << p.GetError().Message();
    pair = std::move(p).Value();
    net = pair->ServerIP().substr(0, pair->ServerIP().rfind('.'));  // 198.18.N
    std::string far = "198.19." + net.substr(net.rfind('.') + 1);
    behind = far + ".1";
    nameserver = far + ".53";  // beyond the link: reached by routes, not by the link itself
    resolvBefore = "# e2e client\nnameserver " + nameserver + "\nsearch e2e.test\n";

    // No IPv6 on the link: its duplicate address detection would change
    // the namespace's state in the middle of a test.
    auto off = cli().Run([&] {
      std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", pair->ClientDev()))
          << "1\n";
    });
    ASSERT_TRUE(off.Ok()) << off.Message();

    ASSERT_TRUE(ipIn(
        cli(), {"route", "add", "default", "via", pair->ServerIP(), "dev", pair->ClientDev()}));
    ASSERT_TRUE(ipIn(srv(), {"addr", "add", behind + "/32", "dev", "lo"}));
    auto err = cli().SetResolvConf(resolvBefore);
    ASSERT_TRUE(err.Ok()) << err.Message();

    // rozozid finds ip and nothing else on PATH: DNS goes to the file
    // backend whatever this machine has installed.
    fs::create_directory(bin.Sub("bin"));
    auto ip = platform::LookPath("ip");
    ASSERT_TRUE(ip.Ok()) << ip.GetError().Message();
    fs::create_symlink(ip.Value(), bin.Sub("bin/ip"));

    before = clientState();
  }

  void TearDown() override {
    clients.clear();
    for (auto& s : servers) {
      s->Stop();
    }
    if (http) {
      http->stop();
    }
    if (httpThread.joinable()) {
      httpThread.join();
    }
    servers.clear();
    pair.reset();
  }

  netns::Namespace& cli() { return pair->Client(); }
  netns::Namespace& srv() { return pair->Server(); }

  bool ipIn(const netns::Namespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns.Name()});
    auto r = platform::Run("ip", args, platform::RunMode::Combined);
    EXPECT_TRUE(r.err.Ok()) << "ip " << platform::JoinStrings(args, " ") << ": " << r.err.Message()
                            << " " << r.output;
    return r.err.Ok();
  }

  // ipOut takes standard output only: while other tests create and delete
  // namespaces, `ip link` may warn on standard error that a veth peer's
  // namespace reference is invalid, which says nothing about this one.
  std::string ipOut(const netns::Namespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns.Name()});
    return platform::Run("ip", args, platform::RunMode::Output).output;
  }

  // clientState is everything of the client namespace that rozozid may
  // change: routes, links, addresses and the resolver files.
  std::string clientState() {
    std::string s;
    s += "routes:\n" + ipOut(cli(), {"route", "show", "table", "all"});
    s += "routes6:\n" + ipOut(cli(), {"-6", "route", "show", "table", "all"});
    s += "links:\n" + ipOut(cli(), {"-o", "link", "show"});
    s += "addresses:\n" + ipOut(cli(), {"-o", "addr", "show"});
    s += "resolv.conf:\n" + readFile(cli().EtcDir() + "/resolv.conf");
    s += "etc:";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cli().EtcDir(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    s += platform::FormatList(names) + "\n";
    return s;
  }

  // startServer starts a brisk1 server in the server namespace, listening
  // on the link, with the TUN data plane.
  brisk1server::Server* startServer(brisk1server::Options o) {
    o.Listen = pair->ServerIP() + ":0";
    o.CertNames = {pair->ServerIP()};
    // The TUN data plane: the gateway's address on an interface of the
    // server namespace, whose host then answers the client's packets.
    o.TunName = fmt::format("srvtun{}", servers.size());
    std::unique_ptr<brisk1server::Server> s;
    platform::Error startErr;
    auto err = srv().Run([&] {
      // Threads and sockets made here stay in the server namespace.
      auto started = brisk1server::Server::Start(std::move(o));
      if (!started.Ok()) {
        startErr = started.GetError();
        return;
      }
      s = std::move(started).Value();
    });
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_TRUE(startErr.Ok()) << startErr.Message();
    if (!s) {
      return nullptr;
    }
    servers.push_back(std::move(s));
    return servers.back().get();
  }

  std::string endpointOf(const brisk1server::Server& s) {
    return fmt::format("{}:{}", pair->ServerIP(), s.Port());
  }

  std::string voucherFor(const brisk1server::Server& s) {
    return voucherWith(fmt::format(R"({{"sub":"e2e","exp":4102444800,"servers":[{}]}})",
                                   serverEntryJSON(endpointOf(s), s.PublicKeyBase64())));
  }

  // startClient runs rozozid in the client namespace with args.
  client* startClient(const std::vector<std::string>& args) {
    auto c = std::make_unique<client>();
    c->out = std::make_unique<outputPipe>();
    EXPECT_TRUE(c->out->Valid());
    netns::SpawnOptions so;
    so.privateEtc = true;
    so.outputPath = c->out->Path();
    so.env = {
        "PATH=" + bin.Sub("bin"), "ROZOZID_LOG_TRAFFIC=", "ZODORIZ_VOUCHER=",  "ZODORIZ_SERVER_ID=",
        "ZODORIZ_SERVER_GEO=",    "ZODORIZ_INSECURE=",    "ZODORIZ_ONLY_TUN=", "ZODORIZ_ADD_ROUTE=",
        "ZODORIZ_ADD_DNS=",       "ZODORIZ_LOG_PACKETS="};
    std::vector<std::string> argv = {ROZOZID_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = cli().Spawn(argv, so);
    EXPECT_TRUE(child.Ok()) << child.GetError().Message();
    if (!child.Ok()) {
      return nullptr;
    }
    c->child = std::move(child).Value();
    clients.push_back(std::move(c));
    return clients.back().get();
  }

  // tunnelUp waits for the tunnel-up line of c.
  bool tunnelUp(client& c) {
    bool up = c.out->WaitFor("[zarnvpn] tunnel up: tun=", true);
    EXPECT_TRUE(up) << c.out->Text();
    return up;
  }

  bool ping(const std::string& addr) {
    auto r = cli().Exec({"ping", "-c", "1", "-W", "5", addr}, platform::RunMode::Combined);
    EXPECT_TRUE(r.err.Ok()) << "ping " << addr << ": " << r.err.Message() << "\n" << r.output;
    return r.err.Ok();
  }

  // routeDev returns the device the client namespace sends addr to.
  std::string routeDev(const std::string& addr) {
    auto fields = platform::Fields(ipOut(cli(), {"route", "get", addr}));
    for (size_t i = 0; i + 1 < fields.size(); i++) {
      if (fields[i] == "dev") {
        return fields[i + 1];
      }
    }
    return "";
  }

  // serveHTTP starts an HTTP server in the server namespace on addr:port
  // with routes set up by setup.
  void serveHTTP(const std::string& addr, int port,
                 const std::function<void(httplib::Server&)>& setup) {
    http = std::make_unique<httplib::Server>();
    setup(*http);
    bool bound = false;
    auto err = srv().Run([&] {
      bound = http->bind_to_port(addr.c_str(), port);
      if (bound) {
        // The thread inherits the namespace of the thread that starts it.
        httpThread = std::thread([this] { http->listen_after_bind(); });
      }
    });
    ASSERT_TRUE(err.Ok()) << err.Message();
    ASSERT_TRUE(bound) << "bind " << addr << ":" << port;
  }

  // httpGet fetches url's path from the client namespace.
  std::optional<std::string> httpGet(const std::string& host, int port, const std::string& path) {
    std::optional<std::string> body;
    auto err = cli().Run([&] {
      httplib::Client c(host, port);
      c.set_connection_timeout(5);
      c.set_read_timeout(10);
      auto res = c.Get(path.c_str());
      if (res && res->status == 200) {
        body = res->body;
      }
    });
    EXPECT_TRUE(err.Ok()) << err.Message();
    return body;
  }

  std::string policy(const std::string& extra = "") {
    return "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n" + extra;
  }

  tempDir bin;
  std::unique_ptr<netns::Pair> pair;
  std::string net;         // 198.18.N, the link's network
  std::string behind;      // an address in the server namespace beyond its TUN interface
  std::string nameserver;  // the client namespace's own, an address nobody has
  std::string resolvBefore;
  std::string before;  // clientState() before the run
  std::vector<std::unique_ptr<brisk1server::Server>> servers;
  std::vector<std::unique_ptr<client>> clients;
  std::unique_ptr<httplib::Server> http;
  std::thread httpThread;
};

// Full tunnel: the default route goes through the tunnel, the gateway and an
// address behind it answer pings, an HTTP download comes through whole, and
// Ctrl+C puts the namespace back exactly as it was.
TEST_F(E2ETest, FullTunnelThenSigint) {
  auto* s = startServer(serverOptions(policy()));
  ASSERT_NE(s, nullptr);
  std::string blob;
  for (int i = 0; blob.size() < 512 * 1024; i++) {
    blob += fmt::format("{:08x}", i * 2654435761u);
  }
  serveHTTP(behind, 8080, [&](httplib::Server& h) {
    h.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(blob, "application/octet-stream");
    });
  });
  client* c = startClient({"--voucher", voucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));

  EXPECT_EQ(routeDev(behind), "zodoriz0");
  EXPECT_TRUE(platform::HasPrefix(ipOut(cli(), {"route", "show", "default"}),
                                  "default via 10.8.0.1 dev zodoriz0"));
  // Without DNS in the policy the namespace's own nameserver stays outside.
  EXPECT_EQ(routeDev(nameserver), pair->ClientDev());
  ping("10.8.0.1");
  ping(behind);
  auto got = httpGet(behind, 8080, "/blob");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == blob) << "body of " << got->size() << " bytes differs";

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  auto lines = c->out->Lines();
  expectInOrder(lines,
                {"[zarnvpn] connecting: endpoint=" + endpointOf(*s),
                 "[zarnvpn] server settings: vpn-ip=10.8.0.2 gateway=10.8.0.1 routes-set=false "
                 "routes=[] dns-set=false dns=[]",
                 "[zarnvpn] tunnel up: tun=zodoriz0 via=" + endpointOf(*s) + " gateway=10.8.0.1",
                 "[zarnvpn] set --log-packets or ZODORIZ_LOG_PACKETS=1 to log packets",
                 "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
                 "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                 "[zarnvpn] cleanup: removed default via zodoriz0",
                 "[zarnvpn] cleanup: restored default route via " + pair->ServerIP() + " dev " +
                     pair->ClientDev(),
                 "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// Split routes: only the listed network goes through the tunnel; SIGTERM
// ends the run like Ctrl+C. With --log-packets every packet is logged.
TEST_F(E2ETest, SplitRoutesThenSigterm) {
  std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  auto* s = startServer(serverOptions(policy("ROUTES_SET=1\nROUTE=" + behindNet + "\n")));
  ASSERT_NE(s, nullptr);
  client* c = startClient({"--voucher", voucherFor(*s), "--log-packets"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));

  EXPECT_EQ(routeDev(behind), "zodoriz0");
  EXPECT_EQ(ipOut(cli(), {"route", "show", "default"}),
            "default via " + pair->ServerIP() + " dev " + pair->ClientDev() + " \n");
  ping(behind);
  // An ICMP echo of 64 bytes in an IPv4 header: 84 bytes each way.
  EXPECT_TRUE(c->out->WaitFor("[zarnvpn] dir=tun2server len=84"));
  EXPECT_TRUE(c->out->WaitFor("[zarnvpn] dir=server2tun len=84"));

  ASSERT_TRUE(c->child.Signal(SIGTERM).Ok());
  EXPECT_TRUE(c->Exits(0));
  auto lines = c->out->Lines();
  expectInOrder(
      lines,
      {"[zarnvpn] route: add " + behindNet + " via 10.8.0.1 dev zodoriz0",
       "[zarnvpn] tunnel up: tun=zodoriz0 via=" + endpointOf(*s) + " gateway=10.8.0.1",
       "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
       "[zarnvpn] cleanup: removing VPN routes and restoring DNS...", "[zarnvpn] cleanup: done"});
  EXPECT_FALSE(hasLine(lines, "[zarnvpn] cleanup: removed default via zodoriz0"));
  EXPECT_FALSE(
      hasLine(lines, "[zarnvpn] set --log-packets or ZODORIZ_LOG_PACKETS=1 to log packets"));
  EXPECT_EQ(clientState(), before);
}

// Routes stated and empty: the tunnel is up and carries nothing but its own
// subnet. A second Ctrl+C during the teardown does not cut it short.
TEST_F(E2ETest, EmptyRoutesAndASecondSigint) {
  auto* s = startServer(serverOptions(policy("ROUTES_SET=1\n")));
  ASSERT_NE(s, nullptr);
  client* c = startClient({"--voucher", voucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  EXPECT_TRUE(hasLine(c->out->Lines(),
                      "[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed"));
  EXPECT_EQ(routeDev(behind), pair->ClientDev());
  ping("10.8.0.1");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel..."));
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  expectInOrder(c->out->Lines(), {"[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                                  "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// The server's DNS servers replace the namespace's in its resolv.conf
// while the tunnel is up; the file and its absent backup come back.
TEST_F(E2ETest, ServerDNSInResolvConf) {
  auto* s = startServer(serverOptions(policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  client* c = startClient({"--voucher", voucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  EXPECT_EQ(readFile(cli().EtcDir() + "/resolv.conf"),
            "# Generated by zodoriz\nnameserver 10.8.0.1\n# e2e client\nsearch e2e.test\n\n");
  EXPECT_EQ(readFile(cli().EtcDir() + "/resolv.conf.zodoriz.bak"), resolvBefore);
  // With DNS in the policy the old nameserver is not pinned outside.
  EXPECT_EQ(routeDev(nameserver), "zodoriz0");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  expectInOrder(c->out->Lines(),
                {"[zarnvpn] dns: add 10.8.0.1 (resolv.conf)",
                 "[zarnvpn] tunnel up: tun=zodoriz0 via=" + endpointOf(*s) + " gateway=10.8.0.1",
                 "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                 "[zarnvpn] dns: restored /etc/resolv.conf from backup",
                 "[zarnvpn] cleanup: removed default via zodoriz0", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// --add-route and --add-dns come on top of the server's settings and go
// with them.
TEST_F(E2ETest, UserRoutesAndDNS) {
  std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  auto* s = startServer(serverOptions(policy("ROUTES_SET=1\nDNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  std::string userDNS = net + ".99";
  client* c = startClient(
      {"--voucher", voucherFor(*s), "--add-route", behindNet + ",zodoriz0", "--add-dns", userDNS});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  EXPECT_EQ(routeDev(behind), "zodoriz0");
  ping(behind);
  // The user's apply rewrote the server's file; the backup is the first.
  const std::string banner = "# Generated by zodoriz\n";
  EXPECT_EQ(
      readFile(cli().EtcDir() + "/resolv.conf"),
      banner + "nameserver " + userDNS + "\n" + banner + "# e2e client\nsearch e2e.test\n\n\n");
  EXPECT_EQ(readFile(cli().EtcDir() + "/resolv.conf.zodoriz.bak"), resolvBefore);

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  expectInOrder(
      c->out->Lines(),
      {"[zarnvpn] dns: add 10.8.0.1 (resolv.conf)",
       "[zarnvpn] route: add " + behindNet + " dev zodoriz0",
       "[zarnvpn] dns: backup /etc/resolv.conf.zodoriz.bak already exists, not "
       "overwriting",
       "[zarnvpn] dns: add " + userDNS + " (resolv.conf)",
       "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
       "[zarnvpn] dns: restored /etc/resolv.conf from backup", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// --only-tun: the interface and the pump, and no other change at all.
TEST_F(E2ETest, OnlyTun) {
  auto* s = startServer(serverOptions(policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  client* c = startClient({"--voucher", voucherFor(*s), "--only-tun", "--add-dns", net + ".99"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  EXPECT_EQ(readFile(cli().EtcDir() + "/resolv.conf"), resolvBefore);
  EXPECT_EQ(ipOut(cli(), {"route", "show", "default"}),
            "default via " + pair->ServerIP() + " dev " + pair->ClientDev() + " \n");
  EXPECT_EQ(routeDev(behind), pair->ClientDev());
  ping("10.8.0.1");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  expectInOrder(
      c->out->Lines(),
      {"[zarnvpn] --only-tun: skipping all route and DNS changes",
       "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
       "[zarnvpn] cleanup: --only-tun mode, skipping route cleanup", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// The server ends the tunnel: the reason decides the lines, the exit status
// is 0 and the namespace is restored.
TEST_F(E2ETest, ServerEndsTheTunnel) {
  struct Case {
    const char* name;
    std::function<void(brisk1server::Server&)> end;
    std::vector<std::string> want;
    std::string plain;  // the line written without the logger, "" for none
  };
  const Case cases[] = {
      {"server shutdown",
       [](brisk1server::Server& s) { s.SendCloseToAll("server_shutdown", 0); },
       {"[zarnvpn] tunnel closed: server is shutting down", "Server is shutting down."},
       "Server is shutting down.\n"},
      {"connection lost",
       [](brisk1server::Server& s) { s.DropAll(); },
       {"[zarnvpn] tunnel closed: connection lost or server closed (reason: \"\")"},
       ""},
      {"another reason",
       [](brisk1server::Server& s) { s.SendCloseToAll("maintenance \"now\"", 0); },
       {"[zarnvpn] tunnel closed: connection lost or server closed (reason: \"maintenance "
        "\\\"now\\\"\")"},
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto* s = startServer(serverOptions(policy()));
    ASSERT_NE(s, nullptr);
    client* c = startClient({"--voucher", voucherFor(*s)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(tunnelUp(*c));
    k.end(*s);
    EXPECT_TRUE(c->Exits(0));
    std::vector<std::string> want = k.want;
    want.insert(want.end(),
                {"[zarnvpn] stopping tunnel...",
                 "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                 "[zarnvpn] cleanup: removed default via zodoriz0", "[zarnvpn] cleanup: done"});
    expectInOrder(c->out->Lines(), want);
    if (!k.plain.empty()) {
      // Straight to standard error: a whole line of its own, no date.
      EXPECT_NE(c->out->Text().find("\n" + k.plain), std::string::npos) << c->out->Text();
    }
    EXPECT_EQ(clientState(), before);
  }
}

// A server that goes silent: after 35 s without a frame the client gives up
// on it by itself.
TEST_F(E2ETest, KeepaliveTimeout) {
  brisk1server::Options o = serverOptions(policy());
  o.SilentAfterVoucher = true;
  auto* s = startServer(std::move(o));
  ASSERT_NE(s, nullptr);
  client* c = startClient({"--voucher", voucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  EXPECT_TRUE(c->Exits(0, 90s));
  expectInOrder(c->out->Lines(),
                {"[zarnvpn] tunnel closed: keepalive timeout (no response from server)",
                 "Keepalive timeout (no response from server).", "[zarnvpn] stopping tunnel...",
                 "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// Failures before the tunnel is up: the fatal line is the last output, the
// status is 1, and nothing is left behind.
TEST_F(E2ETest, BringUpFails) {
  brisk1server::Options o = serverOptions(policy());
  o.Answer = brisk1server::VoucherAnswer::Reject;
  auto* rejecting = startServer(std::move(o));
  ASSERT_NE(rejecting, nullptr);
  struct Case {
    const char* name;
    std::string voucher;
    std::string wantLast;  // prefix of the last line
  };
  const Case cases[] = {
      {"unreachable server",
       voucherWith(
           fmt::format(R"({{"servers":[{}]}})",
                       serverEntryJSON(pair->ServerIP() + ":1", rejecting->PublicKeyBase64()))),
       "[zarnvpn] dial "},
      {"rejected voucher", voucherFor(*rejecting),
       "[zarnvpn] voucher: unexpected response (voucher rejected)"},
      {"wrong server key",
       voucherWith(fmt::format(
           R"({{"servers":[{}]}})",
           serverEntryJSON(endpointOf(*rejecting), platform::Base64Encode(std::string(32, 'k'))))),
       "[zarnvpn] handshake: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    client* c = startClient({"--voucher", k.voucher});
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Exits(1));
    auto lines = c->out->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(platform::HasPrefix(lines.back(), k.wantLast)) << c->out->Text();
    EXPECT_FALSE(hasLine(lines, "[zarnvpn] cleanup: done"));
    EXPECT_EQ(clientState(), before);
  }
}

// A voucher without fixed servers: the server comes from a resolver's
// Zstandard snapshot.
TEST_F(E2ETest, ServerFromResolverSnapshot) {
  auto* s = startServer(serverOptions(policy()));
  ASSERT_NE(s, nullptr);
  std::string snapshot =
      zstdCompress(fmt::format(R"({{"version":3,"expires":"2099-01-01T00:00:00Z","servers":[{}]}})",
                               serverEntryJSON(endpointOf(*s), s->PublicKeyBase64())));
  serveHTTP(pair->ServerIP(), 8081, [&](httplib::Server& h) {
    h.Get("/dir/snapshot.json.zst", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(snapshot, "application/octet-stream");
    });
  });
  std::string url = fmt::format("http://{}:8081/dir/snapshot.json.zst", pair->ServerIP());
  client* c =
      startClient({"--voucher", voucherWith(fmt::format(R"({{"resolvers":["{}"]}})", url))});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tunnelUp(*c));
  ping("10.8.0.1");
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  expectInOrder(c->out->Lines(),
                {"[zarnvpn] resolver " + url + ": ok, got 1 servers",
                 "[zarnvpn] connecting: endpoint=" + endpointOf(*s), "[zarnvpn] cleanup: done"});
  EXPECT_EQ(clientState(), before);
}

// Ctrl+C while a resolver is being fetched aborts the fetch at once.
TEST_F(E2ETest, SignalDuringSelection) {
  auto asked = platform::Notification::Create();
  auto release = platform::Notification::Create();
  // Lets the request end on every path, so the HTTP server can stop.
  auto releaseAtEnd = platform::Defer([&] { release->Fire(); });
  serveHTTP(pair->ServerIP(), 8082, [&](httplib::Server& h) {
    h.Get("/slow.json", [asked, release](const httplib::Request&, httplib::Response& res) {
      asked->Fire();
      release->WaitFor(60s);
      res.set_content("{}", "application/json");
    });
  });
  std::string url = fmt::format("http://{}:8082/slow.json", pair->ServerIP());
  client* c =
      startClient({"--voucher", voucherWith(fmt::format(R"({{"resolvers":["{}"]}})", url))});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(asked->WaitFor(stepTimeout));
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(1));
  auto lines = c->out->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(platform::HasPrefix(lines.back(),
                                  "[zarnvpn] no fixed servers in voucher; resolver fetch failed: "))
      << c->out->Text();
  EXPECT_EQ(clientState(), before);
}
}  // namespace
}  // namespace e2e
