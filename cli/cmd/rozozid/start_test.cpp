/*
 * Checks three things. Sample log lines must get their journal priorities. The privilege check
 * must name why it fails for a missing device path. prepareRun must fill the voucher from a
 * credential only when none was given, and it must always clear the voucher variable.
 */
#include "cli/cmd/rozozid/start.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/support/env.h"
#include "testing/support/files.h"

namespace rozozid {
namespace {

TEST(LogPriorityOfTest, UndoFailuresAreErrorsAndSurvivableTroubleWarnings) {
  using enum platform::LogPriority;
  struct Case {
    const char* line;
    platform::LogPriority want;
  };
  // The lines that start like a rule but lack its contained text, such as the resolver's "ok, got
  // 3 servers", must fall through to info.
  const Case cases[] = {
      {"Cleanup: failed to restore default route: exit status 2 (RTNETLINK answers)", error},
      {"[zarnvpn] dns: restore: cannot write /etc/resolv.conf: Read-only file system", error},
      {"[zarnvpn] dns: resolvectl revert zodoriz0: exit status 1 (no bus)", error},
      {"[zarnvpn] dns: apply server DNS failed: exit status 1", warning},
      {"[zarnvpn] resolver http://r/d.json: fetch error: directory fetch: timeout", warning},
      {"[zarnvpn] resolver http://r/d.json: parse error: bad JSON", warning},
      {"[zarnvpn] route: add-route 10.0.0.0/8,eth9: exit status 2 (Cannot find device)", warning},
      {"[zarnvpn] journal: cannot write /run/rozozid/net-1.json; a crash would leave the host's "
       "routes changed",
       warning},
      {"[zarnvpn] start: rozozid (pid 12) ended without restoring routes and DNS; undoing",
       warning},
      {"[zarnvpn] resolver http://r/d.json: ok, got 3 servers", info},
      {"[zarnvpn] route: add-route done", info},
      {"[zarnvpn] dns: restored /etc/resolv.conf from backup", info},
      {"[zarnvpn] tunnel up: tun=zodoriz0 via=198.18.0.2:443 gateway=10.8.0.1", info},
      {"[zarnvpn] cleanup: done", info},
  };
  for (const Case& c : cases) {
    // Names the failing line in the test output.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(logPriorityOf(c.line), c.want);
  }
}

TEST(CheckPrivilegesTest, NamesWhatIsMissing) {
  support::TempDir dir;
  // The path does not exist inside a fresh directory, so the open fails. The expected message
  // assumes the process already holds CAP_NET_ADMIN.
  platform::Error err = checkPrivileges(dir.Sub("tun").c_str());
  ASSERT_TRUE(err.Failed());
  // Is must still find errNotPrivileged inside the wrapped error.
  EXPECT_TRUE(platform::Is(err, errNotPrivileged));
  EXPECT_EQ(err.Message(), "rozozid must run as root (or with CAP_NET_ADMIN): open " +
                               dir.Sub("tun") + ": No such file or directory");
}

// The voucher's credential fills only an empty voucher, and whatever the
// source, ZODORIZ_VOUCHER is gone from the environment afterwards.
TEST(PrepareRunTest, CredentialAndEnvironment) {
  support::TempDir creds;
  // Surrounding spaces and a newline check that the value is trimmed.
  support::WriteText(creds.Sub("voucher"), "  cred.e30.s\n");
  // A credentials directory with no voucher file in it.
  support::TempDir empty;
  struct Case {
    const char* name;
    std::string given;
    std::string dir;  // CREDENTIALS_DIRECTORY, "" unset
    std::string want;
  };
  const Case cases[] = {
      {"credential fills an empty voucher", "", creds.Path(), "cred.e30.s"},
      {"a given voucher wins", "given", creds.Path(), "given"},
      {"no credential directory", "", "", ""},
      {"no voucher credential", "", empty.Path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr leaves CREDENTIALS_DIRECTORY unset for the case without a directory.
    support::ScopedEnv env("CREDENTIALS_DIRECTORY", c.dir.empty() ? nullptr : c.dir.c_str());
    // Set before each call, so every case checks the removal, even one whose voucher came from
    // elsewhere.
    env.Set("ZODORIZ_VOUCHER", "env.e30.s");
    cliArgs args;
    args.voucher = c.given;
    platform::Error err = prepareRun(args);
    // Clears the rule prepareRun installed, so it does not carry over into later tests.
    platform::SetLogPriorityRule(nullptr);
    // This test runs as root on a machine with /dev/net/tun.
    EXPECT_FALSE(err.Failed()) << err.Message();
    EXPECT_EQ(args.voucher, c.want);
    EXPECT_EQ(std::getenv("ZODORIZ_VOUCHER"), nullptr);
  }
  // A credential that is there but cannot be read is an error of its own.
  support::ScopedEnv env("CREDENTIALS_DIRECTORY", creds.Path().c_str());
  ::unlink(creds.Sub("voucher").c_str());
  // A directory in place of the file means the credential exists but cannot be read. prepareRun
  // must return that error instead of leaving the voucher empty.
  ASSERT_EQ(::mkdir(creds.Sub("voucher").c_str(), 0700), 0);
  cliArgs args;
  platform::Error err = prepareRun(args);
  platform::SetLogPriorityRule(nullptr);
  // The read error is prefixed with the credential's name.
  EXPECT_EQ(err.Message(), "credential voucher: read " + creds.Sub("voucher") + ": Is a directory");
}

}  // namespace
}  // namespace rozozid
