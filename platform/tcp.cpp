// The TCP half of platform/conn.h: addresses, name lookup, dialing and
// listening. conn.cpp carries TLS over what they make.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/conn.h"
#include "platform/oom.h"

namespace platform {

namespace {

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

// localAddrOf and remoteAddrOf return "?" when the kernel cannot report the address, so a log line
// can still be built.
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

// The port stays text because getaddrinfo takes the service as a string; splitHostPort has already
// checked it is numeric.
struct HostPort {
  std::string host;
  std::string port;
};

// splitHostPort splits "host:port" or "[host]:port".
Result<HostPort> splitHostPort(std::string_view address) {
  // Every error names the whole address as given.
  auto fail = [&](std::string_view why) { return Errorf("address {}: {}", address, why); };
  HostPort hp;
  // The bracket form lets an IPv6 literal carry colons: "[::1]:443" gives host "::1" and port
  // "443". ']' must be followed directly by ':'.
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
    // Without brackets the last colon splits, and any earlier colon is rejected, so a bare
    // "::1:443" fails. ":443" gives an empty host.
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
  // The port must be non-empty, made only of digits (from_chars takes no sign), fully consumed and
  // at most 65535. Port 0 passes; Listen reads the real port back after bind.
  unsigned port = 0;
  const char* end = hp.port.data() + hp.port.size();
  auto [ptr, ec] = std::from_chars(hp.port.data(), end, port);
  if (hp.port.empty() || ec != std::errc() || ptr != end || port > 65535) {
    return fail("invalid port");
  }
  return hp;
}

// lookup is the outcome of one getaddrinfo call. A lookup thread that is
// abandoned after a timeout keeps its own reference and frees it at the end.
struct lookup {
  // rc and addrs hold meaning only once done is true; cv is notified right after done is set.
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
};

// Only IPv4 and IPv6 entries are kept, in getaddrinfo's order. Each is copied into a
// sockaddr_storage so it outlives freeaddrinfo.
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
  // With AI_NUMERICHOST this first call only parses literals and returns at once. An empty host
  // becomes 127.0.0.1.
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

  // The thread holds its own shared_ptr to st, and its own copies of host and port. If this
  // function returns at the deadline first, the late writes still land in live memory.
  auto st = std::make_shared<lookup>();
  auto looker = StartThread([st, host, port = hp.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    if (rc == 0) {
      // Out of memory here ends the lookup as getaddrinfo's own shortage
      // would, not the process.
      try {
        copyAddrs(res, addrs);
      } catch (const std::bad_alloc&) {
        NoteOutOfMemory();
        rc = EAI_MEMORY;
        addrs.clear();
      }
      ::freeaddrinfo(res);
    }
    // Everything is published under the lock, so a waiter that sees done also sees rc and addrs.
    std::lock_guard<std::mutex> lock(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  });
  if (!looker.Ok()) {
    return Wrapf(looker.GetError(), "lookup {}: {}", host, looker.GetError());
  }
  // Detached, because a lookup that outlives the deadline is never joined.
  looker->detach();

  std::unique_lock<std::mutex> lock(st->mu);
  // The predicate guards against spurious wakeups; false means the deadline came first.
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    return Wrapf(ErrDeadlineExceeded, "lookup {}: {}", host, ErrDeadlineExceeded);
  }
  if (st->rc != 0) {
    return Errorf("lookup {}: {}", host, ::gai_strerror(st->rc));
  }
  if (st->addrs.empty()) {
    return Errorf("lookup {}: no suitable address", host);
  }
  // The lock is still held, and the thread writes nothing more once done is set.
  return std::move(st->addrs);
}

// connectOne makes one non-blocking connection attempt.
Result<UniqueFd> connectOne(const sockaddr_storage& ss,
                            std::chrono::steady_clock::time_point deadline, int cancelFd) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  std::string where = formatSockaddr(sa);
  // The socket is non-blocking, so connect returns at once and the wait can be bounded by the
  // deadline and the cancel descriptor.
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return Errorf("dial tcp {}: socket: {}", where, ErrnoText(errno));
  }
  // The length passed must match the family, not sizeof(sockaddr_storage).
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd.Get(), sa, len) != 0) {
    // EINPROGRESS and EINTR both leave the connect pending, so both go on to wait for it.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Errorf("dial tcp {}: connect: {}", where, ErrnoText(errno));
    }
    while (true) {
      // The remaining time is recomputed on each pass, so EINTR retries never extend the deadline.
      // Rounding up turns 0.4 ms left into a 1 ms poll instead of 0.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Wrapf(ErrDeadlineExceeded, "dial tcp {}: {}", where, ErrDeadlineExceeded);
      }
      pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {cancelFd, POLLIN, 0}};
      // POLLOUT fires when the connect finishes, whether it succeeded or failed. The cancel
      // descriptor is polled only when one was given.
      int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) {
        return Errorf("dial tcp {}: poll: {}", where, ErrnoText(errno));
      }
      // Cancellation is checked before readiness, so it wins when both arrive in the same poll.
      if (cancelFd >= 0 && (p[1].revents & POLLIN) != 0) {
        return Wrapf(ErrCanceled, "dial tcp {}: {}", where, ErrCanceled);
      }
      if (rc > 0) {
        break;
      }
    }
    // Once the socket is writable, SO_ERROR holds the connect's outcome; non-zero means it failed.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) {
      return Errorf("dial tcp {}: connect: {}", where, ErrnoText(soErr));
    }
  }
  // TCP_NODELAY sends small writes at once instead of holding them back; its result is not
  // checked.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

UniqueFd newWakeFd() {
  // An eventfd is created for each Conn or Listener, non-blocking and close-on-exec.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    std::abort();  // out of descriptors: nothing sensible is left to do
  }
  return wake;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  DialOptions o;
  o.timeout = timeout;
  return DialTCP(address, o);
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, const DialOptions& options) {
  // One deadline, taken up front, covers the lookup and all connection attempts together.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const int cancelFd = options.cancel ? options.cancel->Fd() : -1;
  auto hp = splitHostPort(address);
  if (!hp.Ok()) {
    return Wrap(hp.GetError(), "dial tcp");
  }
  auto addrs = resolve(*hp, deadline);
  if (!addrs.Ok()) {
    return Wrap(addrs.GetError(), "dial tcp");
  }
  // first keeps the earliest failure, so the error returned names the first address tried.
  Error first;
  for (const sockaddr_storage& ss : *addrs) {
    auto fd = connectOne(ss, deadline, cancelFd);
    if (fd.Ok()) {
      // TCP_USER_TIMEOUT takes milliseconds. If it cannot be set, the dial fails and fd closes the
      // new socket.
      if (options.userTimeout.count() > 0) {
        unsigned int ms = static_cast<unsigned int>(options.userTimeout.count());
        if (::setsockopt(fd->Get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
          return Errorf("dial tcp: set user timeout: {}", ErrnoText(errno));
        }
      }
      std::string l = localAddrOf(fd->Get());
      std::string r = formatSockaddr(reinterpret_cast<const sockaddr*>(&ss));
      auto conn = std::unique_ptr<Conn>(
          new Conn(std::move(fd.Value()), newWakeFd(), std::move(l), std::move(r)));
      // The cancel handle is kept on the connection and its descriptor is added to the socket's
      // wake set.
      if (options.cancel) {
        conn->cancel = options.cancel;
        conn->sock.AlsoWakeOn(conn->cancel->Fd());
      }
      return conn;
    }
    if (first.Ok()) {
      first = fd.GetError();
    }
    // A deadline or cancellation would stop every later attempt the same way, so the loop ends
    // here.
    if (Is(fd.GetError(), ErrDeadlineExceeded) || Is(fd.GetError(), ErrCanceled)) {
      break;
    }
  }
  return first;
}

Listener::Listener(UniqueFd f, UniqueFd w, std::string a, uint16_t p)
    : addr(std::move(a)), port(p), sock(std::move(f), std::move(w)) {}

Listener::~Listener() { Close(); }

// Only the first resolved address is bound. A name lookup here gets a fixed 10-second deadline.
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
    return Errorf("listen tcp {}: socket: {}", address, ErrnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.Get(), sa, len) != 0) {
    return Errorf("listen tcp {}: bind: {}", address, ErrnoText(errno));
  }
  if (::listen(fd.Get(), backlog) != 0) {
    return Errorf("listen tcp {}: listen: {}", address, ErrnoText(errno));
  }
  // Reading the bound address back makes a requested port 0 report the port the kernel chose.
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
  // Waits run between Enter and Leave; if Enter fails, nothing waits and its error is returned.
  if (Error err = sock.Enter(); err.Failed()) {
    return err;
  }
  // result starts as ErrClosed, and every exit from the loop assigns it.
  Result<std::unique_ptr<Conn>> result = ErrClosed;
  while (true) {
    // This waits with no timeout; ErrClosed passes through unwrapped so callers can test for it
    // with Is.
    auto ready = sock.Wait(POLLIN, -1);
    if (!ready.Ok()) {
      const Error& err = ready.GetError();
      result = Is(err, ErrClosed) ? err : Wrap(err, "accept");
      break;
    }
    UniqueFd c(::accept4(sock.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c.Valid()) {
      // These codes mean the pending connection vanished or another accepter took it, so the loop
      // waits again instead of failing.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      result = Errorf("accept: {}", ErrnoText(errno));
      break;
    }
    int one = 1;
    ::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string l = localAddrOf(c.Get());
    std::string r = remoteAddrOf(c.Get());
    result = std::unique_ptr<Conn>(new Conn(std::move(c), newWakeFd(), std::move(l), std::move(r)));
    break;
  }
  // Every path out of the loop breaks rather than returns, so Leave always balances the successful
  // Enter.
  sock.Leave();
  return result;
}

// The destructor also calls Close.
void Listener::Close() { sock.Close(); }

}  // namespace platform
