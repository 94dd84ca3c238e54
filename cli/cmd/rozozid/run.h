#pragma once

// The run: the whole life of the client after its options are read. It
// insists on a voucher, starts catching SIGINT and SIGTERM, decodes the
// claims, selects a server, brings the tunnel up and waits for a signal or
// the end of the tunnel; both end in the teardown and a run without error.
//
// Signals. main blocks SIGINT and SIGTERM before any thread exists; from its
// second step on, the run reads them through a platform::SignalWatcher,
// whose first signal cancels the run's context: a directory fetch in
// progress fails at once, a bring-up in progress runs to its end, and the
// wait for the tunnel's end stops. Later signals are absorbed, so a second
// Ctrl+C does not cut the teardown short. Every way out of the run stops
// the watcher first: once run has returned, the two signals end the process
// in the ordinary way again, and one that arrived in the meantime is
// dropped rather than delivered.

#include <string>

#include "cli/cmd/rozozid/args.h"
#include "cli/pkg/directory/server_entry.h"
#include "cli/pkg/tunnel/tunnel.h"
#include "cli/pkg/voucher/jwt.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace rozozid {

// errVoucherRequired: neither --voucher nor ZODORIZ_VOUCHER gave a voucher.
inline const platform::Error errVoucherRequired =
    platform::NewError("--voucher is required (or set ZODORIZ_VOUCHER)");
// errVoucherEmpty: the voucher names no fixed server and no resolver.
inline const platform::Error errVoucherEmpty =
    platform::NewError("voucher contains no servers and no resolvers");

// clientType is what the client presents itself as, ahead of its version.
inline constexpr const char* clientType = "cli";

// readVoucher decodes the claims of a non-empty voucher token. Returns them,
// "parse voucher: <ParseClaims error>", or errVoucherEmpty when the claims
// list neither servers nor resolvers. Nothing else is checked, so no network
// activity happens before these checks pass.
platform::Result<voucher::Claims> readVoucher(const std::string& voucherToken);

// run runs the client once with the fields of cliArgs (voucherToken already
// trimmed; tunName is not used). Returns success when the run ended without
// an error (a signal, or a tunnel the server ended or lost, included), else
// the error main reports. Called once, from the main thread, after main has
// blocked the stop signals.
platform::Error run(const std::string& serverID, const std::string& serverGeo,
                    const std::string& voucherToken, const std::string& tunName, bool insecure,
                    const Options& opts);

// runTunnel brings the tunnel up to server and waits, without a time limit,
// for the tunnel's end or ctx's cancellation; either way it disconnects.
// Returns the bring-up's error, or success once the tunnel is down.
platform::Error runTunnel(const platform::Context& ctx, const directory::ServerEntry& server,
                          const std::string& voucherToken, const Options& opts);

// recoverEnv names the variable that asks for recoverOnly instead of a run.
inline constexpr const char* recoverEnv = "ROZOZID_RECOVER";

// recoveryRequested reports whether ROZOZID_RECOVER holds exactly "1".
bool recoveryRequested();

// recoverOnly repairs what a run in this network namespace left behind when
// it was killed (its journal, a DNS backup; see tunnel::HostGuard) and
// changes nothing else: the service manager runs it after the unit's
// processes are gone, its guardian possibly with them. Options are not
// read and no voucher is needed. Fails when the namespace cannot be
// claimed (a live run holds it, /run/rozozid is unusable).
platform::Error recoverOnly();

// reportTunnelClose logs why the session ended, from its disconnect
// reason (and for a server shutdown or a keepalive timeout writes a plain
// line on standard error), and returns that why in a few words.
std::string reportTunnelClose(const std::string& reason);

// announceTunnelUp says that t is up via server: the seccomp filter goes
// in first, then the "tunnel up" line, the packet-log hint, and READY=1
// with the service status.
void announceTunnelUp(const tunnel::Tunnel* t, const directory::ServerEntry& server);

// handleTunnelClose reports why the session ended (log lines, and for a
// server shutdown or a keepalive timeout a plain line on standard error) and
// disconnects tun.
void handleTunnelClose(const tunnel::Tunnel* tun);

}  // namespace rozozid
