#include "platform/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/owned.h"

namespace platform {

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(e, buf, sizeof buf);
}

// drainOpenSSLErrors empties this thread's OpenSSL error queue into a text
// of reason strings joined by ": ".
std::string drainOpenSSLErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text;
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
    if (out.find(text) != std::string::npos) {
      continue;
    }
    if (!out.empty()) {
      out += ": ";
    }
    out += text;
  }
  return out;
}

std::string formatSockaddr(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "?";
}

std::string localAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "?";
  }
  return formatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string remoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "?";
  }
  return formatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

struct HostPort {
  std::string host;
  std::string port;
};

// splitHostPort splits "host:port" or "[host]:port".
Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Errorf("address {}: {}", address, why); };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return fail("missing port in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
    hp.port = std::string(address.substr(end + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("missing port in address");
    }
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
  }
  unsigned port = 0;
  const char* end = hp.port.data() + hp.port.size();
  auto [ptr, ec] = std::from_chars(hp.port.data(), end, port);
  if (hp.port.empty() || ec != std::errc() || ptr != end || port > 65535) {
    return fail("invalid port");
  }
  return hp;
}

// resolved is the outcome of one getaddrinfo call. A lookup thread that is
// abandoned after a timeout keeps its own reference and frees it at the end.
struct lookup {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
};

void copyAddrs(addrinfo* res, std::vector<sockaddr_storage>& out) {
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
      continue;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
}

// resolve turns host and port into socket addresses. Numeric addresses are
// parsed at once; names go to getaddrinfo on a thread of their own, because
// a blocking lookup cannot be interrupted: when the deadline passes first,
// the thread is abandoned and ends on its own.
Result<std::vector<sockaddr_storage>> resolve(const HostPort& hp,
                                              std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string host = hp.host.empty() ? "127.0.0.1" : hp.host;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), hp.port.c_str(), &hints, &res) == 0) {
    std::vector<sockaddr_storage> out;
    copyAddrs(res, out);
    ::freeaddrinfo(res);
    return out;
  }

  auto st = std::make_shared<lookup>();
  std::thread([st, host, port = hp.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    if (rc == 0) {
      copyAddrs(res, addrs);
      ::freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    return Wrapf(ErrDeadlineExceeded, "lookup {}: {}", host, ErrDeadlineExceeded);
  }
  if (st->rc != 0) {
    return Errorf("lookup {}: {}", host, ::gai_strerror(st->rc));
  }
  if (st->addrs.empty()) {
    return Errorf("lookup {}: no suitable address", host);
  }
  return std::move(st->addrs);
}

// connectOne makes one non-blocking connection attempt.
Result<UniqueFd> connectOne(const sockaddr_storage& ss,
                            std::chrono::steady_clock::time_point deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  std::string where = formatSockaddr(sa);
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return Errorf("dial tcp {}: socket: {}", where, errnoText(errno));
  }
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd.Get(), sa, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Errorf("dial tcp {}: connect: {}", where, errnoText(errno));
    }
    while (true) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Wrapf(ErrDeadlineExceeded, "dial tcp {}: {}", where, ErrDeadlineExceeded);
      }
      pollfd p = {fd.Get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) {
        return Errorf("dial tcp {}: poll: {}", where, errnoText(errno));
      }
      if (rc > 0) {
        break;
      }
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) {
      return Errorf("dial tcp {}: connect: {}", where, errnoText(soErr));
    }
  }
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

UniqueFd newWakeFd() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    std::abort();  // out of descriptors: nothing sensible is left to do
  }
  return wake;
}

void fireWake(const UniqueFd& wake) {
  uint64_t one = 1;
  while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// connBio is the state of the connection's socket BIO. OpenSSL's own
// socket BIO writes with write(2), which raises SIGPIPE on a dead peer in a
// process that has not ignored it; this one sends with MSG_NOSIGNAL and
// remembers errno and the end of the stream for the error texts.
struct connBio {
  int fd = -1;
  bool eof = false;
  int lastErrno = 0;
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
    // bounds the unsent data to about one send more.
    ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL | MSG_EOR);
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
  o.reasons = drainOpenSSLErrors();
  o.verifyResult = SSL_get_verify_result(ssl);
  return o;
}

}  // namespace

TLSServerContext::~TLSServerContext() { SSL_CTX_free(ctx); }

Result<std::shared_ptr<TLSServerContext>> TLSServerContext::Create(const TLSServerConfig& config) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return Errorf("tls: new server context: {}", drainOpenSSLErrors());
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
    return Errorf("tls: read certificate: {}", drainOpenSSLErrors());
  }
  BioPtr keyBio(
      BIO_new_mem_buf(config.PrivateKeyPEM.data(), static_cast<int>(config.PrivateKeyPEM.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Errorf("tls: read private key: {}", drainOpenSSLErrors());
  }
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("tls: use certificate: {}", drainOpenSSLErrors());
  }
  return std::shared_ptr<TLSServerContext>(new TLSServerContext(ctx.release()));  // owns ctx
}

Conn::Conn(UniqueFd f, UniqueFd w, std::string l, std::string r)
    : local(std::move(l)),
      remote(std::move(r)),
      bio(std::make_unique<connBio>()),
      fd(std::move(f)),
      wake(std::move(w)) {
  bio->fd = fd.Get();
  // Little unsent data waits in the socket: a writer waits (poll reports
  // the socket writable) until less than this is left unsent, so a backlog
  // stays with the writer, which can order and thin it, instead of queueing
  // blind behind megabytes of send buffer.
  int lowat = 4 * 1024;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

Conn::~Conn() {
  Close();
  // No thread can be inside a call any more: the owner is destroying us.
  if (ssl != nullptr) {
    SSL_free(ssl);
    ssl = nullptr;
  }
}

Error Conn::enter() {
  std::lock_guard<std::mutex> lock(stateMu);
  if (closed) {
    return ErrClosed;
  }
  users++;
  return Error();
}

void Conn::leave() {
  std::lock_guard<std::mutex> lock(stateMu);
  users--;
  if (closed && users == 0) {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    fd.Reset();
  }
}

bool Conn::isClosed() {
  std::lock_guard<std::mutex> lock(stateMu);
  return closed;
}

void Conn::Close() {
  std::lock_guard<std::mutex> lock(stateMu);
  if (closed) {
    return;
  }
  closed = true;
  fireWake(wake);
  if (fd.Valid()) {
    // Lets the peer see the end at once even while a call of ours is still
    // on its way out.
    ::shutdown(fd.Get(), SHUT_RDWR);
  }
  if (users == 0) {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    fd.Reset();
  }
}

Error Conn::SetReadDeadline(Deadline d) {
  std::lock_guard<std::mutex> lock(stateMu);
  if (closed) {
    return ErrClosed;
  }
  readDeadline = d;
  return Error();
}

Error Conn::SetDeadline(Deadline d) {
  std::lock_guard<std::mutex> lock(stateMu);
  if (closed) {
    return ErrClosed;
  }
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
    Deadline dl;
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (closed) {
        return ErrClosed;
      }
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
    pollfd p[2] = {{fd.Get(), events, 0}, {wake.Get(), POLLIN, 0}};
    int rc = ::poll(p, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("poll: {}", errnoText(errno));
    }
    if ((p[1].revents & POLLIN) != 0) {
      return ErrClosed;
    }
    if (rc > 0) {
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
      return wrapSocket(NewError(errnoText(o.sysErrno)));
    case SSL_ERROR_SSL:
      if (o.unexpectedEOF) {
        return ErrEOF;
      }
      if (handshake && o.verifyResult != X509_V_OK) {
        return Errorf("tls: {} ({})", o.reasons, X509_verify_cert_error_string(o.verifyResult));
      }
      if (o.sysErrno != 0) {
        return wrapSocket(NewError(errnoText(o.sysErrno)));
      }
      return Errorf("tls: {}", o.reasons.empty() ? "internal error" : o.reasons);
    default:
      return Errorf("tls: unexpected state {}", o.code);
  }
}

}  // namespace

Error Conn::handshake(ssl_st* prepared, bool client) {
  SslPtr owned(prepared);
  std::scoped_lock io(readMu, writeMu);
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (closed) {
      return opError("tls handshake", ErrClosed);
    }
    if (ssl != nullptr) {
      return NewError("tls: handshake already done");
    }
    ssl = owned.release();  // the Conn owns it from here on
    users++;
  }
  Error result;
  while (true) {
    sslOutcome o;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(sslMu);
      ERR_clear_error();
      bio->lastErrno = 0;
      int rc = client ? SSL_connect(ssl) : SSL_accept(ssl);
      if (rc == 1) {
        done = true;
      } else {
        o = captureFailure(ssl, rc, *bio);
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
  leave();
  return result;
}

Error Conn::ClientHandshake(const TLSClientConfig& config) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return Errorf("tls: new client context: {}", drainOpenSSLErrors());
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
      return Errorf("tls: load trusted certificates: {}", drainOpenSSLErrors());
    }
  }
  SslPtr s(SSL_new(ctx.get()));  // holds its own reference to ctx
  if (!s) {
    return Errorf("tls: new connection: {}", drainOpenSSLErrors());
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
        return Errorf("tls: set expected address: {}", drainOpenSSLErrors());
      }
    } else if (SSL_set_tlsext_host_name(s.get(), config.ServerName.c_str()) != 1 ||
               SSL_set1_host(s.get(), config.ServerName.c_str()) != 1) {
      return Errorf("tls: set server name: {}", drainOpenSSLErrors());
    }
  }
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) {
    return Errorf("tls: new socket BIO: {}", drainOpenSSLErrors());
  }
  BIO_set_data(b, bio.get());
  SSL_set_bio(s.get(), b, b);  // the SSL object owns the BIO from here on
  SSL_set_connect_state(s.get());
  return handshake(s.release(), true);  // handshake owns it from here on
}

Error Conn::ServerHandshake(const TLSServerContext& context) {
  ERR_clear_error();
  SslPtr s(SSL_new(context.ctx));
  if (!s) {
    return Errorf("tls: new connection: {}", drainOpenSSLErrors());
  }
  SSL_set_mode(s.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  setReadAhead(s.get());
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) {
    return Errorf("tls: new socket BIO: {}", drainOpenSSLErrors());
  }
  BIO_set_data(b, bio.get());
  SSL_set_bio(s.get(), b, b);  // the SSL object owns the BIO from here on
  SSL_set_accept_state(s.get());
  return handshake(s.release(), false);  // handshake owns it from here on
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    return size_t{0};
  }
  std::lock_guard<std::mutex> io(readMu);
  if (Error e = enter(); e.Failed()) {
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
      int rc = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
      if (rc == 1) {
        ok = true;
        // SSL_read gives one record at a time; the records already read
        // ahead are taken too, so that a caller sees what has arrived in one
        // go. A failure here belongs to the next Read.
        while (n < buf.size() && SSL_has_pending(ssl) == 1) {
          ERR_clear_error();
          bio->lastErrno = 0;
          size_t more = 0;
          rc = SSL_read_ex(ssl, buf.data() + n, buf.size() - n, &more);
          if (rc == 1) {
            n += more;
            continue;
          }
          sslOutcome later = captureFailure(ssl, rc, *bio);
          if (later.code != SSL_ERROR_WANT_READ && later.code != SSL_ERROR_WANT_WRITE) {
            readErr = readError(later);
          }
          break;
        }
      } else {
        o = captureFailure(ssl, rc, *bio);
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
  if (!result.Ok() && !Is(result.GetError(), ErrClosed) && isClosed()) {
    result = opError("read", ErrClosed);
  }
  leave();
  return result;
}

Error Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> io(writeMu);
  if (Error e = enter(); e.Failed()) {
    return opError("write", e);
  }
  if (writeErr.Failed()) {
    leave();
    return writeErr;
  }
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
      int rc = SSL_write_ex(ssl, data.data(), data.size(), &n);
      if (rc == 1) {
        ok = true;
      } else {
        o = captureFailure(ssl, rc, *bio);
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
      result = Is(e, ErrEOF) ? opError("write", NewError(errnoText(EPIPE))) : e;
      break;
    }
    if (err.Failed()) {
      result = opError("write", err);
      break;
    }
  }
  // A call that Close cut short fails with ErrClosed, whatever the socket
  // said (Close shuts the socket down, which may surface as EPIPE first).
  if (result.Failed() && !Is(result, ErrClosed) && isClosed()) {
    result = opError("write", ErrClosed);
  }
  // ErrClosed is not recorded: every call after Close reports it anyway.
  if (result.Failed() && !Is(result, ErrClosed)) {
    writeErr = result;
  }
  leave();
  return result;
}

Result<std::vector<uint8_t>> Conn::ExportKeyingMaterial(std::string_view label,
                                                        std::span<const uint8_t> context,
                                                        size_t length) {
  if (Error e = enter(); e.Failed()) {
    return e;
  }
  Result<std::vector<uint8_t>> result = NewError("tls: exporter unavailable");
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr && established) {
      // OpenSSL would export on a TLS 1.2 session without the extended
      // master secret too; such keys are not bound to the session
      // (RFC 7627 section 5.4), so refuse.
      if (SSL_version(ssl) < TLS1_3_VERSION && SSL_get_extms_support(ssl) != 1) {
        result = NewError("tls: exporter needs the extended master secret in TLS 1.2");
      } else {
        static const uint8_t empty = 0;
        std::vector<uint8_t> out(length);
        ERR_clear_error();
        std::string l(label);
        if (SSL_export_keying_material(ssl, out.data(), out.size(), l.c_str(), l.size(),
                                       context.empty() ? &empty : context.data(), context.size(),
                                       1) == 1) {
          result = std::move(out);
        } else {
          result = Errorf("tls: exporter: {}", drainOpenSSLErrors());
        }
      }
    }
  }
  leave();
  return result;
}

int Conn::Version() {
  if (enter().Failed()) {
    return 0;
  }
  int v = 0;
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr && established) {
      v = SSL_version(ssl);
    }
  }
  leave();
  return v;
}

std::string Conn::ServerName() {
  if (enter().Failed()) {
    return "";
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(sslMu);
    if (ssl != nullptr) {
      const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (n != nullptr) {
        name = n;
      }
    }
  }
  leave();
  return name;
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = splitHostPort(address);
  if (!hp.Ok()) {
    return Wrap(hp.GetError(), "dial tcp");
  }
  auto addrs = resolve(*hp, deadline);
  if (!addrs.Ok()) {
    return Wrap(addrs.GetError(), "dial tcp");
  }
  Error first;
  for (const sockaddr_storage& ss : *addrs) {
    auto fd = connectOne(ss, deadline);
    if (fd.Ok()) {
      std::string l = localAddrOf(fd->Get());
      std::string r = formatSockaddr(reinterpret_cast<const sockaddr*>(&ss));
      return std::unique_ptr<Conn>(
          new Conn(std::move(fd.Value()), newWakeFd(), std::move(l), std::move(r)));
    }
    if (first.Ok()) {
      first = fd.GetError();
    }
    if (Is(fd.GetError(), ErrDeadlineExceeded)) {
      break;
    }
  }
  return first;
}

Listener::Listener(UniqueFd f, UniqueFd w, std::string a, uint16_t p)
    : addr(std::move(a)), port(p), fd(std::move(f)), wake(std::move(w)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, int backlog) {
  auto hp = splitHostPort(address);
  if (!hp.Ok()) {
    return Wrap(hp.GetError(), "listen tcp");
  }
  auto addrs = resolve(*hp, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!addrs.Ok()) {
    return Wrap(addrs.GetError(), "listen tcp");
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&addrs->front());
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return Errorf("listen tcp {}: socket: {}", address, errnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.Get(), sa, len) != 0) {
    return Errorf("listen tcp {}: bind: {}", address, errnoText(errno));
  }
  if (::listen(fd.Get(), backlog) != 0) {
    return Errorf("listen tcp {}: listen: {}", address, errnoText(errno));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t p = bound.ss_family == AF_INET
                   ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                   : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  std::string a = formatSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return std::unique_ptr<Listener>(new Listener(std::move(fd), newWakeFd(), std::move(a), p));
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      return ErrClosed;
    }
    users++;
  }
  Result<std::unique_ptr<Conn>> result = ErrClosed;
  while (true) {
    pollfd p[2] = {{fd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = Errorf("accept: poll: {}", errnoText(errno));
      break;
    }
    if ((p[1].revents & POLLIN) != 0) {
      result = ErrClosed;
      break;
    }
    UniqueFd c(::accept4(fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c.Valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      result = Errorf("accept: {}", errnoText(errno));
      break;
    }
    int one = 1;
    ::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string l = localAddrOf(c.Get());
    std::string r = remoteAddrOf(c.Get());
    result = std::unique_ptr<Conn>(new Conn(std::move(c), newWakeFd(), std::move(l), std::move(r)));
    break;
  }
  std::lock_guard<std::mutex> lock(mu);
  users--;
  if (closed && users == 0) {
    fd.Reset();
  }
  return result;
}

void Listener::Close() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) {
    return;
  }
  closed = true;
  fireWake(wake);
  if (users == 0) {
    fd.Reset();
  }
}

}  // namespace platform
