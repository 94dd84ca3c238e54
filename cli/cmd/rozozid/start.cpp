/*
 * Readies the process before a run. It installs the rule that gives each log line its journal
 * priority. It fills an empty voucher from the credential and removes the voucher variable from
 * the environment. It then checks that the process holds the capability and can open the TUN
 * device. prepareRun does these in that order, so a credential read error ends it before the
 * privilege check.
 */
#include "cli/cmd/rozozid/start.h"

#include <linux/capability.h>

#include <cstdlib>

#include "platform/credential.h"
#include "platform/privilege.h"
#include "platform/strings.h"

namespace rozozid {

platform::Error checkPrivileges(const char* device) {
  // Tested first, so a process without the capability reports that reason rather than an open
  // error.
  if (!platform::HasEffectiveCapability(CAP_NET_ADMIN)) {
    return platform::Wrapf(errNotPrivileged, "{}: no CAP_NET_ADMIN", errNotPrivileged);
  }
  // Opening the device read-write serves as the probe; its error text becomes the reason after ":
  // ".
  if (platform::Error err = platform::CheckOpenReadWrite(device); err.Failed()) {
    return platform::Wrapf(errNotPrivileged, "{}: {}", errNotPrivileged, err);
  }
  return {};
}

platform::LogPriority logPriorityOf(std::string_view msg) {
  struct rule {
    std::string_view prefix;
    std::string_view contains;  // "" matches any line with the prefix
    platform::LogPriority priority;
  };
  using enum platform::LogPriority;
  // First match wins. Undo that failed leaves the host changed: errors.
  static constexpr rule rules[] = {
      {"Cleanup: failed to restore", "", error},
      {"[zarnvpn] dns: restore: ", "", error},
      {"[zarnvpn] dns: resolvectl revert ", "", error},
      {"[zarnvpn] cleanup: default route ", " not restored", error},
      {"[zarnvpn] cleanup: cannot restore default route ", "", warning},
      {"[zarnvpn] cleanup: keeping default route ", "", warning},
      {"[zarnvpn] dns: ", "replaced the link by a file", warning},
      {"[zarnvpn] route: add-route ", ": ", warning},
      {"[zarnvpn] dns: apply ", "", warning},
      {"[zarnvpn] dns: backup ", "", warning},
      {"[zarnvpn] dns: resolvectl cannot apply", "", warning},
      {"[zarnvpn] journal: ", "", warning},
      {"[zarnvpn] route: IPv6 left outside", "", warning},
      {"[zarnvpn] split-tunnel with empty routes", "", warning},
      {"[zarnvpn] resolver ", ": fetch error: ", warning},
      {"[zarnvpn] resolver ", ": parse error: ", warning},
      {"[zarnvpn] ConnectClient: BRISK/1 handshake failed", "", warning},
      {"[zarnvpn] SendVoucher: ", " error: ", warning},
      {"[zarnvpn] SendVoucher: unexpected", "", warning},
      {"[zarnvpn] StartTun: CreateTun failed", "", warning},
      {"[zarnvpn] read timeout", "", warning},
      {"[zarnvpn] tun2server: dropped packet", "", warning},
      {"[zarnvpn] ", " ended without restoring routes and DNS", warning},
      {"[zarnvpn] ", " could not put every default route back", warning},
      {"[zarnvpn] ", ": journal ", warning},
  };
  // First match wins, so a rule must come before any broader rule that would also catch its lines.
  for (const rule& r : rules) {
    if (msg.starts_with(r.prefix) &&
        (r.contains.empty() || msg.substr(r.prefix.size()).find(r.contains) != msg.npos)) {
      return r.priority;
    }
  }
  return info;
}

platform::Error prepareRun(cliArgs& args) {
  // Installed first, so every later log line is ranked by logPriorityOf.
  platform::SetLogPriorityRule(logPriorityOf);
  if (args.voucher.empty()) {
    // Only an empty voucher is looked up; one already given is never replaced.
    auto credential = platform::ReadCredential("voucher");
    if (!credential.Ok()) {
      return credential.GetError();
    }
    // Ok with no value means there is no credential, and the voucher stays empty.
    if (credential.Value()) {
      // "  x\n" becomes "x".
      args.voucher = std::string(platform::TrimSpace(*credential.Value()));
    }
  }
  ::unsetenv("ZODORIZ_VOUCHER");
  // The variable is removed whatever the voucher's source. The check uses the default device.
  return checkPrivileges();
}

}  // namespace rozozid
