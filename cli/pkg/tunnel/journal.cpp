#include "cli/pkg/tunnel/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/pkg/route/dns.h"
#include "cli/pkg/tunnel/tunnel_internal.h"
#include "platform/defer.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace tunnel {

namespace {

using json = nlohmann::json;

// A journal is a few hundred bytes; one far larger was not written here.
constexpr off_t maxJournalSize = 1 << 20;

json routesJSON(const std::vector<route::HostRoute>& routes) {
  json a = json::array();
  for (const route::HostRoute& r : routes) {
    a.push_back({{"ip", r.IP}, {"gw", r.GW}, {"dev", r.Dev}});
  }
  return a;
}

// field returns obj[key] when it has the type want, else fails naming key.
platform::Result<const json*> field(const json& obj, const char* key, json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return platform::Errorf("missing {}", key);
  }
  // Integers come back signed or unsigned depending on their value.
  bool ok = it->type() == want ||
            (want == json::value_t::number_unsigned && it->is_number_integer() &&
             it->get<int64_t>() >= 0);
  if (!ok) {
    return platform::Errorf("{} has the wrong type", key);
  }
  return &*it;
}

platform::Result<std::string> stringField(const json& obj, const char* key) {
  auto f = field(obj, key, json::value_t::string);
  if (!f.Ok()) {
    return f.GetError();
  }
  return (*f)->get<std::string>();
}

platform::Error readRoutes(const json& obj, const char* key, std::vector<route::HostRoute>& out) {
  auto f = field(obj, key, json::value_t::array);
  if (!f.Ok()) {
    return f.GetError();
  }
  for (const json& e : **f) {
    if (!e.is_object()) {
      return platform::Errorf("{}: an entry is not an object", key);
    }
    route::HostRoute r;
    auto ip = stringField(e, "ip");
    auto gw = stringField(e, "gw");
    auto dev = stringField(e, "dev");
    if (!ip.Ok() || !gw.Ok() || !dev.Ok()) {
      return platform::Errorf("{}: an entry lacks ip, gw or dev", key);
    }
    r.IP = *ip;
    r.GW = *gw;
    r.Dev = *dev;
    if (!route::ValidRoute(r)) {
      return platform::Errorf("{}: invalid route {}", key, platform::Quote(r.IP));
    }
    out.push_back(std::move(r));
  }
  return {};
}

platform::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return platform::Errorf("write: {}", platform::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// readJournal returns the journal's text; "" when there is none. A journal
// that another user could have written is refused.
platform::Result<std::string> readJournal(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    if (errno == ENOENT) {
      return std::string();
    }
    return platform::Errorf("open: {}", platform::ErrnoText(errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) {
    return platform::Errorf("stat: {}", platform::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return platform::NewError("not a private file of this user");
  }
  if (st.st_size > maxJournalSize) {
    return platform::NewError("too large");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return platform::Errorf("read: {}", n < 0 ? platform::ErrnoText(errno) : "short file");
    }
    got += static_cast<size_t>(n);
  }
  if (text.empty()) {
    return platform::NewError("empty file");
  }
  return text;
}

// setAside renames a journal that cannot be trusted, so that it is neither
// acted on nor lost.
void setAside(const std::string& path, std::string_view who, const platform::Error& why) {
  std::string aside = fmt::format("{}.damaged-{}", path, ::time(nullptr));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    platform::Logf("[zarnvpn] {}: journal {} is damaged ({}) and cannot be set aside: {}", who,
                   path, why, platform::ErrnoText(errno));
    return;
  }
  platform::Logf("[zarnvpn] {}: journal {} is damaged ({}); set aside as {}", who, path, why,
                 aside);
}

// undo puts back what rec says was changed: the teardown of a tunnel that
// has gone with its process.
void undo(const journalRecord& rec) {
  Tunnel t;
  t.tunName = rec.tunName;
  t.gateway = rec.gateway;
  routeState& rs = t.routes;
  rs.prevGw = rec.prevGw;
  rs.prevDev = rec.prevDev;
  rs.serverRoutes = rec.serverRoutes;
  rs.dnsRoutes = rec.dnsRoutes;
  rs.tunnelRoutes = rec.tunnelRoutes;
  rs.userRoutes = rec.userRoutes;
  rs.hasDefaultRt = rec.defaultRoute;
  rs.ipv6Blocked = rec.ipv6Blocked;
  if (rec.dns) {
    rs.restoreDNS = [tun = rec.tunName] {
      route::ForgetLinkDNS(tun);
      route::RecoverResolvConf();
    };
  }
  teardownRoutes(t);
}

// lockHolder reads the PID a run wrote into its lock file; 0 when unknown.
int64_t lockHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long long pid = 0;
  if (n <= 0 || !platform::ParseInt64(platform::TrimSpace(std::string_view(buf, n)), pid)) {
    return 0;
  }
  return pid;
}

// lockFile opens and locks path, or fails naming the run that holds it.
platform::Result<platform::UniqueFd> lockFile(const std::string& path) {
  // A run that ends removes its lock file; a lock taken on a file removed
  // in between is no lock on the path, so the open is tried again.
  constexpr int attempts = 10;
  for (int i = 0; i < attempts; i++) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
      return platform::Errorf("open {}: {}", path, platform::ErrnoText(errno));
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        return platform::Errorf("lock {}: {}", path, platform::ErrnoText(errno));
      }
      if (int64_t holder = lockHolder(fd.Get()); holder > 0) {
        return platform::Errorf(
            "another rozozid (pid {}) is managing routes and DNS in this network namespace",
            holder);
      }
      return platform::NewError(
          "another rozozid is managing routes and DNS in this network namespace");
    }
    struct stat held, named;
    if (::fstat(fd.Get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return fd;
    }
  }
  return platform::Errorf("lock {}: the file keeps being replaced", path);
}

}  // namespace

std::string encodeJournal(const journalRecord& rec) {
  json j = {
      {"version", journalVersion},
      {"pid", rec.pid},
      {"start_time", rec.startTime},
      {"tun", rec.tunName},
      {"gateway", rec.gateway},
      {"previous_default", {{"gateway", rec.prevGw}, {"dev", rec.prevDev}}},
      {"default_route", rec.defaultRoute},
      {"server_routes", routesJSON(rec.serverRoutes)},
      {"dns_routes", routesJSON(rec.dnsRoutes)},
      {"tunnel_routes", routesJSON(rec.tunnelRoutes)},
      {"user_routes", routesJSON(rec.userRoutes)},
      {"dns", rec.dns},
      {"ipv6_blocked", rec.ipv6Blocked},
  };
  return j.dump(1) + "\n";
}

platform::Result<journalRecord> decodeJournal(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return platform::NewError("not a JSON object");
  }
  auto version = field(j, "version", json::value_t::number_unsigned);
  if (!version.Ok()) {
    return version.GetError();
  }
  if ((*version)->get<int64_t>() != journalVersion) {
    return platform::Errorf("unknown version {}", (*version)->dump());
  }
  journalRecord rec;
  auto pid = field(j, "pid", json::value_t::number_unsigned);
  auto start = field(j, "start_time", json::value_t::number_unsigned);
  auto tun = stringField(j, "tun");
  auto gateway = stringField(j, "gateway");
  auto prev = field(j, "previous_default", json::value_t::object);
  auto defaultRoute = field(j, "default_route", json::value_t::boolean);
  auto dns = field(j, "dns", json::value_t::boolean);
  auto ipv6Blocked = field(j, "ipv6_blocked", json::value_t::boolean);
  for (const platform::Error* e :
       {&pid.GetError(), &start.GetError(), &tun.GetError(), &gateway.GetError(),
        &prev.GetError(), &defaultRoute.GetError(), &dns.GetError(), &ipv6Blocked.GetError()}) {
    if (e->Failed()) {
      return *e;
    }
  }
  rec.pid = (*pid)->get<int64_t>();
  rec.startTime = (*start)->get<uint64_t>();
  rec.tunName = *tun;
  rec.gateway = *gateway;
  auto prevGw = stringField(**prev, "gateway");
  auto prevDev = stringField(**prev, "dev");
  if (!prevGw.Ok() || !prevDev.Ok()) {
    return platform::NewError("previous_default lacks gateway or dev");
  }
  rec.prevGw = *prevGw;
  rec.prevDev = *prevDev;
  rec.defaultRoute = (*defaultRoute)->get<bool>();
  rec.dns = (*dns)->get<bool>();
  rec.ipv6Blocked = (*ipv6Blocked)->get<bool>();
  for (auto [key, list] : {std::pair{"server_routes", &rec.serverRoutes},
                           std::pair{"dns_routes", &rec.dnsRoutes},
                           std::pair{"tunnel_routes", &rec.tunnelRoutes},
                           std::pair{"user_routes", &rec.userRoutes}}) {
    if (auto err = readRoutes(j, key, *list); err.Failed()) {
      return err;
    }
  }
  // What teardown passes to `ip` besides the routes: the tunnel's interface
  // and gateway, and the previous default route.
  if (!rec.tunName.empty() && !route::ValidRoute({"0.0.0.0/0", "", rec.tunName})) {
    return platform::NewError("invalid tun");
  }
  if (!rec.gateway.empty() && !route::ValidRoute({rec.gateway, "", "lo"})) {
    return platform::NewError("invalid gateway");
  }
  if (!rec.prevGw.empty() && !route::ValidRoute({"0.0.0.0/0", rec.prevGw, rec.prevDev})) {
    return platform::NewError("invalid previous default route");
  }
  return rec;
}

platform::Error Journal::Record(const journalRecord& rec) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return platform::Errorf("create {}: {}", tmp, platform::ErrnoText(errno));
  }
  auto removeTmp = platform::Defer([&] { ::unlink(tmp.c_str()); });
  if (auto err = writeAll(fd.Get(), encodeJournal(rec)); err.Failed()) {
    return platform::Wrapf(err, "{} {}", tmp, err);
  }
  // On disk before the name points at it: after a power cut the journal is
  // the old one or the new one, never an empty file.
  if (::fsync(fd.Get()) != 0) {
    return platform::Errorf("sync {}: {}", tmp, platform::ErrnoText(errno));
  }
  if (::close(fd.Release()) != 0) {
    return platform::Errorf("close {}: {}", tmp, platform::ErrnoText(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return platform::Errorf("rename {}: {}", tmp, platform::ErrnoText(errno));
  }
  removeTmp.Dismiss();
  return {};
}

platform::Error Journal::Remove() {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::Errorf("remove {}: {}", path, platform::ErrnoText(errno));
  }
  return {};
}

platform::Result<std::string> netnsJournalName() {
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) != 0) {
    return platform::Errorf("network namespace: {}", platform::ErrnoText(errno));
  }
  return fmt::format("net-{}", static_cast<unsigned long long>(st.st_ino));
}

int64_t undoJournalAt(const std::string& path, std::string_view who, bool ownerGone) {
  auto text = readJournal(path);
  if (text.Ok() && text->empty()) {
    return 0;
  }
  platform::Result<journalRecord> rec =
      text.Ok() ? decodeJournal(*text) : platform::Result<journalRecord>(text.GetError());
  if (!rec.Ok()) {
    setAside(path, who, rec.GetError());
    return 0;
  }
  if (!ownerGone && platform::ProcessAlive(static_cast<pid_t>(rec->pid), rec->startTime)) {
    return rec->pid;
  }
  platform::Logf("[zarnvpn] {}: rozozid (pid {}) ended without restoring routes and DNS; "
                 "undoing its changes",
                 who, rec->pid);
  undo(*rec);
  Journal(path).Remove().Ok();
  return 0;
}

platform::Result<std::unique_ptr<HostGuard>> HostGuard::Start() { return startIn(hostStateDir); }

platform::Result<std::unique_ptr<HostGuard>> HostGuard::startIn(const std::string& dir) {
  auto name = netnsJournalName();
  if (!name.Ok()) {
    return name.GetError();
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform::Errorf("create {}: {}", dir, platform::ErrnoText(errno));
  }
  std::string base = dir + "/" + *name;
  std::string lockPath = base + ".lock";
  auto lock = lockFile(lockPath);
  if (!lock.Ok()) {
    return lock.GetError();
  }
  std::string pidText = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lock->Get(), 0) != 0 ||
      ::pwrite(lock->Get(), pidText.data(), pidText.size(), 0) !=
          static_cast<ssize_t>(pidText.size())) {
    return platform::Errorf("write {}: {}", lockPath, platform::ErrnoText(errno));
  }

  std::string journalPath = base + ".json";
  if (int64_t alive = undoJournalAt(journalPath, "recovery", false); alive != 0) {
    return platform::Errorf(
        "another rozozid (pid {}) is managing routes and DNS in this network namespace", alive);
  }
  route::RecoverResolvConf();

  std::unique_ptr<HostGuard> g(new HostGuard(journalPath, lockPath, std::move(lock).Value()));
  // The guardian inherits the lock with the rest: while it repairs, no new
  // run can start in this namespace.
  auto guardian = platform::Guardian::Start([journalPath, lockPath] {
    undoJournalAt(journalPath, "guardian", true);
    // Still locked by the guardian itself, as the run would have on its way
    // out.
    ::unlink(lockPath.c_str());
  });
  if (!guardian.Ok()) {
    return guardian.GetError();
  }
  g->guardian = std::move(guardian).Value();
  return g;
}

HostGuard::~HostGuard() {
  // A journal still there means teardown never finished: the guardian,
  // which sees no release, undoes it before it ends.
  struct stat st;
  if (guardian && ::stat(journal.Path().c_str(), &st) != 0 && errno == ENOENT) {
    guardian->Release();
  }
  guardian.reset();
  // Removed while still locked; a run that opened the old file meanwhile
  // sees that its lock is on a removed file and opens the path anew.
  ::unlink(lockPath.c_str());
}

}  // namespace tunnel
