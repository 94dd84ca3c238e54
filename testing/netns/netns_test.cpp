/*
 * Tests for netns that need root. They check that pairs ping across their link and vanish when
 * destroyed, that spawned children see only the namespace's interfaces and environment and can be
 * waited for or signalled, that resolv.conf and a private /etc stay out of the host's /etc, and
 * that CleanStale removes only what dead processes left. Each test checks /run/netns, /etc/netns
 * and the private /etc directory directly, beside what the API returns.
 */
#include "testing/netns/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "testing/support/env.h"
#include "testing/support/files.h"

namespace netns {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::vector<std::string> namespaceNames() {
  std::vector<std::string> out;
  std::error_code ec;
  // Gives an empty list when /run/netns is missing or unreadable.
  for (fs::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

SpawnOptions outputTo(const std::string& path, bool privateEtc = false) {
  SpawnOptions o;
  o.outputPath = path;
  o.privateEtc = privateEtc;
  return o;
}

bool listed(const std::string& name) {
  auto names = namespaceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(PairTest, LinksTwoNamespacesAndRemovesThem) {
  std::string cli, srv;
  {
    auto pair = Pair::Create();
    ASSERT_TRUE(pair.Ok()) << pair.GetError().Message();
    Pair& p = *pair.Value();
    cli = p.Client().Name();
    srv = p.Server().Name();
    EXPECT_TRUE(listed(cli));
    EXPECT_TRUE(listed(srv));

    auto ping = p.Client().Exec({"ping", "-c", "1", "-W", "5", p.ServerIP()},
                                platform::RunMode::Combined);
    EXPECT_TRUE(ping.err.Ok()) << ping.err.Message() << "\n" << ping.output;

    // The link exists inside the namespaces only.
    EXPECT_EQ(if_nametoindex(p.ClientDev().c_str()), 0u);
    unsigned cliIndex = 0, srvIndex = 0;
    ASSERT_TRUE(p.Client().Run([&] { cliIndex = if_nametoindex(p.ClientDev().c_str()); }).Ok());
    ASSERT_TRUE(p.Server().Run([&] { srvIndex = if_nametoindex(p.ServerDev().c_str()); }).Ok());
    EXPECT_NE(cliIndex, 0u);
    EXPECT_NE(srvIndex, 0u);
  }
  EXPECT_FALSE(listed(cli));
  EXPECT_FALSE(listed(srv));
}

TEST(PairTest, PairsGetDistinctNetworks) {
  auto a = Pair::Create();
  auto b = Pair::Create();
  ASSERT_TRUE(a.Ok()) << a.GetError().Message();
  ASSERT_TRUE(b.Ok()) << b.GetError().Message();
  // Two Create calls take different ids, so both their subnets and their names differ.
  EXPECT_NE(a.Value()->ClientIP(), b.Value()->ClientIP());
  EXPECT_NE(a.Value()->Client().Name(), b.Value()->Client().Name());
}

TEST(NamespaceTest, SpawnedChildRunsInsideAndCanBeSignalled) {
  auto ns = Namespace::Create();
  ASSERT_TRUE(ns.Ok()) << ns.GetError().Message();
  Namespace& n = *ns.Value();

  // The child sees the namespace's interfaces, not the host's.
  std::string out = fs::temp_directory_path() / (n.Name() + ".out");
  {
    auto child = n.Spawn({"ip", "-o", "link", "show"}, outputTo(out));
    ASSERT_TRUE(child.Ok()) << child.GetError().Message();
    auto st = child.Value().WaitFor(seconds(10));
    ASSERT_TRUE(st.Ok()) << st.GetError().Message();
    EXPECT_TRUE(st.Value().Exited());
    EXPECT_EQ(st.Value().code, 0);
    std::string links = support::ReadText(out);
    EXPECT_NE(links.find("lo:"), std::string::npos) << links;
    // The absence of eth0, typical on a host, shows that `ip` ran inside the fresh namespace.
    EXPECT_EQ(links.find("eth0"), std::string::npos) << links;
  }

  // Extra variables replace inherited ones of the same name.
  {
    support::ScopedEnv inherited("RZT_PROBE", "inherited");
    SpawnOptions o = outputTo(out);
    o.env = {"RZT_PROBE=given"};
    auto child = n.Spawn({"printenv", "RZT_PROBE"}, o);
    ASSERT_TRUE(child.Ok()) << child.GetError().Message();
    auto st = child.Value().WaitFor(seconds(10));
    ASSERT_TRUE(st.Ok()) << st.GetError().Message();
    // printenv prints only the value, so "given\n" shows the given entry replaced the inherited
    // one.
    EXPECT_EQ(support::ReadText(out), "given\n");
  }
  fs::remove(out);

  auto child = n.Spawn({"sleep", "60"});
  ASSERT_TRUE(child.Ok()) << child.GetError().Message();
  // A zero timeout polls without waiting; sleep 60 still runs, so the deadline error comes back.
  auto early = child.Value().WaitFor(std::chrono::milliseconds(0));
  EXPECT_TRUE(platform::Is(early.GetError(), platform::ErrDeadlineExceeded));
  ASSERT_TRUE(child.Value().Signal(SIGTERM).Ok());
  auto st = child.Value().WaitFor(seconds(10));
  ASSERT_TRUE(st.Ok()) << st.GetError().Message();
  EXPECT_EQ(st.Value().signal, SIGTERM);
  // Once the child has been waited for, Signal refuses instead of signalling a PID that may be
  // reused.
  EXPECT_TRUE(child.Value().Signal(SIGTERM).Failed());
}

TEST(NamespaceTest, ResolvConfAndPrivateEtc) {
  auto ns = Namespace::Create();
  ASSERT_TRUE(ns.Ok()) << ns.GetError().Message();
  std::unique_ptr<Namespace> owned = std::move(ns).Value();
  Namespace& n = *owned;
  const std::string conf = "nameserver 198.18.0.53\n";
  // Done before any private-/etc child starts, as SetResolvConf requires.
  ASSERT_TRUE(n.SetResolvConf(conf).Ok());

  auto plain = n.Exec({"cat", "/etc/resolv.conf"}, platform::RunMode::Output);
  EXPECT_TRUE(plain.err.Ok()) << plain.err.Message();
  // A plain Exec sees the file through the bind mount that `ip netns exec` makes from
  // /etc/netns/<name>.
  EXPECT_EQ(plain.output, conf);

  // A private /etc: the change lands in EtcDir, never in the host's /etc,
  // and the next private-/etc process sees it.
  const std::string probe = "/etc/" + n.Name() + ".probe";
  auto write = n.Spawn({"cp", "/etc/resolv.conf", probe}, outputTo("", true));
  ASSERT_TRUE(write.Ok()) << write.GetError().Message();
  auto st = write.Value().WaitFor(seconds(10));
  ASSERT_TRUE(st.Ok()) << st.GetError().Message();
  EXPECT_EQ(st.Value().code, 0);
  // The probe exists only in the upper layer and not in the host's /etc.
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_EQ(support::ReadText(n.EtcDir() + "/" + n.Name() + ".probe"), conf);

  // The output goes beside the upper directory inside the private root, so destroying the
  // namespace removes it too.
  std::string out = n.EtcDir() + "/../cat.out";
  auto read = n.Spawn({"cat", probe}, outputTo(out, true));
  ASSERT_TRUE(read.Ok()) << read.GetError().Message();
  st = read.Value().WaitFor(seconds(10));
  ASSERT_TRUE(st.Ok()) << st.GetError().Message();
  EXPECT_EQ(st.Value().code, 0);
  EXPECT_EQ(support::ReadText(out), conf);

  std::string name = n.Name();
  std::string etcDir = n.EtcDir();
  // Ending the Namespace is what removes its name, its /etc/netns directory and its private /etc
  // root, all checked below.
  owned.reset();
  EXPECT_FALSE(fs::exists("/etc/netns/" + name));
  EXPECT_FALSE(fs::exists(etcDir));
  EXPECT_FALSE(listed(name));
}

TEST(CleanStaleTest, RemovesOnlyNamespacesOfDeadProcesses) {
  // A PID that no longer exists: a child that has ended and been reaped.
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    _exit(0);
  }
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

  // A name shaped like a Pair's, rzt-<pid>-0-cli, whose creator is dead.
  std::string stale = fmt::format("rzt-{}-0-cli", dead);
  auto add = platform::Run("ip", {"netns", "add", stale}, platform::RunMode::Combined);
  ASSERT_TRUE(add.err.Ok()) << add.output;
  fs::create_directories("/etc/netns/" + stale);

  // Any earlier Create in this process has already run the once-only cleanup, so CleanStale is
  // called explicitly below. This live namespace carries this process's PID and must survive it.
  auto live = Namespace::Create();
  ASSERT_TRUE(live.Ok()) << live.GetError().Message();

  CleanStale();
  EXPECT_FALSE(listed(stale));
  EXPECT_FALSE(fs::exists("/etc/netns/" + stale));
  EXPECT_TRUE(listed(live.Value()->Name()));
}

}  // namespace
}  // namespace netns
