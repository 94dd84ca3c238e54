#include "cli/cmd/rozozid/stay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "cli/cmd/rozozid/run.h"
#include "cli/cmd/rozozid/select.h"
#include "cli/cmd/rozozid/servers.h"
#include "cli/cmd/rozozid/status.h"
#include "cli/cmd/rozozid/version.h"
#include "cli/pkg/tunnel/tunnel.h"
#include "platform/log.h"
#include "platform/netwatch.h"
#include "platform/sdnotify.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace rozozid {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The path is given up on when the server has acknowledged nothing this
// long while data was outstanding: far beyond any round trip, and well
// before TCP itself would give up.
constexpr auto unansweredLimit = 5s;
// A suspend shorter than this leaves the connection as good as it was.
constexpr auto suspendLimit = 2s;
// The status file is brought up to date this often while up.
constexpr auto statusInterval = 5s;
// Announcements of one change come in bursts (a link going down takes its
// addresses and routes along): the route is looked at once they are over.
constexpr auto settleTime = 200ms;
constexpr int failuresBeforeNextServer = 3;

// retrySchedule spaces the attempts of one outage: every second for its
// first 10 s, then twice as long each time up to 15 s, each with ±20 %
// jitter so that many clients of one server do not come back in step.
class retrySchedule {
 public:
  retrySchedule() : start(clock::now()), rng(std::random_device{}()) {}

  std::chrono::milliseconds Next() {
    std::chrono::milliseconds base = 1000ms;
    if (clock::now() - start >= 10s) {
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 15000ms);
      base = backoff;
    }
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<int64_t>(base.count() * jitter(rng)));
  }

  double DownSeconds() const {
    return std::chrono::duration<double>(clock::now() - start).count();
  }

 private:
  clock::time_point start;
  std::chrono::milliseconds backoff = 1000ms;
  std::mt19937 rng;
};

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1000);
}

void notify(const std::string& state) { (void)platform::NotifyServiceManager(state); }

class stayRun {
 public:
  explicit stayRun(const stayParams& p) : p(p), status(p.statusPath) {
    opts = p.opts;
    opts.StayConnected = true;
    opts.cancel = p.ctx;
  }

  platform::Error Run();

 private:
  enum class outcome { up, stopped, failed };

  outcome connectFirst(platform::Error& err);
  outcome reconnect(const std::string& why, platform::Error& err);
  // watchWhileUp returns why the tunnel must reconnect, or nothing on a
  // stop signal.
  std::optional<std::string> watchWhileUp();
  // pause waits for d, a stop signal (false) or a change of the host's
  // links or routes (true, at once).
  bool pause(std::chrono::milliseconds d);
  bool routesChanged();
  // failedAttempt logs a failed attempt and waits for the next. After
  // three in a row that were the server's doing it moves to the next server
  // (fetching the resolvers' snapshots when mayFetch), which is tried at
  // once. False when a stop signal came meanwhile.
  bool failedAttempt(const char* what, int attempt, const platform::Error& failed,
                     const char* state, const std::string& why, bool serversFault, bool mayFetch,
                     retrySchedule& retry, int& failures);
  void setState(const std::string& state);
  void writeStatus();
  void stop();

  const stayParams& p;
  tunnel::Options opts;
  statusFile status;
  runStatus st;
  std::unique_ptr<platform::RouteWatch> watch;
  std::optional<serverCycle> servers;
  std::unique_ptr<tunnel::Tunnel> tun;
};

void stayRun::setState(const std::string& state) {
  st.state = state;
  st.since = std::chrono::system_clock::now();
  writeStatus();
}

void stayRun::writeStatus() {
  if (tun) {
    tunnel::Stats s = tunnel::TunnelStats(*tun);
    st.tun = tun->tunName;
    st.vpnIP = tun->vpnIP;
    st.serverEndpoint = tun->server.Endpoint;
    st.serverID = tun->server.ID;
    st.rxBytes = s.rxBytes;
    st.txBytes = s.txBytes;
    st.rxPackets = s.rxPackets;
    st.txPackets = s.txPackets;
    st.lastFrameAgeS = s.lastFrameAgeMs < 0 ? -1 : static_cast<double>(s.lastFrameAgeMs) / 1000;
  } else if (servers) {
    st.serverEndpoint = servers->Current().Endpoint;
    st.serverID = servers->Current().ID;
  }
  status.Write(st);
}

bool stayRun::routesChanged() {
  if (!watch) {
    return false;
  }
  if (!watch->Drain()) {
    // Readable and yet nothing to read: the socket has failed, and would
    // wake every wait at once from now on.
    platform::LogLine("[zarnvpn] reconnect: rtnetlink failed; changes of the host's routes go "
                      "unnoticed from now on");
    watch.reset();
    return false;
  }
  // The rest of the burst.
  (void)platform::WaitAnyFor({p.ctx.Fd()}, settleTime);
  (void)watch->Drain();
  return true;
}

bool stayRun::pause(std::chrono::milliseconds d) {
  auto until = clock::now() + d;
  while (!p.ctx.Cancelled()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) {
      return true;
    }
    auto woke = platform::WaitAnyFor({p.ctx.Fd(), watch ? watch->Fd() : -1}, left);
    if (woke.Ok() && *woke == 1u && routesChanged()) {
      return true;
    }
    if (!woke.Ok()) {
      // poll itself failed: no busy loop, the time passes all the same.
      (void)platform::WaitAnyFor({p.ctx.Fd()}, left);
    }
  }
  return false;
}

bool stayRun::failedAttempt(const char* what, int attempt, const platform::Error& failed,
                            const char* state, const std::string& why, bool serversFault,
                            bool mayFetch, retrySchedule& retry, int& failures) {
  auto delay = retry.Next();
  bool moved = false;
  if (servers && serversFault && ++failures >= failuresBeforeNextServer) {
    failures = 0;
    moved = servers->Next(p.ctx, mayFetch);
  }
  if (moved) {
    delay = 0ms;
  }
  platform::Logf("[zarnvpn] {} attempt {} failed: {}; next in {} s", what, attempt, failed,
                 seconds(delay));
  if (moved) {
    platform::Logf("[zarnvpn] trying the next server: {}", servers->Current().Endpoint);
  }
  notify(fmt::format("STATUS={} (attempt {}, next in {} s): {}", state, attempt, seconds(delay),
                     platform::EscapeControls(why)));
  writeStatus();
  return pause(delay);
}

void stayRun::stop() {
  platform::LogLine("[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...");
  notify("STOPPING=1\nSTATUS=stopping");
  setState("stopping");
  tunnel::Disconnect(tun.get());
}

stayRun::outcome stayRun::connectFirst(platform::Error& err) {
  retrySchedule retry;
  int failures = 0;
  for (int attempt = 1;; ++attempt) {
    platform::Error failed;
    if (!servers) {
      auto chosen = resolveServer(p.ctx, p.claims, p.serverID, p.serverGeo, p.insecure);
      if (chosen.Ok()) {
        servers.emplace(p.claims, p.serverID, p.serverGeo, p.insecure, chosen.Value());
      } else if (p.claims.Resolvers.empty()) {
        // Only the voucher's own servers could be chosen, and none was.
        err = chosen.GetError();
        return outcome::failed;
      } else {
        failed = chosen.GetError();
      }
    }
    if (servers) {
      writeStatus();
      notify("STATUS=connecting to " + platform::EscapeControls(servers->Current().Endpoint));
      auto up = tunnel::Connect(servers->Current(), p.voucherToken, clientType, clientVersion,
                                opts);
      if (up.Ok()) {
        tun = std::move(up).Value();
        return outcome::up;
      }
      failed = up.GetError();
    }
    if (p.ctx.Cancelled()) {
      return outcome::stopped;
    }
    if (platform::Is(failed, tunnel::ErrVoucherRejected)) {
      err = failed;
      return outcome::failed;
    }
    st.lastReason = failed.Message();
    if (!failedAttempt("connect", attempt, failed, "connecting", failed.Message(), true, true,
                       retry, failures)) {
      return outcome::stopped;
    }
  }
}

std::optional<std::string> stayRun::watchWhileUp() {
  auto suspended = platform::SuspendedSoFar();
  auto nextStatus = clock::now() + statusInterval;
  std::shared_ptr<platform::Notification> done = tunnel::TunnelDone(tun->sessionID);
  while (true) {
    auto woke = platform::WaitAnyFor({p.ctx.Fd(), done->Fd(), watch ? watch->Fd() : -1}, 1000ms);
    if (p.ctx.Cancelled()) {
      return std::nullopt;
    }
    if (done->HasFired()) {
      return reportTunnelClose(tunnel::GetDisconnectReason(tun->sessionID));
    }
    std::optional<std::string> why;
    if (woke.Ok() && *woke == 2u && routesChanged()) {
      why = tunnel::PathChanged(*tun);
    }
    auto nowSuspended = platform::SuspendedSoFar();
    if (!why && nowSuspended - suspended >= suspendLimit) {
      why = fmt::format("the host was suspended for {} s", seconds(nowSuspended - suspended));
    }
    suspended = nowSuspended;
    if (!why) {
      int64_t unanswered = tunnel::UnansweredMillis(*tun);
      if (unanswered >= std::chrono::milliseconds(unansweredLimit).count()) {
        why = fmt::format("no answer from the server for {} s",
                          seconds(std::chrono::milliseconds(unanswered)));
      }
    }
    if (why) {
      // The old connection goes now: whatever it still sends would go
      // nowhere, or, with its route gone, into its own tunnel.
      tunnel::Abandon(*tun);
      return why;
    }
    if (clock::now() >= nextStatus) {
      nextStatus = clock::now() + statusInterval;
      writeStatus();
    }
  }
}

stayRun::outcome stayRun::reconnect(const std::string& why, platform::Error& err) {
  platform::Logf("[zarnvpn] reconnecting: {}", why);
  st.lastReason = why;
  setState("reconnecting");
  retrySchedule retry;
  int failures = 0;
  for (int attempt = 1;; ++attempt) {
    notify(fmt::format("STATUS=reconnecting (attempt {}): {}", attempt,
                       platform::EscapeControls(why)));
    platform::Error failed =
        tunnel::Reconnect(*tun, servers->Current(), p.voucherToken, clientType, clientVersion);
    if (failed.Ok()) {
      st.reconnects++;
      platform::Logf("[zarnvpn] tunnel up again: tun={} via={} gateway={} (attempt {}, down {:.1f} s)",
                     tun->tunName, tun->server.Endpoint, tun->gateway, attempt,
                     retry.DownSeconds());
      notify(fmt::format("STATUS=tunnel up via {} on {}",
                         platform::EscapeControls(tun->server.Endpoint),
                         platform::EscapeControls(tun->tunName)));
      setState("up");
      return outcome::up;
    }
    if (p.ctx.Cancelled()) {
      return outcome::stopped;
    }
    if (platform::Is(failed, tunnel::ErrVoucherRejected) ||
        platform::Is(failed, tunnel::ErrTunnelLost)) {
      err = failed;
      return outcome::failed;
    }
    // A host without a way out says nothing against the server.
    if (!failedAttempt("reconnect", attempt, failed, "reconnecting", why,
                       !platform::Is(failed, tunnel::ErrNoPath), false, retry, failures)) {
      return outcome::stopped;
    }
  }
}

platform::Error stayRun::Run() {
  auto opened = platform::RouteWatch::Open();
  if (opened.Ok()) {
    watch = std::move(opened).Value();
  } else {
    platform::Logf("[zarnvpn] reconnect: {}; changes of the host's routes go unnoticed",
                   opened.GetError());
  }
  setState("connecting");
  platform::Error err;
  switch (connectFirst(err)) {
    case outcome::failed:
      return err;
    case outcome::stopped:
      platform::LogLine("[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...");
      return {};
    case outcome::up:
      break;
  }
  announceTunnelUp(tun.get(), tun->server);
  setState("up");
  while (true) {
    std::optional<std::string> why = watchWhileUp();
    if (!why) {
      stop();
      return {};
    }
    switch (reconnect(*why, err)) {
      case outcome::up:
        continue;
      case outcome::stopped:
        stop();
        return {};
      case outcome::failed:
        platform::LogLine("[zarnvpn] stopping tunnel...");
        notify("STOPPING=1\nSTATUS=stopping");
        setState("stopping");
        tunnel::Disconnect(tun.get());
        return err;
    }
  }
}

}  // namespace

bool stayConnectedRequested() {
  const char* v = std::getenv(reconnectEnv);
  return v != nullptr && std::string_view(v) == "1";
}

platform::Error runStayConnected(const stayParams& p) { return stayRun(p).Run(); }

}  // namespace rozozid
