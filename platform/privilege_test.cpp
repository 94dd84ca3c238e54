/*
 * Tests for KeepOnlyCapabilities and RefuseUnusedSyscalls run each body in a forked child through
 * inChild, because lowering capabilities and installing a seccomp filter cannot be undone and
 * would otherwise bind the test process itself. The child reports what it found as text on a pipe,
 * and the parent compares that text with one expected string. statusFields collects the
 * capability, NoNewPrivs and Seccomp lines of /proc/self/status. Every test is skipped unless it
 * runs as root.
 */
#include "platform/privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/exec.h"
#include "platform/strings.h"

namespace platform {
namespace {

// inChild runs body in a forked child, whose privileges it may lower for
// good, and returns what body wrote to its pipe (a line per finding).
std::string inChild(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) {
    return "pipe failed";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = body();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent closed its copy of the write end above, so read returns 0 once the child exits;
  // with that copy still open the loop would block for good.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or exited nonzero adds a line, so the exact comparison fails instead of
  // passing on partial output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += "child ended with status " + std::to_string(status) + "\n";
  }
  return out;
}

// statusFields returns the named lines of /proc/self/status.
std::string statusFields() {
  std::string out;
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    for (const char* k :
         {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:", "Seccomp:"}) {
      if (HasPrefix(line, k)) {
        // The line is rebuilt from its first two fields joined by a space, so the tab /proc puts
        // after the key becomes a blank in the expected text.
        out += std::string(Fields(line)[0]) + " " + Fields(line)[1] + "\n";
      }
    }
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return out;
}

bool isRoot() { return ::geteuid() == 0; }

TEST(KeepOnlyCapabilitiesTest, LowersEverySetAndSetsNoNewPrivs) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root";
  }
  std::string got = inChild([] {
    Error err = KeepOnlyCapabilities(std::vector<int>{CAP_NET_ADMIN, CAP_CHOWN});
    if (err.Failed()) {
      return err.Message() + "\n";
    }
    return statusFields();
  });
  // CAP_CHOWN is bit 0 and CAP_NET_ADMIN bit 12, giving 0x1001; the bounding set shows the same
  // mask because every other capability was dropped.
  EXPECT_EQ(got,
            "CapInh: 0000000000000000\n"
            "CapPrm: 0000000000001001\n"
            "CapEff: 0000000000001001\n"
            "CapBnd: 0000000000001001\n"
            "CapAmb: 0000000000000000\n"
            "NoNewPrivs: 1\n"
            "Seccomp: 0\n");
}

// A root child (here `cat` reading its own status) gets no more than what
// was kept: no_new_privs stops exec from filling the permitted set again.
TEST(KeepOnlyCapabilitiesTest, ChildrenGetNoMore) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root";
  }
  std::string got = inChild([] {
    Error err = KeepOnlyCapabilities(std::vector<int>{CAP_NET_ADMIN});
    if (err.Failed()) {
      return err.Message() + "\n";
    }
    auto r = platform::Run("/bin/grep", {"-E", "^(CapPrm|CapEff|NoNewPrivs)", "/proc/self/status"},
                           RunMode::Output);
    return r.output + r.err.Message();
  });
  // Here grep prints the raw lines, so /proc's tab stays; 0x1000 is CAP_NET_ADMIN alone.
  EXPECT_EQ(got,
            "CapPrm:\t0000000000001000\n"
            "CapEff:\t0000000000001000\n"
            "NoNewPrivs:\t1\n");
}

TEST(RefuseUnusedSyscallsTest, RefusesWhatAVPNClientNeverDoes) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root";
  }
  std::string got = inChild([] {
    Error err = KeepOnlyCapabilities(std::vector<int>{CAP_NET_ADMIN});
    if (err.Failed()) {
      return err.Message() + "\n";
    }
    err = RefuseUnusedSyscalls();
    if (err.Failed()) {
      return err.Message() + "\n";
    }
    std::string out;
    // Only a -1 result with errno EPERM counts as refused; any other outcome, another errno
    // included, reads "allowed".
    auto refused = [&](const char* name, long rc) {
      out += std::string(name) + ": " + (rc == -1 && errno == EPERM ? "EPERM" : "allowed") + "\n";
    };
    refused("unshare", ::unshare(CLONE_NEWNS));
    refused("keyctl", ::syscall(SYS_keyctl, 0, 0, 0, 0, 0));
    refused("init_module", ::syscall(SYS_init_module, nullptr, 0, ""));
    refused("mount", ::mount("none", "/tmp", "tmpfs", 0, nullptr));
    // What the client does do still works, children included.
    out += "getpid: " + std::string(::getpid() > 0 ? "ok" : "failed") + "\n";
    auto r =
        platform::Run("/bin/sh", {"-c", "grep -E '^Seccomp:' /proc/self/status"}, RunMode::Output);
    out += r.output + r.err.Message();
    return out;
  });
  // Seccomp 2 is filter mode, seen by grep under sh: the filter passed to both children.
  EXPECT_EQ(got,
            "unshare: EPERM\n"
            "keyctl: EPERM\n"
            "init_module: EPERM\n"
            "mount: EPERM\n"
            "getpid: ok\n"
            "Seccomp:\t2\n");
}

}  // namespace
}  // namespace platform
