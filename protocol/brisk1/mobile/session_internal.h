#pragma once

// The session registry and the record of one session, shared by the
// session API's files (session.cpp, voucher.cpp, policy.cpp, pump.cpp) and
// their tests.
//
// Lock order. sessionsMu guards the registry (sessions, sessionSeq) and the
// pump fields of every handle (tunCancel, tunIface, tunName, tunDone,
// tunDoneNotify, tunThreads); it is held around memory only, never across
// network or device I/O, a wait, a join or CreateTun, and no other lock is
// taken under it.
// tunWriteMu is held around exactly one frame write; under it the frame
// write takes the AEAD session's locks and the connection's own locks
// (tunWriteMu -> aead mu/sealMu -> platform::Conn writeMu -> sslMu).
// disconnectReasonMu and the done queue's lock are leaves.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/conn.h"
#include "platform/notify.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/mobile/pump_internal.h"
#include "protocol/brisk1/tun/tun.h"

namespace brisk1::mobile {

// doneQueue is a bounded queue of empty tokens. Each I/O worker of a pump
// puts one when it ends; StopTun and CloseSession take three, one after the
// other, to wait for all of them. Safe from any thread.
class doneQueue {
 public:
  explicit doneQueue(size_t capacity = 3) : capacity(capacity) {}
  // Put adds a token; waits while the queue is full (with room for every
  // worker it never does).
  void Put();
  // Take removes a token, waiting as long as none is there.
  void Take();
  // TryTake removes a token if one is there (tests).
  bool TryTake();

 private:
  const size_t capacity;
  std::mutex mu;  // guards tokens; a leaf lock
  std::condition_variable cv;
  size_t tokens = 0;
};

// sessionHandle is the record of one session. The registry holds it, and
// every API call or pump worker that looked it up keeps it alive while it
// uses it; removal from the registry does not end those uses.
struct sessionHandle {
  // conn and session are set by ConnectClient before the handle is
  // registered and never replaced, so users read them without a lock.
  // conn is safe for one reader, several writers and a closer at once.
  std::unique_ptr<platform::Conn> conn;
  std::unique_ptr<ClientSession> session;

  // The pump's fields, guarded by sessionsMu. tunCancel set means a pump
  // was started and not stopped.
  std::optional<cancelToken> tunCancel;
  std::shared_ptr<tun::Device> tunIface;
  // tunKept is the device that keeps the interface of a pump started by
  // StartKeptTun or ResumeTun (tunIface is then the pump's own duplicate),
  // with the address it was given; null for StartTun's.
  std::shared_ptr<tun::Device> tunKept;
  std::string tunAddr;
  std::shared_ptr<pumpCounters> tunCounters;
  std::string tunName;
  std::shared_ptr<doneQueue> tunDone;
  std::shared_ptr<platform::Notification> tunDoneNotify;
  // The pump's threads; StopTun or CloseSession takes them out and joins
  // them.
  pumpThreads tunThreads;

  // tunWriteMu is held by the pump around every frame write, so sealed
  // frames reach the connection in counter order. Taken before the AEAD
  // session's locks.
  std::mutex tunWriteMu;

  std::mutex disconnectReasonMu;  // guards disconnectReason; a leaf lock
  std::string disconnectReason;

  // What GetUnansweredMillis saw last: the bytes acknowledged and since
  // when they stand still with data outstanding. Guarded by progressMu, a
  // leaf lock.
  std::mutex progressMu;
  uint64_t lastAcked = 0;
  std::optional<std::chrono::steady_clock::time_point> stalledSince;
};

// The registry: process-wide, created empty at start.
extern std::mutex sessionsMu;  // guards sessions, sessionSeq and the pump fields of every handle
extern std::map<std::string, std::shared_ptr<sessionHandle>> sessions;
extern int64_t sessionSeq;

// lookupSession returns the handle of sessionID, or null; takes sessionsMu.
std::shared_ptr<sessionHandle> lookupSession(const std::string& sessionID);
// lookupSessionLocked is lookupSession for a caller that holds sessionsMu.
std::shared_ptr<sessionHandle> lookupSessionLocked(const std::string& sessionID);

// nextSessionID draws the next "b1_N" and logs it.
std::string nextSessionID();

// errorResult turns an error into the API's failure text "error: <msg>":
// the one place where an Error becomes text at the API's edge.
std::string errorResult(const platform::Error& err);

// The API's own failures; their messages are the text after "error: ".
inline const platform::Error errSessionNotFound = platform::NewError("session not found");
inline const platform::Error errInvalidHostOrPort = platform::NewError("invalid host or port");
inline const platform::Error errInvalidServerKey = platform::NewError("invalid server public key");
inline const platform::Error errVoucherEmpty = platform::NewError("voucher is empty");
inline const platform::Error errConnectionClosed = platform::NewError("connection closed");
inline const platform::Error errVoucherRejected =
    platform::NewError("unexpected response (voucher rejected)");
inline const platform::Error errTunStarted = platform::NewError("TUN already started");
inline const platform::Error errNoTunToResume = platform::NewError("no TUN interface to resume");

// Policy is the decoded server policy.
struct Policy {
  std::string VpnIP = "10.8.0.2";
  std::string Gateway = "10.8.0.1";
  std::vector<std::string> Routes;
  bool RoutesSet = false;
  std::vector<std::string> DNS;
  bool DNSSet = false;
};

// parsePolicy decodes the policy text; it never fails (unknown lines are
// skipped, values are not checked).
Policy parsePolicy(const std::vector<uint8_t>& policy);

// connectSettings are ConnectClient's limits and trust; tests shorten the
// limits and name their own roots file.
struct connectSettings {
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds tlsTimeout{15000};
  // The tunnel handshake gets a limit too, so that a server that goes quiet
  // after TLS cannot hang the caller.
  std::chrono::milliseconds handshakeTimeout{15000};
  std::string rootsFile;  // empty: the system's trusted roots
  // The dial's address, cancellation and TCP user timeout
  // (ConnectControl).
  std::string dialAddress;
  std::optional<platform::Context> cancel;
  std::chrono::milliseconds userTimeout{0};
};
std::string connectClient(const std::string& host, int64_t port,
                          const std::string& serverPubKeyBase64, const connectSettings& settings);

// sendVoucher is SendVoucher with the answer's time limit as a parameter.
std::string sendVoucher(const std::string& sessionID, const std::string& voucher,
                        std::chrono::milliseconds answerTimeout);

}  // namespace brisk1::mobile
