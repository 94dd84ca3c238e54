#pragma once

// TCP connections with TLS on top, for the tunnel client (and, through
// Listener and the server handshake, for the test server that speaks the same
// protocol).
//
// One Conn may be used by one reader thread and any number of writer threads
// at once, while yet another thread closes it. The socket is non-blocking;
// every OpenSSL call on the connection's SSL object runs under sslMu, and a
// thread that must wait for the socket waits in poll() on the socket and the
// connection's wake eventfd with no lock but its own side's (readMu or
// writeMu) held. Close() writes the eventfd, so every waiter returns at once
// with ErrClosed; the socket and the SSL object are freed by whichever thread
// leaves the connection last.
//
// Lock order inside a Conn: readMu or writeMu (never both, except in the
// handshake, which takes readMu then writeMu) before sslMu; stateMu and the
// socket's own lock (platform/closeable.h) are leaves that are never held
// while another lock is taken.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/closeable.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/notify.h"
#include "platform/unique_fd.h"

// OpenSSL's own types, declared here so that callers need not include it.
struct ssl_st;
struct ssl_ctx_st;

namespace platform {

struct connBio;  // the state of a connection's socket BIO (conn.cpp)

// The owners of OpenSSL objects, defined in conn.cpp.
struct sslFree {
  void operator()(ssl_st* s) const;
};
struct sslCtxFree {
  void operator()(ssl_ctx_st* c) const;
};

// Deadline is an absolute time after which a blocked call gives up with
// ErrDeadlineExceeded; std::nullopt means no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// TLSStream is a byte stream inside an established TLS session that can
// export keying material (RFC 5705, RFC 8446 section 7.5). The tunnel
// handshake works on it, so its tests can run on an in-memory stream.
class TLSStream : public Reader, public Writer {
 public:
  // ExportKeyingMaterial returns length bytes for label and context. The
  // context is always passed as present, also when it is empty (for TLS 1.2
  // its length bytes 00 00 then end the PRF seed). Fails on a TLS 1.2 session
  // that did not negotiate the extended master secret (RFC 7627).
  virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                            std::span<const uint8_t> context,
                                                            size_t length) = 0;
};

// TLSClientConfig says how a client authenticates the server.
struct TLSClientConfig {
  // ServerName is sent as SNI (unless it is an IP address) and the
  // certificate must be valid for it (DNS name or IP address).
  std::string ServerName;
  // InsecureSkipVerify turns certificate verification off and sends no SNI;
  // the caller authenticates the server by other means (a pinned key).
  bool InsecureSkipVerify = false;
  // RootsFile, when not empty, is a PEM file of trusted certificates used
  // instead of the system's (OpenSSL's default paths, which honour
  // SSL_CERT_FILE and SSL_CERT_DIR).
  std::string RootsFile;
};

enum class TLSVersion { TLS12, TLS13 };

// TLSServerConfig describes a TLS server endpoint (used by the test server).
struct TLSServerConfig {
  std::string CertificatePEM;  // leaf certificate
  std::string PrivateKeyPEM;   // its key
  TLSVersion MaxVersion = TLSVersion::TLS13;
  // DisableExtendedMasterSecret refuses RFC 7627 in TLS 1.2, as old servers
  // do; the keying-material exporter is then unavailable.
  bool DisableExtendedMasterSecret = false;
};

// TLSServerContext is a prepared server configuration, shared by every
// accepted connection. Safe to use from many threads.
class TLSServerContext {
 public:
  // Create loads the certificate and key; fails with the OpenSSL error text.
  static Result<std::shared_ptr<TLSServerContext>> Create(const TLSServerConfig& config);
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

 private:
  explicit TLSServerContext(std::unique_ptr<ssl_ctx_st, sslCtxFree> c) : ctx(std::move(c)) {}
  friend class Conn;
  std::unique_ptr<ssl_ctx_st, sslCtxFree> ctx;
};

// The data a connection's socket lets wait unsent (TCP_NOTSENT_LOWAT)
// follows what the connection delivers: UnsentLimitFor(rate) is about half a
// millisecond of rate bytes per second, at least MinUnsent and at most
// MaxUnsent. On a link of a few tens of Mbit/s that is MinUnsent, so a
// backlog waits with the writer, which can order and thin it, instead of
// blind in the socket; on a fast link the writer is not woken for every
// few KB. Below EorUnsent every send ends its segment (MSG_EOR), since the
// kernel would otherwise append the next send to a segment that waits
// unsent, up to 64 KB past the limit.
inline constexpr size_t MinUnsent = 4 * 1024;
inline constexpr size_t MaxUnsent = 512 * 1024;
inline constexpr size_t EorUnsent = 64 * 1024;
size_t UnsentLimitFor(uint64_t bytesPerSecond);

// Conn is one TCP connection; after ClientHandshake or ServerHandshake it
// carries TLS. Read, Write and the deadline setters may be called from
// different threads at the same time (one reader, any writers), Close from
// any thread at any time.
struct DialOptions;

class Conn final : public TLSStream {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ClientHandshake runs the TLS client handshake (TLS 1.2 to 1.3,
  // renegotiation off, extended master secret offered, no client
  // certificate) under the current deadlines. On failure the connection is
  // unusable and the caller closes it.
  Error ClientHandshake(const TLSClientConfig& config);
  // ServerHandshake runs the TLS server handshake under the current
  // deadlines.
  Error ServerHandshake(const TLSServerContext& context);

  // Read returns at least one byte of application data, ErrEOF when the peer
  // ended the stream (close_notify or a TCP end at a record boundary),
  // ErrClosed after Close, ErrDeadlineExceeded (wrapped, tell it with Is)
  // when the read deadline passes, or the socket or TLS error.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Write writes all of data as TLS records or fails (ErrClosed,
  // ErrDeadlineExceeded wrapped, or the socket or TLS error). A failed write
  // may have sent part of a record, so it breaks the stream: every later
  // write returns the same error.
  Error Write(std::span<const uint8_t> data) override;
  // UnsentLimit is the socket's unsent limit now (see UnsentLimitFor),
  // brought up to date from the kernel's delivery rate by Write every 20 ms
  // or so. A writer that waits for the socket can size its writes by it.
  // Any thread.
  size_t UnsentLimit() const { return unsentLimit.load(std::memory_order_relaxed); }

  // SetReadDeadline sets the limit for reads; SetDeadline for reads and
  // writes. A change reaches a call that is already waiting when it next
  // wakes. Fails with ErrClosed after Close.
  Error SetReadDeadline(Deadline d);
  Error SetDeadline(Deadline d);

  // Close marks the connection closed, wakes every blocked call and frees
  // the socket once no thread is inside a call. No close_notify is sent.
  // Idempotent, from any thread.
  void Close();

  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) override;

  // Acknowledged tells how far the peer has acknowledged what was sent:
  // bytes acknowledged so far, and segments sent but not acknowledged yet.
  // Looked at now and then, a count that stands still while segments are
  // outstanding shows a dead path within seconds, long before TCP gives up.
  // Any thread.
  struct AckProgress {
    uint64_t bytesAcked = 0;
    uint32_t unacked = 0;
  };
  Result<AckProgress> Acknowledged();

  // LocalAddr and RemoteAddr are "ip:port" ("[ip]:port" for IPv6).
  const std::string& LocalAddr() const { return local; }
  const std::string& RemoteAddr() const { return remote; }
  // Version is the negotiated TLS version number (0x0303, 0x0304), or 0.
  int Version();
  // ServerName is the SNI the client sent (server side), or empty.
  std::string ServerName();

 private:
  friend Result<std::unique_ptr<Conn>> DialTCP(std::string_view, const DialOptions&);
  friend class Listener;
  Conn(UniqueFd fd, UniqueFd wake, std::string local, std::string remote);

  Error handshake(std::unique_ptr<ssl_st, sslFree> prepared, bool client);
  // tuneUnsent brings the unsent limit up to date when it is due; writeMu
  // held.
  void tuneUnsent();
  Error waitFor(short events, bool forWrite);
  Error opError(std::string_view op, Error cause) const;

  const std::string local;
  const std::string remote;

  std::unique_ptr<connBio> bio;  // read and written only inside SSL calls (sslMu)

  std::mutex readMu;   // one Read (or handshake) at a time; held while waiting
  // writeMu: one Write at a time. OpenSSL requires a write that stopped
  // half way to be retried with the same bytes before any other write, so a
  // whole Write runs under it, waits included.
  std::mutex writeMu;
  Error writeErr;  // sticky failure of the write side; guarded by writeMu
  std::chrono::steady_clock::time_point nextTune;  // guarded by writeMu
  std::atomic<size_t> unsentLimit{MinUnsent};
  // A failure met by a Read after it already had bytes to return, returned
  // by the next Read; guarded by readMu.
  Error readErr;
  std::mutex sslMu;  // guards every call on ssl; never held while waiting
  // Set by the handshake, freed together with the socket.
  std::unique_ptr<ssl_st, sslFree> ssl;

  std::mutex stateMu;  // guards the fields below; a leaf lock
  bool established = false;
  Deadline readDeadline;
  Deadline writeDeadline;

  // DialOptions::cancel, kept so that its descriptor outlives the socket's
  // waits.
  std::optional<Context> cancel;

  // The socket: every call is inside Enter and Leave, waits in Wait, and
  // frees ssl with it. Declared last, so that it goes first.
  Closeable sock;
};

// DialTCP connects to address ("host:port" or "[v6 address]:port"), trying
// each resolved address in turn, within timeout in all, name resolution
// included. TCP_NODELAY is set. Errors read like "dial tcp 127.0.0.1:1:
// connect: connection refused"; a timeout wraps ErrDeadlineExceeded.
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, std::chrono::milliseconds timeout);

// DialOptions are what a connection that must be given up at once, or that
// must notice a dead path, adds to DialTCP's timeout.
struct DialOptions {
  std::chrono::milliseconds timeout{10000};
  // cancel, once cancelled, ends the dial and every later wait of the
  // connection (its reads, writes and handshake) with ErrCanceled.
  std::optional<Context> cancel;
  // userTimeout, when not zero, is TCP_USER_TIMEOUT: data of ours left
  // unacknowledged that long breaks the connection.
  std::chrono::milliseconds userTimeout{0};
};
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, const DialOptions& options);

// Listener accepts TCP connections (test server side). Accept may block on
// one thread while Close runs on another.
class Listener {
 public:
  // Listen binds address ("127.0.0.1:0", "[::1]:0") and listens with the
  // given accept backlog.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, int backlog = 128);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accept waits for the next connection; ErrClosed after Close.
  Result<std::unique_ptr<Conn>> Accept();
  // Close wakes a blocked Accept; idempotent, any thread.
  void Close();
  // Addr is the bound "ip:port"; Port its port.
  const std::string& Addr() const { return addr; }
  uint16_t Port() const { return port; }

 private:
  Listener(UniqueFd fd, UniqueFd wake, std::string addr, uint16_t port);
  std::string addr;
  uint16_t port;
  Closeable sock;
};

}  // namespace platform
