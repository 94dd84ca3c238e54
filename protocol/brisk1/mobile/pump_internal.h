#pragma once

// The packet pump's core, apart from the session registry: StartTun hands it
// the pieces of a session record (pump.cpp), and its tests hand it a TLS
// connection on loopback and a TUN device in a network namespace.
//
// Threads. startPump starts four threads: the waiter, tun2server, keepalive
// and server2tun, and hands them to a pumpThreads. tun2server runs a fifth,
// its sender (queue2server), which it joins before it ends. Each holds shared
// ownership of everything it touches (pumpParts and the running count), so
// the parts outlive the session record's removal from the registry. Every
// I/O worker, whichever way it ends, first puts its token (putToken), then
// lowers the running count; the waiter fires the done notification once the
// count is zero, so by then all three tokens are in.
//
// A token says that a worker has stopped using the connection and the
// device, not that its thread has let go of them: the thread still drops
// its share of the parts on its way out, and the last share may be the
// session record itself (TLS connection, AEAD state). StopTun and
// CloseSession therefore join the threads after taking the tokens; a
// caller that then lets the record go and leaves the process must not race
// a worker that frees TLS state while the process's exit tears OpenSSL
// down.
//
// Ending. The keepalive worker wakes at once on cancellation; the other two
// look at the token once per pass and otherwise end because what they block
// on is closed: the connection (frame read or write) or the TUN device (TUN
// read). server2tun also ends on its own (a close frame, 35 s without a
// frame, a broken stream); it then closes the TUN device, which ends
// tun2server, and cancels the token, which ends the keepalive worker, so
// that the done notification tells the tunnel's end at once. The keepalive
// worker also ends at a failed write. A worker (or tun2server's sender) that
// runs out of memory, or finds no thread for the sender, ends the tunnel as
// server2tun does and notes the shortage (platform::NoteOutOfMemory), so
// that the run tears down and then reports it.
//
// Locks: writeMu (the record's tunWriteMu) is held around each write to the
// connection, sealing included, so frames reach the stream whole and in
// counter order; it is taken before the AEAD session's locks and the
// connection's own. reasonMu (disconnectReasonMu) is a leaf. No lock is held
// while waiting, except writeMu around the write itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/notify.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/queue/queue.h"
#include "protocol/brisk1/tun/tun.h"

namespace brisk1::mobile {

// keepaliveSendInterval is the period of the keepalive frames; the first
// goes out one period after the pump starts.
inline constexpr std::chrono::seconds keepaliveSendInterval{12};
// readDeadline is the time within which each frame from the server must
// arrive, header and payload; the server answers every keepalive, so 35 s
// of silence means the tunnel is dead.
inline constexpr std::chrono::seconds readDeadline{35};

// tunReadSize is the room for one packet read from the TUN device.
inline constexpr size_t tunReadSize = MaxPayloadSize;
// maxPacketSize is the largest packet that fits one sealed data frame: the
// payload limit less the authentication tag. Longer ones are dropped.
inline constexpr size_t maxPacketSize = MaxPayloadSize - aead::Overhead;
// tun2server takes at most batchPackets packets, or what fits batchBytes,
// from the device before it hands them to the send queue in one go.
inline constexpr size_t batchPackets = 64;
inline constexpr size_t batchBytes = 256 * 1024;
// maxSendBudget bounds the frame bytes the sender takes from the queue for
// one connection write (queue::BudgetFor); frameOverhead is what a sealed
// data frame adds to its packet.
inline constexpr size_t maxSendBudget = queue::MaxTakeBudget;
inline constexpr size_t frameOverhead = packet::HeaderSize + aead::Overhead;

// cancelToken is the pump's cancellation token. Copies share one state.
// Cancel wakes every WaitUntil at once; Cancelled is one atomic load, cheap
// enough to ask for every packet. Safe from any thread.
class cancelToken {
 public:
  cancelToken();
  // Cancel cancels the token and every copy; idempotent.
  void Cancel() const;
  bool Cancelled() const;
  // WaitUntil waits until t or the cancellation, whichever comes first, and
  // reports whether the token is cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;
  // Done fires on cancellation, for a waiter that also waits for other
  // events (its descriptor can be polled).
  const std::shared_ptr<platform::Notification>& Done() const { return s->ctx.Done(); }

 private:
  struct state {
    std::mutex mu;  // orders Cancel against a waiter's check; a leaf lock
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    platform::Context ctx;
  };
  std::shared_ptr<state> s;
};

// pumpTimings are the pump's intervals; tests shorten them.
struct pumpTimings {
  std::chrono::milliseconds keepaliveInterval = keepaliveSendInterval;
  std::chrono::milliseconds frameDeadline = readDeadline;
};

// pumpCounters count what a pump carried, and when the server was last
// heard. Kept with the TUN interface, so a pump that resumes on it carries
// the counts on. Relaxed atomics: read now and then, never to order
// anything.
struct pumpCounters {
  std::atomic<uint64_t> txPackets{0};
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxPackets{0};
  std::atomic<uint64_t> rxBytes{0};
  // The steady clock's count at the last frame from the server.
  std::atomic<int64_t> lastFrame{0};
};

// pumpParts is what the workers share. Every pointer keeps its object
// alive; pointers into a session record are aliases that own the record.
struct pumpParts {
  std::shared_ptr<platform::Conn> conn;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<tun::Device> device;
  std::shared_ptr<std::mutex> writeMu;   // tunWriteMu
  std::shared_ptr<std::mutex> reasonMu;  // disconnectReasonMu, guards *reason
  std::shared_ptr<std::string> reason;   // disconnectReason
  cancelToken cancel;
  // putToken puts one token into the done queue; never blocks.
  std::function<void()> putToken;
  std::shared_ptr<platform::Notification> done;
  pumpTimings timings;
  // counters, when set, count packets both ways and stamp each frame read.
  std::shared_ptr<pumpCounters> counters;
};

// pumpThreads owns a pump's threads. Join waits for all of them; once it
// returns, no thread of the pump holds any of its parts. Threads not joined
// are detached when the owner goes (the last share of a session record can
// be dropped by one of these very threads, which must not join itself).
class pumpThreads {
 public:
  pumpThreads() = default;
  explicit pumpThreads(std::vector<std::thread> threads) : threads(std::move(threads)) {}
  pumpThreads(pumpThreads&&) = default;
  pumpThreads& operator=(pumpThreads&& other) noexcept;
  pumpThreads(const pumpThreads&) = delete;
  pumpThreads& operator=(const pumpThreads&) = delete;
  ~pumpThreads() { detach(); }

  // Join waits for every thread; call it only once the pump is ending
  // (after the three tokens), or it waits as long as the tunnel runs.
  void Join();

 private:
  void detach();
  std::vector<std::thread> threads;
};

// startPump starts the waiter, tun2server, keepalive and server2tun, in
// this order, and returns their owner. Every field of parts must be set.
// When a thread cannot be had, it ends the ones it started (closing the
// connection and the device), joins them and fails with
// platform::ErrOutOfMemory.
platform::Result<pumpThreads> startPump(const pumpParts& parts);

// startTun is StartTun (keep false) or StartKeptTun (keep true) with the
// pump's intervals as a parameter.
std::string startTun(const std::string& sessionID, const pumpTimings& timings, bool keep = false);

// resumeTun is ResumeTun with the pump's intervals as a parameter.
std::string resumeTun(const std::string& sessionID, const std::string& fromSessionID,
                      const pumpTimings& timings);

// nextTickAfter returns the keepalive tick that follows the one due at due,
// taken at now: the first of due + k * interval that lies after now. Ticks
// that fell due while the worker was busy are thereby merged into the one
// it just took.
std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration interval);

}  // namespace brisk1::mobile
