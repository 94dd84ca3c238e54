// The session registry, ConnectClient and CloseSession.

#include "protocol/brisk1/mobile/session.h"

#include "platform/base64.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace brisk1::mobile {

std::mutex sessionsMu;
std::map<std::string, std::shared_ptr<sessionHandle>> sessions;
// Only nextSessionID changes this, raising it by one per call, so IDs drawn in this process are
// never handed out twice, even after CloseSession.
int64_t sessionSeq = 0;

// Blocks while the count is at capacity; notify_all then wakes any Take waiting for a token.
void doneQueue::Put() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return tokens < capacity; });
  tokens++;
  cv.notify_all();
}

// Blocks until a worker has put a token; notify_all wakes a Put waiting on a full queue.
void doneQueue::Take() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return tokens > 0; });
  tokens--;
  cv.notify_all();
}

// Never blocks: with no token it returns false at once and leaves the count at zero.
bool doneQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu);
  if (tokens == 0) {
    return false;
  }
  tokens--;
  cv.notify_all();
  return true;
}

// The caller must hold sessionsMu; the returned share keeps the handle alive after CloseSession
// erases it from the map.
std::shared_ptr<sessionHandle> lookupSessionLocked(const std::string& sessionID) {
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second;
}

std::shared_ptr<sessionHandle> lookupSession(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(sessionsMu);
  return lookupSessionLocked(sessionID);
}

std::string errorResult(const platform::Error& err) { return "error: " + err.Message(); }

// The increment and the format share one lock, so two concurrent connects never get the same ID;
// the first call gives "b1_1". Logging happens after the lock is dropped, keeping sessionsMu
// around memory only.
std::string nextSessionID() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    sessionSeq++;
    id = fmt::format("b1_{}", sessionSeq);
  }
  platform::Logf("[zarnvpn] nextSessionID: {}", id);
  return id;
}

std::string connectClient(const std::string& host, int64_t port,
                          const std::string& serverPubKeyBase64, const connectSettings& settings) {
  // The key text is never logged, only its length.
  platform::Logf("[zarnvpn] ConnectClient: host={} port={} pubKeyLen={}", host, port,
                 serverPubKeyBase64.size());
  // Only a non-positive port is rejected here; nothing checks an upper bound.
  if (host.empty() || port <= 0) {
    platform::LogLine("[zarnvpn] ConnectClient: invalid host or port");
    return errorResult(errInvalidHostOrPort);
  }
  ConnectOptions opts;
  // An empty key selects certificate checking; a non-empty one must decode to exactly 32 bytes,
  // and a bad key fails before any dial.
  if (!serverPubKeyBase64.empty()) {
    auto key = platform::Base64Decode(platform::TrimSpace(serverPubKeyBase64));
    if (!key.Ok() || key->size() != 32) {
      return errorResult(errInvalidServerKey);
    }
    opts.ServerPubKey.assign(key->begin(), key->end());
  }
  const std::string& dialHost = settings.dialAddress.empty() ? host : settings.dialAddress;
  // A colon marks an IPv6 literal, which needs brackets: "::1" with port 443 gives "[::1]:443",
  // while "example.org" gives "example.org:443".
  std::string address = dialHost.find(':') != std::string::npos
                            ? fmt::format("[{}]:{}", dialHost, port)
                            : fmt::format("{}:{}", dialHost, port);

  platform::DialOptions dial;
  dial.timeout = settings.dialTimeout;
  dial.cancel = settings.cancel;
  dial.userTimeout = settings.userTimeout;
  auto dialed = platform::DialTCP(address, dial);
  // A failed dial has no connection to close.
  if (!dialed.Ok()) {
    return errorResult(dialed.GetError());
  }
  std::unique_ptr<platform::Conn> conn = std::move(dialed.Value());

  platform::TLSClientConfig tls;
  if (opts.ServerPubKey.empty()) {
    // The certificate is checked against host, not dialAddress, so a substitute dial address still
    // has to serve host's certificate.
    tls.ServerName = host;
    tls.RootsFile = settings.rootsFile;
  } else {
    // The signed server hello authenticates the server instead.
    tls.InsecureSkipVerify = true;
  }
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + settings.tlsTimeout);
  // Closing on failure keeps the promise that a failed connect leaves no connection open.
  if (platform::Error err = conn->ClientHandshake(tls); err.Failed()) {
    conn->Close();
    return errorResult(err);
  }
  (void)conn->SetDeadline(std::nullopt);
  platform::Logf("[zarnvpn] ConnectClient: TLS handshake done, performing BRISK/1 handshake to {}",
                 address);

  // Bounded like TLS: a server that finishes TLS and then says nothing must
  // not keep the caller waiting forever.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + settings.handshakeTimeout);
  // The handshake runs under the deadline set just above; clearing it after success keeps later
  // voucher and pump reads from being cut off.
  auto session = ConnectWithOptions(*conn, &opts);
  if (!session.Ok()) {
    platform::Logf("[zarnvpn] ConnectClient: BRISK/1 handshake failed: {}", session.GetError());
    conn->Close();
    return errorResult(session.GetError());
  }
  (void)conn->SetDeadline(std::nullopt);

  // The ID is drawn only after both handshakes succeed, and conn and session are filled in before
  // the handle is registered, because users read them without a lock.
  std::string id = nextSessionID();
  auto handle = std::make_shared<sessionHandle>();
  handle->conn = std::move(conn);
  handle->session = std::move(session.Value());
  size_t total;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    sessions[id] = std::move(handle);
    total = sessions.size();
  }
  platform::Logf("[zarnvpn] ConnectClient: session {} created, total sessions: {}", id, total);
  return id;
}

std::string ConnectClient(const std::string& host, int64_t port,
                          const std::string& serverPubKeyBase64) {
  // Default settings mean a 10 s dial, 15 s each for TLS and the tunnel handshake, and the
  // system's roots.
  return connectClient(host, port, serverPubKeyBase64, connectSettings{});
}

std::string ConnectClientWith(const std::string& host, int64_t port,
                              const std::string& serverPubKeyBase64,
                              const ConnectControl& control) {
  // Only the four fields of ConnectControl are copied; the TLS and handshake limits and the roots
  // file keep their defaults.
  connectSettings settings;
  settings.dialAddress = control.dialAddress;
  settings.dialTimeout = control.dialTimeout;
  settings.cancel = control.cancel;
  settings.userTimeout = control.userTimeout;
  return connectClient(host, port, serverPubKeyBase64, settings);
}

void DropConnection(const std::string& sessionID) {
  // The handle stays registered and its pump fields untouched; an unknown ID does nothing.
  if (std::shared_ptr<sessionHandle> h = lookupSession(sessionID)) {
    h->conn->Close();
  }
}

int64_t GetUnansweredMillis(const std::string& sessionID) {
  std::shared_ptr<sessionHandle> h = lookupSession(sessionID);
  if (!h) {
    return 0;
  }
  // The connection is queried before progressMu is taken, so that leaf lock is never held across a
  // call on the connection.
  auto progress = h->conn->Acknowledged();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(h->progressMu);
  // Any error, nothing outstanding, moved acknowledgement or first sighting restarts tracking and
  // returns 0. A stall first seen at t=0 and seen again at t=1000 ms with bytesAcked unchanged
  // returns 1000.
  if (!progress.Ok() || progress->unacked == 0 || progress->bytesAcked != h->lastAcked ||
      !h->stalledSince) {
    h->lastAcked = progress.Ok() ? progress->bytesAcked : 0;
    h->stalledSince = (progress.Ok() && progress->unacked > 0)
                          ? std::optional<std::chrono::steady_clock::time_point>(now)
                          : std::nullopt;
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *h->stalledSince).count();
}

// Every pump field is taken under sessionsMu in one step with the erase, then the closes, waits
// and join run outside it, as the lock order requires.
void CloseSession(const std::string& sessionID) {
  platform::Logf("[zarnvpn] CloseSession: session={}", sessionID);
  std::shared_ptr<sessionHandle> h;
  size_t remaining;
  std::optional<cancelToken> cancel;
  std::shared_ptr<tun::Device> iface;
  std::shared_ptr<tun::Device> kept;
  std::shared_ptr<doneQueue> done;
  pumpThreads threads;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    auto it = sessions.find(sessionID);
    if (it != sessions.end()) {
      h = it->second;
      sessions.erase(it);
      cancel = h->tunCancel;
      iface = h->tunIface;
      kept = std::move(h->tunKept);
      done = h->tunDone;
      threads = std::move(h->tunThreads);
    }
    remaining = sessions.size();
  }
  if (!h) {
    platform::Logf("[zarnvpn] CloseSession: session {} not found (already closed?)", sessionID);
    return;
  }
  platform::Logf(
      "[zarnvpn] CloseSession: closing connection and cleaning up (tunActive={}, remaining "
      "sessions: {})",
      platform::FormatBool(cancel.has_value()), remaining);
  // Without a pump there are no workers to wake or wait for.
  if (!cancel) {
    h->conn->Close();
    platform::Logf("[zarnvpn] CloseSession: connection closed (no TUN) for {}", sessionID);
    return;
  }
  // Every worker wakes: the keepalive worker on the cancellation, a frame
  // read or write on the closed connection, a device read on the closed
  // device. Only then are their tokens awaited.
  cancel->Cancel();
  h->conn->Close();
  if (iface) {
    iface->Close();
  }
  if (kept) {
    kept->Close();
  }
  if (done) {
    // One Take per I/O worker; each blocks until that worker has put its token on exiting.
    for (int i = 0; i < 3; i++) {
      done->Take();
    }
  }
  // Only after the join is h the last share of the record, so the TLS
  // connection is freed here and not by a worker racing the caller.
  threads.Join();
  platform::Logf("[zarnvpn] CloseSession: tunnel workers exited for {}", sessionID);
}

}  // namespace brisk1::mobile
