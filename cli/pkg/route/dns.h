#pragma once

// The host's DNS configuration while a tunnel is up.
//
// Two backends. With systemd-resolved, the servers become per-link DNS of the
// TUN interface (`resolvectl dns`) and that link the route for every name
// (`resolvectl domain <if> ~.`); the undo is `resolvectl revert <if>`.
// Elsewhere /etc/resolv.conf is rewritten after its bytes are saved to
// /etc/resolv.conf.zodoriz.bak, and the undo writes the backup back. The
// backup is never overwritten while it exists, so a run that died without
// restoring leaves it for the next run's restore. Files are replaced by
// writing a temporary file beside the target and renaming it over, so a
// failed write (a full disk) never leaves a half-written resolver file. A
// resolver file that is a mount point of its own (a bind-mounted file, as
// `ip netns exec` and containers make) cannot be renamed over; it is
// overwritten in place, and a write that fails part-way puts the old bytes
// back.

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace route {

// RestoreFunc undoes one DNS change. It reports its own failures in the log.
using RestoreFunc = std::function<void()>;

// ApplyDNS points the host's name resolution at dns (IPv4 or IPv6 addresses)
// for the TUN interface ifName and returns the function that undoes it; the
// caller owns it and calls it once, at teardown, on the same thread or any
// other (never concurrently with another DNS change). An empty list changes
// nothing and returns a function that does nothing. An entry that is not an
// IP address fails before anything is looked at. The backend is detected
// anew on each call. On failure nothing needs undoing (see the backends for
// the one file the file backend may leave: its backup) and no function is
// returned.
platform::Result<RestoreFunc> ApplyDNS(const std::string& ifName,
                                       const std::vector<std::string>& dns);

// RecoverResolvConf deals with a backup that a run left behind without
// restoring it (it was killed, or crashed). While /etc/resolv.conf is still
// the file that run generated, the backup holds the host's own settings and
// is put back. When something else has written /etc/resolv.conf since (a
// DHCP client, the user), the backup is older than the live file: it is
// renamed aside (".stale-<time>"), never written over the newer file.
// Without a backup it does nothing. Logs what it did. Call it before a run
// changes DNS, while no other run manages this host's DNS.
void RecoverResolvConf();

// DNSLockName names what a run that may change /etc/resolv.conf must lock
// ("dns-<device>-<inode>"): the same for every network namespace that
// shares the file, so that no run restores a backup another live run owns.
platform::Result<std::string> DNSLockName();

// ForgetLinkDNS drops the DNS settings systemd-resolved may still hold for
// ifName, quietly: after a crash the link is usually gone, and with it those
// settings, so a failure says nothing. Does nothing without resolvectl.
void ForgetLinkDNS(const std::string& ifName);

}  // namespace route
