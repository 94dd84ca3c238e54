// rozozid: the command-line VPN client. Reads its options, runs once, and
// turns the run's error into one log line and exit status 1. The option
// parser itself ends the process with 0 (--version, help) or 2 (syntax).

#include <linux/capability.h>

#include <cstdlib>
#include <new>

#include "cli/cmd/rozozid/args.h"
#include "cli/cmd/rozozid/run.h"
#include "cli/cmd/rozozid/start.h"
#include "platform/log.h"
#include "platform/oom.h"
#include "platform/privilege.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // First of all: every thread started later inherits a mask with SIGINT
  // and SIGTERM blocked, so only the run's signal watcher ever sees them.
  if (platform::Error err = platform::BlockStopSignals(); err.Failed()) {
    platform::LogfAt(platform::LogPriority::error, "[zarnvpn] {}", err);
    return 1;
  }
  // The unit's ExecStopPost: only the repair of what a killed run left.
  if (rozozid::recoveryRequested()) {
    if (platform::Error err = rozozid::recoverOnly(); err.Failed()) {
      platform::Logf("[zarnvpn] {}", err);
      return 1;
    }
    return 0;
  }
  rozozid::cliArgs args = rozozid::parseArgs(argc, argv);
  // Before any thread starts, so every reader of the environment sees it. An
  // inherited ROZOZID_LOG_TRAFFIC is left as it is.
  if (args.logPackets) {
    ::setenv("ROZOZID_LOG_TRAFFIC", "1", 1);
  }
  // From here on only what the run needs: CAP_NET_ADMIN for the TUN device
  // and for `ip`, its only privileged child. The file backend of DNS needs
  // nothing more for a resolver file of root's; one of another user's is
  // left alone rather than keep CAP_CHOWN and CAP_FOWNER, with which any
  // file could be taken over. Before any thread, which inherit it.
  constexpr int neededCapabilities[] = {CAP_NET_ADMIN};
  if (platform::Error err = platform::KeepOnlyCapabilities(neededCapabilities); err.Failed()) {
    platform::LogfAt(platform::LogPriority::error, "[zarnvpn] {}", err);
    return 1;
  }
  // The voucher's credential, an environment without the voucher for the
  // children, and a clear line for a user who is not root.
  if (platform::Error err = rozozid::prepareRun(args); err.Failed()) {
    platform::LogfAt(platform::LogPriority::error, "[zarnvpn] {}", err);
    return 1;
  }
  platform::Error err;
  // What hostile input can grow (directory answers) is bounded where it is
  // read; should memory run out all the same, the run ends as any failed
  // run does, with its line and status 1, not with an abort. The reserve
  // lets the destructors on the way out allocate.
  platform::KeepMemoryForUnwinding(8 << 20);
  try {
    err = rozozid::run(args.serverID, args.serverGeo, args.voucher, args.tunName, args.insecure,
                       args.opts);
  } catch (const std::bad_alloc&) {
    err = platform::ErrOutOfMemory;
  }
  // Another thread that ran out ended the tunnel, and the run has torn down
  // after it: the shortage is the run's outcome.
  if (platform::RanOutOfMemory()) {
    err = platform::ErrOutOfMemory;
  }
  if (err.Failed()) {
    platform::LogfAt(platform::LogPriority::error, "[zarnvpn] {}", err);
    return 1;
  }
  return 0;
}
