#include "testing/e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base64.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/strings.h"
#include "testing/support/zstd.h"

namespace e2e {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- OutputPipe ----

OutputPipe::OutputPipe() : fifo(dir.Sub("out")) {
  if (::mkfifo(fifo.c_str(), 0600) == 0) {
    // Opened before the child, without waiting for a writer; it sees the
    // end once the child (the only writer) has gone.
    fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

OutputPipe::~OutputPipe() {
  if (fd >= 0) {
    ::close(fd);
  }
}

bool OutputPipe::WaitFor(const std::string& line, bool prefix, std::chrono::milliseconds timeout) {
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

std::string OutputPipe::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended && readSome(deadline)) {
  }
  return text;
}

std::vector<std::string> OutputPipe::Lines() const {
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

// readSome waits for output until deadline and appends it; false on
// timeout.
bool OutputPipe::readSome(std::chrono::steady_clock::time_point deadline) {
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

// ---- Vouchers, servers, lines ----

namespace {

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

}  // namespace

std::string VoucherWith(const std::string& claimsJSON) {
  return base64URL(R"({"alg":"EdDSA","typ":"JWT"})") + "." + base64URL(claimsJSON) +
         ".c2lnbmF0dXJl";
}

std::string ServerEntryJSON(const std::string& endpoint, const std::string& key) {
  return fmt::format(R"({{"id":"e2e-1","endpoint":"{}","public_key":"{}","geo":"zz","weight":1}})",
                     endpoint, key);
}

brisk1server::Options ServerOptions(const std::string& policy) {
  brisk1server::Options o;
  o.Policy = policy;
  return o;
}

std::string ZstdCompress(const std::string& in) { return support::ZstdCompress(in); }

std::string Describe(const netns::ExitStatus& s) {
  return s.Exited() ? fmt::format("exit {}", s.code) : fmt::format("signal {}", s.signal);
}

void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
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

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

std::string LastLines(const std::vector<std::string>& lines, size_t n) {
  size_t from = lines.size() > n ? lines.size() - n : 0;
  return platform::JoinStrings(std::vector<std::string>(lines.begin() + from, lines.end()), "\n");
}

::testing::AssertionResult Client::Exits(int want, std::chrono::milliseconds timeout) {
  auto st = child.WaitFor(timeout);
  if (!st.Ok()) {
    return ::testing::AssertionFailure()
           << "rozozid did not end: " << st.GetError().Message() << "\n--- output:\n"
           << out->Text();
  }
  out->ReadToEnd();
  if (!st->Exited() || st->code != want) {
    return ::testing::AssertionFailure()
           << "rozozid ended by " << Describe(*st) << ", want exit " << want << "\n--- output:\n"
           << out->Text();
  }
  return ::testing::AssertionSuccess();
}

// ---- Network ----

namespace {

platform::Error ipIn(const netns::Namespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns.Name()});
  auto r = platform::Run("ip", args, platform::RunMode::Combined);
  if (r.err.Failed()) {
    return platform::Errorf("ip {}: {} {}", platform::JoinStrings(args, " "), r.err, r.output);
  }
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<Network>> Network::Create() {
  auto p = netns::Pair::Create();
  if (!p.Ok()) {
    return p.GetError();
  }
  auto n = std::make_unique<Network>();
  n->pair = std::move(p).Value();
  const netns::Pair& pair = *n->pair;
  n->net = pair.ServerIP().substr(0, pair.ServerIP().rfind('.'));  // 198.18.N
  std::string far = "198.19." + n->net.substr(n->net.rfind('.') + 1);
  n->behind = far + ".1";
  n->nameserver = far + ".53";  // beyond the link: reached by routes, not by the link itself
  n->resolvBefore = "# e2e client\nnameserver " + n->nameserver + "\nsearch e2e.test\n";

  // No IPv6 on the link: its duplicate address detection would change
  // the namespace's state in the middle of a test.
  bool off = false;
  auto err = pair.Client().Run([&] {
    std::ofstream f(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", pair.ClientDev()));
    f << "1\n";
    f.close();
    off = static_cast<bool>(f);
  });
  if (err.Failed()) {
    return err;
  }
  if (!off) {
    return platform::NewError("disable IPv6 on the link: failed");
  }
  if (auto e = ipIn(pair.Client(),
                    {"route", "add", "default", "via", pair.ServerIP(), "dev", pair.ClientDev()});
      e.Failed()) {
    return e;
  }
  if (auto e = ipIn(pair.Server(), {"addr", "add", n->behind + "/32", "dev", "lo"}); e.Failed()) {
    return e;
  }
  return n;
}

// ---- Fixture ----

void Fixture::Prepare(bool reuseNetwork) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  reuse = reuseNetwork;
  if (reuse && shared) {
    env = std::move(shared);
  } else {
    auto n = Network::Create();
    ASSERT_TRUE(n.Ok()) << n.GetError().Message();
    env = std::move(n).Value();
  }
  net = env->net;
  behind = env->behind;
  nameserver = env->nameserver;
  resolvBefore = env->resolvBefore;
  // Also on a network taken again: the resolver files are as this test
  // expects them whatever the last one planted.
  std::error_code ec;
  fs::remove(Cli().EtcDir() + "/resolv.conf.zodoriz.bak", ec);
  auto err = Cli().SetResolvConf(resolvBefore);
  ASSERT_TRUE(err.Ok()) << err.Message();

  fs::create_directory(bin.Sub("bin"));
  auto ip = platform::LookPath("ip");
  ASSERT_TRUE(ip.Ok()) << ip.GetError().Message();
  fs::create_symlink(ip.Value(), bin.Sub("bin/ip"));

  before = ClientState();
}

std::string Fixture::JournalPath() {
  // The namespace's cookie, read on a thread that joins it.
  std::optional<uint64_t> cookie;
  platform::Error err = Cli().Run([&] {
    if (auto c = platform::NetnsCookie(); c.Ok()) {
      cookie = *c;
    }
  });
  if (err.Failed() || !cookie) {
    return "";
  }
  return fmt::format("/run/rozozid/net-{}.json", *cookie);
}

void Fixture::TearDown() {
  std::vector<pid_t> ran;
  for (const auto& c : clients) {
    ran.push_back(c->child.Pid());
  }
  clients.clear();
  // What a run killed outright left in the machine's /run for this
  // namespace goes with it.
  if (env) {
    std::string journal = JournalPath();
    if (!journal.empty()) {
      std::string base = journal.substr(0, journal.size() - 5);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/run/rozozid", ec)) {
        if (platform::HasPrefix(e.path().string(), base + ".")) {
          fs::remove(e.path(), ec);
        }
      }
    }
  }
  // A run of this test killed outright with its guardian leaves its
  // resolver file's lock file behind; the file names the run, and only
  // those of this test's runs go.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/rozozid", ec)) {
    std::string name = e.path().filename().string();
    if (platform::HasPrefix(name, "dns-") && platform::HasSuffix(name, ".lock") &&
        std::find(ran.begin(), ran.end(), platform::LockHolder(e.path().string())) != ran.end()) {
      fs::remove(e.path(), ec);
    }
  }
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
  // A test that failed may have left anything behind: its network goes.
  if (reuse && env && !HasFailure()) {
    shared = std::move(env);
  }
  env.reset();
}

bool Fixture::IpIn(const netns::Namespace& ns, std::vector<std::string> args) {
  auto err = ipIn(ns, std::move(args));
  EXPECT_TRUE(err.Ok()) << err.Message();
  return err.Ok();
}

std::string Fixture::IpOut(const netns::Namespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns.Name()});
  return platform::Run("ip", args, platform::RunMode::Output).output;
}

std::string Fixture::ClientState() {
  std::string s;
  s += "routes:\n" + IpOut(Cli(), {"route", "show", "table", "all"});
  s += "routes6:\n" + IpOut(Cli(), {"-6", "route", "show", "table", "all"});
  s += "links:\n" + IpOut(Cli(), {"-o", "link", "show"});
  s += "addresses:\n" + IpOut(Cli(), {"-o", "addr", "show"});
  s += "resolv.conf:\n" + ReadFile(Cli().EtcDir() + "/resolv.conf");
  s += "resolv.conf.zodoriz.bak:\n" + ReadFile(Cli().EtcDir() + "/resolv.conf.zodoriz.bak");
  s += "journal:\n" + ReadFile(JournalPath());
  s += "etc:";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Cli().EtcDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  s += platform::FormatList(names) + "\n";
  return s;
}

brisk1server::Server* Fixture::StartServer(brisk1server::Options o) {
  o.Listen = ServerIP() + ":0";
  o.CertNames = {ServerIP()};
  // The TUN data plane: the gateway's address on an interface of the
  // server namespace, whose host then answers the client's packets.
  o.TunName = fmt::format("srvtun{}", servers.size());
  std::unique_ptr<brisk1server::Server> s;
  platform::Error startErr;
  auto err = Srv().Run([&] {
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

std::string Fixture::EndpointOf(uint16_t port) const {
  return fmt::format("{}:{}", ServerIP(), port);
}

std::string Fixture::EndpointOf(const brisk1server::Server& s) const {
  return EndpointOf(s.Port());
}

std::string Fixture::VoucherFor(uint16_t port, const std::string& key) const {
  return VoucherWith(fmt::format(R"({{"sub":"e2e","exp":4102444800,"servers":[{}]}})",
                                 ServerEntryJSON(EndpointOf(port), key)));
}

std::string Fixture::VoucherFor(const brisk1server::Server& s) const {
  return VoucherFor(s.Port(), s.PublicKeyBase64());
}

Client* Fixture::StartClient(const std::vector<std::string>& args,
                             const std::vector<std::string>& wrapper,
                             const std::vector<std::string>& extraEnv) {
  auto c = std::make_unique<Client>();
  c->out = std::make_unique<OutputPipe>();
  EXPECT_TRUE(c->out->Valid());
  netns::SpawnOptions so;
  so.privateEtc = true;
  so.outputPath = c->out->Path();
  so.env = {
      "PATH=" + bin.Sub("bin"), "ROZOZID_LOG_TRAFFIC=", "ZODORIZ_VOUCHER=",  "ZODORIZ_SERVER_ID=",
      "ZODORIZ_SERVER_GEO=",    "ZODORIZ_INSECURE=",    "ZODORIZ_ONLY_TUN=", "ZODORIZ_ADD_ROUTE=",
      "ZODORIZ_ADD_DNS=",       "ZODORIZ_LOG_PACKETS="};
  so.env.insert(so.env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> argv = wrapper;
  argv.push_back(ROZOZID_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Cli().Spawn(argv, so);
  EXPECT_TRUE(child.Ok()) << child.GetError().Message();
  if (!child.Ok()) {
    return nullptr;
  }
  c->child = std::move(child).Value();
  clients.push_back(std::move(c));
  return clients.back().get();
}

bool Fixture::TunnelUp(Client& c) {
  bool up = c.out->WaitFor("[zarnvpn] tunnel up: tun=", true);
  EXPECT_TRUE(up) << c.out->Text();
  return up;
}

bool Fixture::Ping(const std::string& addr) {
  auto r = Cli().Exec({"ping", "-c", "1", "-W", "5", addr}, platform::RunMode::Combined);
  EXPECT_TRUE(r.err.Ok()) << "ping " << addr << ": " << r.err.Message() << "\n" << r.output;
  return r.err.Ok();
}

std::string Fixture::RouteDev(const std::string& addr) {
  auto fields = platform::Fields(IpOut(Cli(), {"route", "get", addr}));
  for (size_t i = 0; i + 1 < fields.size(); i++) {
    if (fields[i] == "dev") {
      return fields[i + 1];
    }
  }
  return "";
}

void Fixture::ServeHTTP(const std::string& addr, int port,
                        const std::function<void(httplib::Server&)>& setup) {
  http = std::make_unique<httplib::Server>();
  setup(*http);
  bool bound = false;
  auto err = Srv().Run([&] {
    bound = http->bind_to_port(addr.c_str(), port);
    if (bound) {
      // The thread inherits the namespace of the thread that starts it.
      httpThread = std::thread([this] { http->listen_after_bind(); });
    }
  });
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_TRUE(bound) << "bind " << addr << ":" << port;
}

std::optional<std::string> Fixture::HTTPGet(const std::string& host, int port,
                                            const std::string& path) {
  std::optional<std::string> body;
  auto err = Cli().Run([&] {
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

std::string Fixture::Policy(const std::string& extra) const {
  return "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n" + extra;
}

}  // namespace e2e
