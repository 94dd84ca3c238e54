// The TLS half of platform/conn.h: the connection's socket BIO, the server
// context, handshakes, reads and writes. tcp.cpp dials and listens.

#include "platform/conn.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

#include "platform/openssl_errors.h"
#include "platform/owned.h"

namespace platform {

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, sslCtxFree>;
using SslPtr = std::unique_ptr<SSL, sslFree>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

}  // namespace

// connBio is the state of the connection's socket BIO. OpenSSL's own
// socket BIO writes with write(2), which raises SIGPIPE on a dead peer in a
// process that has not ignored it; this one sends with MSG_NOSIGNAL and
// remembers errno and the end of the stream for the error texts.
struct connBio {
  int fd = -1;
  bool eof = false;
  int lastErrno = 0;
  bool eor = true;  // sends end their segment (MSG_EOR)
};

namespace {

// setReadAhead lets OpenSSL read what the socket has, up to 64 KB, instead
// of a record header and then its body: at tunnel speed that is one receive
// for several records instead of two for each.
void setReadAhead(SSL* s) {
  SSL_set_read_ahead(s, 1);
  SSL_set_default_read_buffer_len(s, 64 * 1024);
}

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<connBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  while (true) {
    // MSG_EOR: what a later send brings is not appended to this one's
    // segment while it waits unsent, so TCP_NOTSENT_LOWAT (see Conn::Conn)
    // bounds the unsent data to about one send more. Left out while the
    // limit is high anyway: then segments of up to 64 KB save the kernel
    // work per byte on both ends.
    ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL | (st->eor ? MSG_EOR : 0));
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      st->lastErrno = errno;
    }
    return 0;
  }
}

int bioRead(BIO* b, char* data, size_t len, size_t* readBytes) {
  auto* st = static_cast<connBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  while (true) {
    ssize_t n = ::recv(st->fd, data, len, 0);
    if (n > 0) {
      *readBytes = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      // BIO_eof tells OpenSSL's record layer that the stream ended (as
      // opposed to a socket error).
      st->eof = true;
      *readBytes = 0;
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      st->lastErrno = errno;
    }
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<connBio*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }  // the state belongs to the Conn

const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rozozid socket");
    if (m == nullptr) {
      std::abort();
    }
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// sslOutcome is what one failed SSL call left behind, captured under sslMu
// right after the call.
struct sslOutcome {
  int code = SSL_ERROR_NONE;
  int sysErrno = 0;
  bool unexpectedEOF = false;
  std::string reasons;
  long verifyResult = X509_V_OK;
};

sslOutcome captureFailure(SSL* ssl, int rc, connBio& bio) {
  sslOutcome o;
  o.code = SSL_get_error(ssl, rc);
  o.sysErrno = bio.lastErrno;
  unsigned long first = ERR_peek_error();
  o.unexpectedEOF = first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                    ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  // Empty when the failure left nothing in the queue (a closed socket).
  o.reasons = first != 0 ? OpenSSLErrors() : "";
  o.verifyResult = SSL_get_verify_result(ssl);
  return o;
}

}  // namespace

void sslFree::operator()(ssl_st* s) const { SSL_free(s); }
void sslCtxFree::operator()(ssl_ctx_st* c) const { SSL_CTX_free(c); }

Result<std::shared_ptr<TLSServerContext>> TLSServerContext::Create(const TLSServerConfig& config) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return Errorf("tls: new server context: {}", OpenSSLErrors());
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(
      ctx.get(), config.MaxVersion == TLSVersion::TLS12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  uint64_t options = SSL_OP_NO_RENEGOTIATION;
  if (config.DisableExtendedMasterSecret) {
    options |= SSL_OP_NO_EXTENDED_MASTER_SECRET;
  }
  SSL_CTX_set_options(ctx.get(), options);
  // No session tickets: a client that never reads them would otherwise have
  // unread bytes at its close, which turns its FIN into a reset.
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  BioPtr certBio(BIO_new_mem_buf(config.CertificatePEM.data(),
                                 static_cast<int>(config.CertificatePEM.size())));
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Errorf("tls: read certificate: {}", OpenSSLErrors());
  }
  BioPtr keyBio(
      BIO_new_mem_buf(config.PrivateKeyPEM.data(), static_cast<int>(config.PrivateKeyPEM.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Errorf("tls: read private key: {}", OpenSSLErrors());
  }
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("tls: use certificate: {}", OpenSSLErrors());
  }
  return std::shared_ptr<TLSServerContext>(new TLSServerContext(std::move(ctx)));
}

Conn::Conn(UniqueFd f, UniqueFd w, std::string l, std::string r)
    : local(std::move(l)),
      remote(std::move(r)),
      bio(std::make_unique<connBio>()),
      sock(std::move(f), std::move(w), [this] {
        std::lock_guard<std::mutex> lock(sslMu);
        ssl.reset();
      }) {
  bio->fd = sock.Fd();
  // Little unsent data waits in the socket: a writer waits (poll reports
  // the socket writable) until less than this is left unsent, so a backlog
  // stays with the writer, which can order and thin it, instead of queueing
  // blind behind megabytes of send buffer. Write raises the limit on a fast
  // link (tuneUnsent).
  int lowat = static_cast<int>(MinUnsent);
  ::setsockopt(sock.Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

size_t UnsentLimitFor(uint64_t bytesPerSecond) {
  return static_cast<size_t>(std::clamp<uint64_t>(bytesPerSecond / 2000, MinUnsent, MaxUnsent));
}

void Conn::tuneUnsent() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextTune) {
    return;
  }
  nextTune = now + std::chrono::milliseconds(20);
  // The kernel's estimate of the rate at which the peer acknowledges data
  // (what BBR works from); an older kernel's shorter answer leaves the
  // limit as it is.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(sock.Fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
    return;
  }
  const size_t limit = UnsentLimitFor(info.tcpi_delivery_rate);
  if (limit == unsentLimit.load(std::memory_order_relaxed)) {
    return;
  }
  int lowat = static_cast<int>(limit);
  if (::setsockopt(sock.Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) {
    return;
  }
  unsentLimit.store(limit, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(sslMu);
  bio->eor = limit < EorUnsent;
}

// No thread can be inside a call any more: the owner is destroying us.
Conn::~Conn() { Close(); }

void Conn::Close() {
  // Lets the peer see the end at once even while a call of ours is still on
  // its way out.
  sock.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

Result<Conn::AckProgress> Conn::Acknowledged() {
  if (Error err = sock.Enter(); err.Failed()) {
    return err;
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  int rc = ::getsockopt(sock.Fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
  int err = errno;
  sock.Leave();
  if (rc != 0) {
    return Errorf("tcp info: {}", ErrnoText(err));
  }
  return AckProgress{info.tcpi_bytes_acked, info.tcpi_unacked};
}

Error Conn::SetReadDeadline(Deadline d) {
  if (sock.Closed()) {
    return ErrClosed;
  }
  std::lock_guard<std::mutex> lock(stateMu);
  readDeadline = d;
  return Error();
}

Error Conn::SetDeadline(Deadline d) {
  if (sock.Closed()) {
    return ErrClosed;
  }
  std::lock_guard<std::mutex> lock(stateMu);
  readDeadline = d;
  writeDeadline = d;
  return Error();
}

Error Conn::opError(std::string_view op, Error cause) const {
  return Wrapf(cause, "{} tcp {}->{}: {}", op, local, remote, cause);
}

// waitFor waits until the socket is ready for events, the connection is
// closed (ErrClosed) or the deadline of the side passes.
Error Conn::waitFor(short events, bool forWrite) {
  while (true) {
    if (sock.Closed()) {
      return ErrClosed;
    }
    Deadline dl;
    {
      std::lock_guard<std::mutex> lock(stateMu);
      dl = forWrite ? writeDeadline : readDeadline;
    }
    int timeout = -1;
    if (dl) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return ErrDeadlineExceeded;
      }
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    auto ready = sock.Wait(events, timeout);
    if (!ready.Ok()) {
      return ready.GetError();
    }
    if (*ready) {
      return Error();
    }
    // Timed out: look at the deadline again, it may have been moved.
  }
}

namespace {

// failureError turns a captured failure into an Error. The end of the
// stream, whether announced with close_notify or a plain TCP end between
// records, is ErrEOF, as readers of a byte stream expect.
Error failureError(const sslOutcome& o, const std::function<Error(Error)>& wrapSocket,
                   bool handshake) {
  switch (o.code) {
    case SSL_ERROR_ZERO_RETURN:
      return ErrEOF;
    case SSL_ERROR_SYSCALL:
      if (o.sysErrno == 0) {
        return ErrEOF;
      }
      return wrapSocket(NewError(ErrnoText(o.sysErrno)));
    case SSL_ERROR_SSL:
      if (o.unexpectedEOF) {
        return ErrEOF;
      }
      if (handshake && o.verifyResult != X509_V_OK) {
        return Errorf("tls: {} ({})", o.reasons, X509_verify_cert_error_string(o.verifyResult));
      }
      if (o.sysErrno != 0) {
        return wrapSocket(NewError(ErrnoText(o.sysErrno)));
      }
      return Errorf("tls: {}", o.reasons.empty() ? "internal error" : o.reasons);
    default:
      return Errorf("tls: unexpected state {}", o.code);
  }
}

}  // namespace

Error Conn::handshake(std::unique_ptr<ssl_st, sslFree> prepared, bool client) {
  std::scoped_lock io(readMu, writeMu);
  if (sock.Enter().Failed()) {
    return opError("tls handshake", ErrClosed);
  }
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr) {
      sock.Leave();
      return NewError("tls: handshake already done");
    }
    ssl = std::move(prepared);  // the Conn owns it from here on
  }
  Error result;
  while (true) {
    sslOutcome o;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(sslMu);
      ERR_clear_error();
      bio->lastErrno = 0;
      int rc = client ? SSL_connect(ssl.get()) : SSL_accept(ssl.get());
      if (rc == 1) {
        done = true;
      } else {
        o = captureFailure(ssl.get(), rc, *bio);
      }
    }
    if (done) {
      std::lock_guard<std::mutex> lock(stateMu);
      established = true;
      break;
    }
    Error err;
    if (o.code == SSL_ERROR_WANT_READ) {
      err = waitFor(POLLIN, false);
    } else if (o.code == SSL_ERROR_WANT_WRITE) {
      err = waitFor(POLLOUT, true);
    } else {
      Error e = failureError(
          o, [&](Error c) { return opError("read", std::move(c)); }, true);
      result = Is(e, ErrEOF) ? Wrap(e, "tls handshake") : e;
      break;
    }
    if (err.Failed()) {
      result = opError(o.code == SSL_ERROR_WANT_WRITE ? "write" : "read", err);
      break;
    }
  }
  sock.Leave();
  return result;
}

Error Conn::ClientHandshake(const TLSClientConfig& config) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return Errorf("tls: new client context: {}", OpenSSLErrors());
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The exporter is only sound without renegotiation; OpenSSL offers the
  // extended master secret (RFC 7627) by default, and we never switch it off.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    if (config.ServerName.empty()) {
      return NewError("tls: a server name is required to verify the server");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int ok = config.RootsFile.empty()
                 ? SSL_CTX_set_default_verify_paths(ctx.get())
                 : SSL_CTX_load_verify_locations(ctx.get(), config.RootsFile.c_str(), nullptr);
    if (ok != 1) {
      return Errorf("tls: load trusted certificates: {}", OpenSSLErrors());
    }
  }
  SslPtr s(SSL_new(ctx.get()));  // holds its own reference to ctx
  if (!s) {
    return Errorf("tls: new connection: {}", OpenSSLErrors());
  }
  SSL_set_mode(s.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  setReadAhead(s.get());
  if (!config.InsecureSkipVerify) {
    in6_addr scratch;
    bool isIP = inet_pton(AF_INET, config.ServerName.c_str(), &scratch) == 1 ||
                inet_pton(AF_INET6, config.ServerName.c_str(), &scratch) == 1;
    if (isIP) {
      // RFC 6066 forbids IP addresses in SNI; the certificate must list the
      // address itself.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.get()), config.ServerName.c_str()) != 1) {
        return Errorf("tls: set expected address: {}", OpenSSLErrors());
      }
    } else if (SSL_set_tlsext_host_name(s.get(), config.ServerName.c_str()) != 1 ||
               SSL_set1_host(s.get(), config.ServerName.c_str()) != 1) {
      return Errorf("tls: set server name: {}", OpenSSLErrors());
    }
  }
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) {
    return Errorf("tls: new socket BIO: {}", OpenSSLErrors());
  }
  BIO_set_data(b, bio.get());
  SSL_set_bio(s.get(), b, b);  // the SSL object owns the BIO from here on
  SSL_set_connect_state(s.get());
  return handshake(std::move(s), true);
}

Error Conn::ServerHandshake(const TLSServerContext& context) {
  ERR_clear_error();
  SslPtr s(SSL_new(context.ctx.get()));
  if (!s) {
    return Errorf("tls: new connection: {}", OpenSSLErrors());
  }
  SSL_set_mode(s.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  setReadAhead(s.get());
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) {
    return Errorf("tls: new socket BIO: {}", OpenSSLErrors());
  }
  BIO_set_data(b, bio.get());
  SSL_set_bio(s.get(), b, b);  // the SSL object owns the BIO from here on
  SSL_set_accept_state(s.get());
  return handshake(std::move(s), false);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    return size_t{0};
  }
  std::lock_guard<std::mutex> io(readMu);
  if (Error e = sock.Enter(); e.Failed()) {
    return opError("read", e);
  }
  auto readError = [&](const sslOutcome& o) {
    return failureError(
        o, [&](Error c) { return opError("read", std::move(c)); }, false);
  };
  Result<size_t> result = size_t{0};
  if (readErr.Failed()) {
    result = readErr;
  }
  while (!readErr.Failed()) {
    sslOutcome o;
    size_t n = 0;
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(sslMu);
      if (ssl == nullptr || !established) {
        result = NewError("tls: read before the handshake");
        break;
      }
      // SSL_get_error consults this thread's error queue: a stale entry
      // would misreport the call.
      ERR_clear_error();
      bio->lastErrno = 0;
      int rc = SSL_read_ex(ssl.get(), buf.data(), buf.size(), &n);
      if (rc == 1) {
        ok = true;
        // SSL_read gives one record at a time; the records already read
        // ahead are taken too, so that a caller sees what has arrived in one
        // go. A failure here belongs to the next Read.
        while (n < buf.size() && SSL_has_pending(ssl.get()) == 1) {
          ERR_clear_error();
          bio->lastErrno = 0;
          size_t more = 0;
          rc = SSL_read_ex(ssl.get(), buf.data() + n, buf.size() - n, &more);
          if (rc == 1) {
            n += more;
            continue;
          }
          sslOutcome later = captureFailure(ssl.get(), rc, *bio);
          if (later.code != SSL_ERROR_WANT_READ && later.code != SSL_ERROR_WANT_WRITE) {
            readErr = readError(later);
          }
          break;
        }
      } else {
        o = captureFailure(ssl.get(), rc, *bio);
      }
    }
    if (ok) {
      result = n;
      break;
    }
    Error err;
    if (o.code == SSL_ERROR_WANT_READ) {
      err = waitFor(POLLIN, false);
    } else if (o.code == SSL_ERROR_WANT_WRITE) {
      err = waitFor(POLLOUT, false);
    } else {
      result = readError(o);
      break;
    }
    if (err.Failed()) {
      result = opError("read", err);
      break;
    }
  }
  if (!result.Ok() && !Is(result.GetError(), ErrClosed) && sock.Closed()) {
    result = opError("read", ErrClosed);
  }
  sock.Leave();
  return result;
}

Error Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> io(writeMu);
  if (Error e = sock.Enter(); e.Failed()) {
    return opError("write", e);
  }
  if (writeErr.Failed()) {
    sock.Leave();
    return writeErr;
  }
  tuneUnsent();
  Error result;
  while (!data.empty()) {
    sslOutcome o;
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(sslMu);
      if (ssl == nullptr || !established) {
        result = NewError("tls: write before the handshake");
        break;
      }
      ERR_clear_error();
      bio->lastErrno = 0;
      size_t n = 0;
      // Without partial-write mode SSL_write_ex succeeds only once every
      // byte is out; after WANT_WRITE it is retried with the same bytes.
      int rc = SSL_write_ex(ssl.get(), data.data(), data.size(), &n);
      if (rc == 1) {
        ok = true;
      } else {
        o = captureFailure(ssl.get(), rc, *bio);
      }
    }
    if (ok) {
      break;
    }
    Error err;
    if (o.code == SSL_ERROR_WANT_WRITE) {
      err = waitFor(POLLOUT, true);
    } else if (o.code == SSL_ERROR_WANT_READ) {
      err = waitFor(POLLIN, true);
    } else {
      Error e = failureError(
          o, [&](Error c) { return opError("write", std::move(c)); }, false);
      // A write that meets the end of the stream is a broken pipe to the
      // writer, never a clean end.
      result = Is(e, ErrEOF) ? opError("write", NewError(ErrnoText(EPIPE))) : e;
      break;
    }
    if (err.Failed()) {
      result = opError("write", err);
      break;
    }
  }
  // A call that Close cut short fails with ErrClosed, whatever the socket
  // said (Close shuts the socket down, which may surface as EPIPE first).
  if (result.Failed() && !Is(result, ErrClosed) && sock.Closed()) {
    result = opError("write", ErrClosed);
  }
  // ErrClosed is not recorded: every call after Close reports it anyway.
  if (result.Failed() && !Is(result, ErrClosed)) {
    writeErr = result;
  }
  sock.Leave();
  return result;
}

Result<std::vector<uint8_t>> Conn::ExportKeyingMaterial(std::string_view label,
                                                        std::span<const uint8_t> context,
                                                        size_t length) {
  if (Error e = sock.Enter(); e.Failed()) {
    return e;
  }
  Result<std::vector<uint8_t>> result = NewError("tls: exporter unavailable");
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr && established) {
      // OpenSSL would export on a TLS 1.2 session without the extended
      // master secret too; such keys are not bound to the session
      // (RFC 7627 section 5.4), so refuse.
      if (SSL_version(ssl.get()) < TLS1_3_VERSION && SSL_get_extms_support(ssl.get()) != 1) {
        result = NewError("tls: exporter needs the extended master secret in TLS 1.2");
      } else {
        static const uint8_t empty = 0;
        std::vector<uint8_t> out(length);
        ERR_clear_error();
        std::string l(label);
        if (SSL_export_keying_material(ssl.get(), out.data(), out.size(), l.c_str(), l.size(),
                                       context.empty() ? &empty : context.data(), context.size(),
                                       1) == 1) {
          result = std::move(out);
        } else {
          result = Errorf("tls: exporter: {}", OpenSSLErrors());
        }
      }
    }
  }
  sock.Leave();
  return result;
}

int Conn::Version() {
  if (sock.Enter().Failed()) {
    return 0;
  }
  int v = 0;
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr && established) {
      v = SSL_version(ssl.get());
    }
  }
  sock.Leave();
  return v;
}

std::string Conn::ServerName() {
  if (sock.Enter().Failed()) {
    return "";
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr) {
      const char* n = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      if (n != nullptr) {
        name = n;
      }
    }
  }
  sock.Leave();
  return name;
}

}  // namespace platform
