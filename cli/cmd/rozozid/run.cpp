#include "cli/cmd/rozozid/run.h"

#include <linux/capability.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cli/cmd/rozozid/select.h"
#include "cli/cmd/rozozid/stay.h"
#include "cli/cmd/rozozid/version.h"
#include "cli/pkg/tunnel/journal.h"
#include "platform/log.h"
#include "platform/privilege.h"
#include "platform/sdnotify.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace rozozid {

namespace {

// notifyServiceManager tells systemd (when it started this as a Type=notify
// service) how the run is going. Its silence costs only a status line. Text
// from the voucher or a resolver goes through platform::EscapeControls: a
// newline in it would start an assignment of its own.
void notifyServiceManager(const std::string& state) { (void)platform::NotifyServiceManager(state); }

// writePlain writes line to standard error as it is, without the logger's
// date and time: the one thing a user who ignores the log still sees.
void writePlain(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

bool recoveryRequested() {
  const char* v = std::getenv(recoverEnv);
  return v != nullptr && std::string_view(v) == "1";
}

platform::Error recoverOnly() {
  constexpr int neededCapabilities[] = {CAP_NET_ADMIN};
  if (platform::Error err = platform::KeepOnlyCapabilities(neededCapabilities); err.Failed()) {
    return err;
  }
  // Start does the repair before anything else; with no journal left, its
  // guardian is let go at once.
  auto started = tunnel::HostGuard::Start();
  if (!started.Ok()) {
    return started.GetError();
  }
  return {};
}

platform::Result<voucher::Claims> readVoucher(const std::string& voucherToken) {
  auto claims = voucher::ParseClaims(voucherToken);
  if (!claims.Ok()) {
    return platform::Wrap(claims.GetError(), "parse voucher");
  }
  if (claims->Servers.empty() && claims->Resolvers.empty()) {
    return errVoucherEmpty;
  }
  return claims;
}

std::string reportTunnelClose(const std::string& reason) {
  if (reason == "server_shutdown") {
    platform::LogLine("[zarnvpn] tunnel closed: server is shutting down");
    writePlain("Server is shutting down.\n");
    return "server is shutting down";
  }
  if (reason == "keepalive_timeout") {
    platform::LogLine("[zarnvpn] tunnel closed: keepalive timeout (no response from server)");
    writePlain("Keepalive timeout (no response from server).\n");
    return "keepalive timeout (no response from server)";
  }
  std::string why = fmt::format("connection lost or server closed (reason: {})",
                                platform::Quote(reason));
  platform::Logf("[zarnvpn] tunnel closed: {}", why);
  return why;
}

void handleTunnelClose(const tunnel::Tunnel* tun) {
  reportTunnelClose(tunnel::GetDisconnectReason(tunnel::SessionID(tun)));
  platform::LogLine("[zarnvpn] stopping tunnel...");
  tunnel::Disconnect(tun);
}

void announceTunnelUp(const tunnel::Tunnel* t, const directory::ServerEntry& server) {
  // The pump parses what the server sends from here on; installed before
  // the line that says the tunnel is up.
  if (platform::Error err = platform::RefuseUnusedSyscalls(); err.Failed()) {
    platform::Logf("[zarnvpn] {}", err);
  }
  platform::Logf("[zarnvpn] tunnel up: tun={} via={} gateway={}", tunnel::TunName(t),
                 server.Endpoint, tunnel::Gateway(t));
  if (!platform::TrafficLogEnabled()) {
    platform::LogLine("[zarnvpn] set --log-packets or ZODORIZ_LOG_PACKETS=1 to log packets");
  }
  notifyServiceManager(fmt::format("READY=1\nSTATUS=tunnel up via {} on {}",
                                   platform::EscapeControls(server.Endpoint),
                                   platform::EscapeControls(tunnel::TunName(t))));
}

platform::Error runTunnel(const platform::Context& ctx, const directory::ServerEntry& server,
                          const std::string& voucherToken, const Options& opts) {
  notifyServiceManager("STATUS=connecting to " + platform::EscapeControls(server.Endpoint));
  // Bring-up does not watch ctx: a signal that arrives meanwhile is seen by
  // the wait below, which then disconnects at once.
  auto tun = tunnel::Connect(server, voucherToken, clientType, clientVersion, opts);
  if (!tun.Ok()) {
    return tun.GetError();
  }
  const tunnel::Tunnel* t = tun.Value().get();
  announceTunnelUp(t, server);
  // The notification stays fired once the pump has ended, and ctx stays
  // cancelled, so whichever came first is still there to be seen.
  std::shared_ptr<platform::Notification> done = tunnel::TunnelDone(tunnel::SessionID(t));
  auto first = platform::WaitAny({done->Fd(), ctx.Fd()});
  notifyServiceManager("STOPPING=1\nSTATUS=stopping");
  if (first.Ok() && first.Value() == 0) {
    handleTunnelClose(t);
    return {};
  }
  // The wait can fail only if poll does, with two valid descriptors; the
  // tunnel must come down all the same, as after a signal.
  if (!first.Ok()) {
    platform::Logf("[zarnvpn] {}", first.GetError());
  }
  platform::LogLine("[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...");
  tunnel::Disconnect(t);
  return {};
}

platform::Error run(const std::string& serverID, const std::string& serverGeo,
                    const std::string& voucherToken, const std::string& tunName, bool insecure,
                    const Options& opts) {
  (void)tunName;  // the TUN interface is always named automatically
  // Checked before signals are caught and before any other work.
  if (voucherToken.empty()) {
    return errVoucherRequired;
  }
  // A run that will change routes or DNS first claims the network
  // namespace, repairs what an earlier run left, and starts its guardian:
  // all before a second thread exists, as the guardian is forked. Declared
  // first, it goes last, once teardown has finished.
  std::unique_ptr<tunnel::HostGuard> host;
  Options runOpts = opts;
  if (!opts.OnlyTun) {
    auto started = tunnel::HostGuard::Start();
    if (!started.Ok()) {
      return started.GetError();
    }
    host = std::move(started).Value();
    runOpts.journal = host->GetJournal();
  }
  platform::Context ctx;
  auto watcher = platform::SignalWatcher::Start(ctx);
  if (!watcher.Ok()) {
    return watcher.GetError();
  }
  // The watcher is declared before everything it must outlive; its
  // destructor stops it on every way out, after the result is made.
  std::unique_ptr<platform::SignalWatcher> stop = std::move(watcher).Value();

  auto claims = readVoucher(voucherToken);
  if (!claims.Ok()) {
    return claims.GetError();
  }
  if (stayConnectedRequested()) {
    stayParams p{ctx,      claims.Value(), serverID, serverGeo, insecure, voucherToken,
                 runOpts, host ? host->StatusPath() : ""};
    return runStayConnected(p);
  }
  auto server = resolveServer(ctx, claims.Value(), serverID, serverGeo, insecure);
  if (!server.Ok()) {
    return server.GetError();
  }
  return runTunnel(ctx, server.Value(), voucherToken, runOpts);
}

}  // namespace rozozid
