// rozozid end to end where what keeps the host whole must outlive rozozid
// itself: its guardian survives what kills rozozid by name or by process
// group, the recovery-only run that the unit runs after a stop repairs what
// a killed run left, an inherited ignored SIGHUP stays ignored, and a run
// that cannot get a thread ends with its fatal line instead of an abort
// (see e2e_support.h for the namespaces).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec.h"
#include "platform/strings.h"
#include "testing/e2e/e2e_support.h"

// A sanitizer build of rozozid (this test's is built like it) maps its own
// large shadow and thread stacks, which an address-space limit refuses
// before rozozid's code runs at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_SANITIZED 1
#endif
#endif

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string undoingSuffix = ") ended without restoring routes and DNS; undoing its changes";
const std::string signalLine = "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...";

// program is the absolute path of a program of this machine: rozozid's
// PATH holds only the test's bin directory.
std::string program(const std::string& name) {
  auto p = platform::LookPath(name);
  EXPECT_TRUE(p.Ok()) << name << ": " << p.GetError().Message();
  return p.Ok() ? p.Value() : name;
}

// shellQuote quotes s for sh.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// waitForFile polls for path to exist, up to StepTimeout.
bool waitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + StepTimeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class GuardianE2ETest : public Fixture {
 protected:
  void SetUp() override { Prepare(true); }

  // StateBecomes polls the client namespace until its state is want, up to
  // limit; false (with the last state in the failure) if it never is.
  bool StateBecomes(const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now;
    while ((now = ClientState()) != want) {
      if (std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(now, want);
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // KillWithGuardian ends rozozid and everything it started at once, its
  // guardian first, as a stop of the whole cgroup does: nothing is left to
  // repair the host. Returns the killed run's PID.
  pid_t KillWithGuardian(Client& c) {
    pid_t pid = c.child.Pid();
    std::string children = ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid));
    for (const std::string& f : platform::Fields(children)) {
      long long child = 0;
      if (platform::ParseInt64(f, child)) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
      }
    }
    EXPECT_TRUE(c.child.Signal(SIGKILL).Ok());
    EXPECT_TRUE(c.child.Wait().Ok());
    c.out->ReadToEnd();
    return pid;
  }
};

// Killed by name or through its process group while a full tunnel is up,
// rozozid leaves the host to its guardian, which those kills do not reach:
// the namespace's routes and resolv.conf are as before within 3 s.
TEST_F(GuardianE2ETest, GuardianOutlivesKillsByNameAndGroup) {
  auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  for (bool byName : {true, false}) {
    SCOPED_TRACE(byName ? "pkill -9 rozozid" : "kill -9 -- -PGID");
    TempDir marks("guardian-e2e");
    std::string go = marks.Sub("go");
    std::string done = marks.Sub("done");
    std::vector<std::string> wrapper;
    if (byName) {
      // pkill picks processes by name, so it runs in a PID namespace of its
      // own with rozozid, where it can reach nothing else of this machine.
      // The namespace's first process (the shell) stays until the test is
      // done: its end would kill whatever else lives there.
      std::string sleep = shellQuote(program("sleep"));
      std::string script = fmt::format(
          "\"$@\" &\n"
          "while [ ! -e {go} ]; do {sleep} 0.02; done\n"
          "{pkill} -9 rozozid\n"
          "while [ ! -e {done} ]; do {sleep} 0.02; done\n",
          fmt::arg("go", shellQuote(go)), fmt::arg("done", shellQuote(done)),
          fmt::arg("sleep", sleep), fmt::arg("pkill", shellQuote(program("pkill"))));
      wrapper = {program("unshare"),
                 "--pid",
                 "--fork",
                 "--mount-proc",
                 "--kill-child",
                 program("sh"),
                 "-c",
                 script,
                 "sh"};
    } else {
      // A process group of its own, as a shell's job has.
      wrapper = {program("setsid")};
    }
    Client* c = StartClient({"--voucher", VoucherFor(*s)}, wrapper);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    EXPECT_TRUE(fs::exists(JournalPath()));
    ASSERT_NE(ClientState(), before);

    if (byName) {
      support::WriteText(go, "");
    } else {
      ASSERT_EQ(::kill(-c->child.Pid(), SIGKILL), 0);
    }
    EXPECT_TRUE(StateBecomes(before, 3s));
    EXPECT_TRUE(c->out->WaitFor("[zarnvpn] guardian: rozozid (pid ", true)) << c->out->Text();
    if (byName) {
      support::WriteText(done, "");
      EXPECT_TRUE(c->Exits(0));
    } else {
      auto st = c->child.WaitFor(StepTimeout);
      ASSERT_TRUE(st.Ok());
      EXPECT_EQ(st->signal, SIGKILL) << Describe(*st);
      c->out->ReadToEnd();
    }
    EXPECT_FALSE(fs::exists(JournalPath()));
    ASSERT_EQ(ClientState(), before);
  }
}

// The unit's ExecStopPost runs ROZOZID_RECOVER=1 rozozid after a stop that
// killed rozozid and its guardian together: it undoes the dead run's
// journal, without a voucher and whatever the options, and exits 0; run
// again with nothing left to repair, it changes nothing and exits 0 too.
TEST_F(GuardianE2ETest, RecoveryOnlyRunRepairsADeadRun) {
  auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  pid_t killed = KillWithGuardian(*c);
  EXPECT_TRUE(fs::exists(JournalPath()));
  ASSERT_NE(ClientState(), before);

  Client* first = StartClient({}, {}, {"ROZOZID_RECOVER=1"});
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Exits(0));
  ExpectInOrder(first->out->Lines(),
                {fmt::format("[zarnvpn] recovery: rozozid (pid {}{}", killed, undoingSuffix)});
  ASSERT_EQ(ClientState(), before);

  Client* second = StartClient({"--no-such-option"}, {}, {"ROZOZID_RECOVER=1"});
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Exits(0));
  EXPECT_EQ(second->out->Text(), "");
  ASSERT_EQ(ClientState(), before);
}

// Started under nohup, rozozid leaves SIGHUP ignored: the tunnel carries
// traffic after one, and only a stop signal it watches ends the run.
TEST_F(GuardianE2ETest, SighupIgnoredAtStartStaysIgnored) {
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--only-tun", "--voucher", VoucherFor(*s)}, {program("nohup")});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  ASSERT_TRUE(c->child.Signal(SIGHUP).Ok());
  EXPECT_TRUE(Ping("10.8.0.1"));
  auto st = c->child.WaitFor(1s);
  EXPECT_FALSE(st.Ok()) << "rozozid ended after SIGHUP: " << Describe(*st) << "\n"
                        << c->out->Text();
  EXPECT_FALSE(HasLine(c->out->Lines(), signalLine)) << c->out->Text();
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(), {signalLine});
  ASSERT_EQ(ClientState(), before);
}

// No thread to be had for the pump (its address space is full): the run
// comes down and ends with the fatal line and status 1, not an abort. The
// limit is set while bring-up waits in `ip addr add`, just above what
// rozozid then uses, so that the first thread the pump starts has no room
// for its stack.
TEST_F(GuardianE2ETest, NoRoomForAThreadEndsWithTheFatalLine) {
#ifdef E2E_SANITIZED
  GTEST_SKIP() << "a sanitizer cannot run under an address-space limit";
#endif
  TempDir marks("oom-e2e");
  std::string held = marks.Sub("held");
  std::string go = marks.Sub("go");
  std::string ip = bin.Sub("bin/ip");
  fs::remove(ip);
  support::WriteText(ip,
                     fmt::format("#!/bin/sh\n"
                                 "case \"$*\" in\n"
                                 "  \"addr add\"*) : > {held}\n"
                                 "    while [ ! -e {go} ]; do {sleep} 0.02; done ;;\n"
                                 "esac\n"
                                 "exec {ip} \"$@\"\n",
                                 fmt::arg("held", shellQuote(held)), fmt::arg("go", shellQuote(go)),
                                 fmt::arg("sleep", shellQuote(program("sleep"))),
                                 fmt::arg("ip", shellQuote(program("ip")))));
  fs::permissions(ip, fs::perms(0755));

  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--only-tun", "--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(waitForFile(held)) << c->out->Text();
  pid_t pid = c->child.Pid();
  long long sizeKB = -1;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (platform::HasPrefix(line, "VmSize:")) {
      auto f = platform::Fields(line);
      ASSERT_GE(f.size(), 2u);
      ASSERT_TRUE(platform::ParseInt64(f[1], sizeKB));
    }
  }
  ASSERT_GT(sizeKB, 0);
  struct rlimit old;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(sizeKB) * 1024 + (1 << 20);
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &lim, nullptr), 0);
  support::WriteText(go, "");

  EXPECT_TRUE(c->Exits(1));
  auto lines = c->out->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[zarnvpn] out of memory") << c->out->Text();
  EXPECT_EQ(c->out->Text().find("terminate called"), std::string::npos) << c->out->Text();
  ASSERT_EQ(ClientState(), before);
}

}  // namespace
}  // namespace e2e
