#pragma once

// What main settles between reading the options and the run: where the
// voucher comes from when neither the command line nor the environment gives
// one, that no child inherits it, and that this process can make its
// interface at all. All of it before any network activity, so a run that
// cannot make its interface never hands the voucher to a server.

#include "cli/cmd/rozozid/args.h"
#include "platform/error.h"
#include "platform/log.h"

namespace rozozid {

// errNotPrivileged begins the error of a process that cannot make a TUN
// interface; its reason follows after ": ".
inline const platform::Error errNotPrivileged =
    platform::NewError("rozozid must run as root (or with CAP_NET_ADMIN)");

// tunCloneDevice is the device every TUN interface is made through.
inline constexpr const char* tunCloneDevice = "/dev/net/tun";

// checkPrivileges returns success when the process holds CAP_NET_ADMIN and
// can open device read-write; else errNotPrivileged wrapped with the reason,
// "...: no CAP_NET_ADMIN" or "...: open /dev/net/tun: Permission denied".
platform::Error checkPrivileges(const char* device = tunCloneDevice);

// logPriorityOf is the priority of one of the program's log lines in the
// journal: warning for what the run survives but the user should know (a
// failed resolver, DNS left unchanged, a journal it cannot keep), error for
// a change to the host that could not be undone, info for the rest. The
// fatal line is written as an error by main itself.
platform::LogPriority logPriorityOf(std::string_view msg);

// prepareRun completes args and the process for the run: an empty voucher
// is taken from the systemd credential "voucher" ($CREDENTIALS_DIRECTORY/
// voucher, trimmed) when there is one; ZODORIZ_VOUCHER is removed from the
// environment, so no child process (ip, resolvectl, rozozid-fetch) inherits
// it; then checkPrivileges. Returns the credential's read error or that of
// checkPrivileges. Call from main before any thread starts.
platform::Error prepareRun(cliArgs& args);

}  // namespace rozozid
