#pragma once

// brisk1server: the project's own brisk1 server for tests, the demo and the
// benchmarks. Never installed. It speaks the protocol from the server side
// with the protocol code of protocol/brisk1 (frames, the record layer, the
// exporter keys and the record-key derivation): real TLS with a self-signed
// or given certificate, an Ed25519-signed server hello with a configurable
// policy, voucher acceptance or rejection, keepalive answers and, by
// default, an echo of every data packet. Scripted faults make it misbehave
// in the ways a client must survive.
//
// Threads: Start runs an acceptor thread; every connection gets a handler
// thread that reads its frames and answers them; a close timer (CloseAfter)
// adds one more per session, and so does the sender of a session that the
// TUN plane serves. Stop closes the listener and every connection and joins
// them all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/queue/queue.h"

namespace brisk1server {

// Fault selects a misbehaviour of the handshake.
enum class Fault {
  None,
  SilentBeforeTLS,        // accept TCP, never answer the TLS handshake
  SilentAfterTLS,         // finish TLS, then read everything and answer nothing
  CloseAfterClientHello,  // read the client hello, then drop the connection
  CutServerHello,         // send the first 10 bytes of the server hello, then drop
  BadSignature,           // sign the policy alone instead of the hello
  OversizedPolicy,        // announce a policy of MaxPolicyLen + 1 bytes
};

// Hold names a point at which every handler stops until Server::Release (or
// Stop): the stalls a client meets at each stage, made deterministic. A
// test waits for Server::WaitHeld before it acts on the stalled client.
enum class Hold {
  None,
  BeforeTLS,            // TCP accepted, the TLS handshake not answered yet
  BeforeVoucherAnswer,  // the voucher read, no answer sent yet
  AfterVoucherAck,      // acknowledged; then neither reading nor writing
};

// VoucherAnswer says what the server does with a voucher frame.
enum class VoucherAnswer {
  Ack,     // acknowledge (if AcceptVoucher allows it, else reject)
  Reject,  // answer with RejectType
  Silent,  // never answer
  Drop,    // close the connection instead of answering
  Raw,     // send RawAnswer as it is, then close the connection
};

class Session;
class tunRouter;

// DataPlane handles the packets of one session once its voucher has been
// accepted: Packet gets each opened data packet of stream 1. It is made by
// Options::DataPlaneFactory with the session, which it may keep to send
// packets of its own (Session::SendData), and destroyed when the session
// ends, before the connection is freed. The default plane echoes.
class DataPlane {
 public:
  virtual ~DataPlane() = default;
  virtual void Packet(std::span<const uint8_t> packet) = 0;
  // Flush is called when no whole frame is left buffered, before the
  // handler waits for the stream: a plane that holds packets back to write
  // several at once writes them now.
  virtual void Flush() {}
};
using DataPlaneFactory = std::function<std::unique_ptr<DataPlane>(std::shared_ptr<Session>)>;

struct Options {
  std::string Listen = "127.0.0.1:0";
  // CertificatePEM and PrivateKeyPEM; empty: a self-signed certificate for
  // CertNames is made at start.
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  std::vector<std::string> CertNames = {"localhost", "127.0.0.1", "::1"};
  // SigningSeed is the 32-byte Ed25519 private seed; empty: generated.
  std::vector<uint8_t> SigningSeed;
  std::string Policy;
  platform::TLSVersion MaxVersion = platform::TLSVersion::TLS13;
  bool DisableExtendedMasterSecret = false;
  Fault HandshakeFault = Fault::None;

  VoucherAnswer Answer = VoucherAnswer::Ack;
  std::string AcceptVoucher;  // not empty: only this voucher text is accepted
  std::string AckSessionID = "srv-session";
  uint32_t AckStreamID = 0;
  uint8_t RejectType = brisk1::TypeError;
  std::string RejectPayload = "voucher rejected";
  std::string RawAnswer;

  // After the acknowledgement: send a close frame at once
  // (CloseAfterVoucher) or CloseAfter later, with CloseReason on
  // CloseStreamID, then drop the connection unless KeepAfterClose.
  bool CloseAfterVoucher = false;
  std::optional<std::chrono::milliseconds> CloseAfter;
  std::string CloseReason = "server_shutdown";
  uint32_t CloseStreamID = brisk1::ControlStreamID;
  bool KeepAfterClose = false;
  // SilentAfterVoucher: acknowledge, then answer nothing more (no
  // keepalives back, no packets). DropAfterVoucher: acknowledge, then drop
  // the connection without a close frame.
  bool SilentAfterVoucher = false;
  bool DropAfterVoucher = false;
  // HoldAt stops every handler at that point until Release or Stop. Once
  // released, no handler holds any more.
  Hold HoldAt = Hold::None;

  DataPlaneFactory DataPlanes;  // empty: echo, or the TUN plane below

  // TunName, when not empty, gives the server a TUN interface of that name,
  // made by Start in the network namespace of the thread that calls it,
  // with TunAddress/24 (empty: the policy's GATEWAY= value, else 10.8.0.1)
  // and up. It takes the echo's place: every client's packets go to the
  // host there, which answers pings and serves whatever listens on its
  // addresses, and what the host routes into the interface goes to the
  // client whose packets came from the destination address (while one
  // client is attached, to it whatever the address). In this mode the
  // records leave out data frames.
  std::string TunName;
  std::string TunAddress;
  std::function<void(std::string_view)> Log;  // empty: quiet
};

// Session is one client after the tunnel handshake. Its send methods are
// safe from any thread (one lock over each frame).
class Session {
 public:
  Session(std::shared_ptr<platform::Conn> conn, std::unique_ptr<brisk1::ClientSession> record);
  // SendData seals packet under the server's own counter and sends it on
  // stream 1.
  platform::Error SendData(std::span<const uint8_t> packet);
  // SendFrame sends a frame unsealed (except TypeData, which is sealed).
  platform::Error SendFrame(uint8_t typ, uint32_t streamID, std::span<const uint8_t> payload);
  // SendPackets seals each packet in turn and sends them all on stream 1
  // with one connection write.
  platform::Error SendPackets(std::span<const std::span<const uint8_t>> packets);
  // StartSender gives the session a send queue (flow queueing with CoDel,
  // as the client's pump has) and a thread that sends what is queued;
  // StopSender closes the queue and joins the thread. The TUN plane runs
  // one for as long as it serves the session.
  void StartSender();
  void StopSender();
  // QueuePackets queues packets for the sender, or sends them at once
  // (SendPackets) when there is no sender or it would take them at once
  // anyway (SharedQueue::TryDirect). Any thread.
  void QueuePackets(std::span<const std::span<const uint8_t>> packets);
  // Crowded tells whether the send queue asks its producers to wait (see
  // SharedQueue::WaitRoom); WaitRoom waits until it no longer does, or the
  // queue is closed. Any thread.
  bool Crowded() { return queue && queue->Crowded(); }
  // QueueCounters: what the send queue did, if the session has one.
  std::optional<brisk1::queue::Stats> QueueCounters() {
    return queue ? std::optional(queue->Counters()) : std::nullopt;
  }
  void WaitRoom() {
    if (queue) {
      (void)queue->WaitRoom();
    }
  }
  // Drop closes the connection; the session's handler then ends.
  void Drop() { conn->Close(); }
  const std::string& RemoteAddr() const { return conn->RemoteAddr(); }

 private:
  friend class Server;
  std::shared_ptr<platform::Conn> conn;
  std::mutex writeMu;          // one frame at a time, in counter order; guards batch
  std::vector<uint8_t> batch;  // SendPackets' frames, storage reused
  std::unique_ptr<brisk1::ClientSession> record;  // the same record layer as a client's
  // Set by StartSender before the session is handed to anyone who queues,
  // and kept (closed) until the session goes.
  std::unique_ptr<brisk1::queue::SharedQueue> queue;
  std::thread sender;
};

// Record is what the server saw on one connection, for tests.
struct Record {
  std::string ServerName;  // SNI
  int TLSVersion = 0;
  bool TLSDone = false;
  std::string ClientHello;       // the bytes read as client hello
  bool ClientHelloValid = false;  // version 1 and the HMAC verifies
  size_t BytesAfterTLS = 0;       // bytes read when no client hello could be used
  std::vector<std::string> RawFrames;  // each frame as on the wire
  std::vector<brisk1::Frame> Frames;   // decoded, data frames opened
  std::string Voucher;
  bool Ended = false;
  platform::Error End;  // why the handler stopped reading
};

class Server {
 public:
  // Start listens, prepares the certificate and the signing key and starts
  // accepting. Fails on a bad address, certificate or seed.
  static platform::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stop ends everything and joins every thread; idempotent.
  void Stop();

  const std::string& Addr() const { return listener->Addr(); }
  uint16_t Port() const { return listener->Port(); }
  const std::string& CertificatePEM() const { return certPEM; }
  // TunName is the name of the server's TUN interface, or empty.
  const std::string& TunName() const { return opts.TunName; }
  // PublicKey is the raw 32-byte Ed25519 key; PublicKeyBase64 its standard
  // base64 form, as a voucher pins it.
  const std::vector<uint8_t>& PublicKey() const { return publicKey; }
  std::string PublicKeyBase64() const;

  // Records returns a copy of what every connection so far has seen.
  std::vector<Record> Records();
  // WaitEnded waits until n connections have ended; false on timeout.
  bool WaitEnded(size_t n, std::chrono::milliseconds timeout);
  // WaitFrames waits until connection conn has received n frames.
  bool WaitFrames(size_t conn, size_t n, std::chrono::milliseconds timeout);
  // SendCloseToAll sends a close frame to every live session now (then
  // drops them unless KeepAfterClose).
  void SendCloseToAll(const std::string& reason, uint32_t streamID);
  // DropAll closes every live connection without a close frame.
  void DropAll();
  // WaitHeld waits until a handler has reached Options::HoldAt; false on
  // timeout. Release lets every held handler go on, and later ones pass.
  bool WaitHeld(std::chrono::milliseconds timeout) const { return held->WaitFor(timeout); }
  void Release() { released->Fire(); }

 private:
  explicit Server(Options o);
  void acceptLoop();
  void handle(std::shared_ptr<platform::Conn> conn, size_t index);
  void serveFrames(const std::shared_ptr<Session>& s, size_t index);
  void drain(platform::Conn& conn, size_t index);
  void closeSession(Session& s, const std::string& reason, uint32_t streamID);
  void log(std::string_view msg);
  void holdAt(Hold point);
  template <class F>
  void update(size_t index, F f);

  Options opts;
  std::string certPEM;
  std::string keyPEM;
  std::vector<uint8_t> seed;
  std::vector<uint8_t> publicKey;
  std::shared_ptr<platform::TLSServerContext> tls;
  std::unique_ptr<platform::Listener> listener;
  std::shared_ptr<platform::Notification> stopped = platform::Notification::Create();
  std::shared_ptr<platform::Notification> held = platform::Notification::Create();
  std::shared_ptr<platform::Notification> released = platform::Notification::Create();

  std::thread acceptor;
  std::shared_ptr<tunRouter> router;  // the TUN plane, or null
  std::thread tunReader;              // router->Run; joined by Stop
  std::mutex mu;  // guards the fields below; never held across I/O
  std::condition_variable changed;
  bool stopping = false;
  std::map<std::thread::id, std::thread> handlers;  // joined by the acceptor or Stop
  std::vector<std::thread::id> finished;             // handlers that have ended
  std::vector<std::shared_ptr<platform::Conn>> conns;
  std::vector<std::shared_ptr<Session>> live;
  std::vector<Record> records;
};

// GenerateCertificate makes a self-signed P-256 certificate valid for names
// (DNS names and IP addresses) and returns it with its key, both PEM.
struct CertificateAndKey {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
};
platform::Result<CertificateAndKey> GenerateCertificate(const std::vector<std::string>& names);

// Ed25519PublicKey derives the public key of a 32-byte seed; Ed25519Sign
// signs message with it.
platform::Result<std::vector<uint8_t>> Ed25519PublicKey(std::span<const uint8_t> seed);
platform::Result<std::vector<uint8_t>> Ed25519Sign(std::span<const uint8_t> seed,
                                                   std::span<const uint8_t> message);

}  // namespace brisk1server
