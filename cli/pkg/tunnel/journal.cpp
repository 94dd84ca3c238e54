#include "cli/pkg/tunnel/journal.h"

#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/pkg/route/dns.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace tunnel {

namespace {

using json = nlohmann::json;

// A journal is a few hundred bytes; one far larger was not written here.
constexpr off_t maxJournalSize = 1 << 20;

platform::Result<uint64_t> unsignedField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) {
    return platform::Errorf("missing {}", key);
  }
  // Integers come back signed or unsigned depending on their value.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return platform::Errorf("{} has the wrong type", key);
  }
  return it->get<uint64_t>();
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

// claim takes the lock at path, or fails naming the run that holds it as
// busy says.
platform::Result<platform::UniqueFd> claim(const std::string& path, std::string_view busy) {
  auto lock = platform::TryLockFile(path);
  if (lock.Ok() || !platform::Is(lock.GetError(), platform::ErrLocked)) {
    return lock;
  }
  if (int64_t holder = platform::LockHolder(path); holder > 0) {
    return platform::Errorf("another rozozid (pid {}) is managing {}", holder, busy);
  }
  return platform::Errorf("another rozozid is managing {}", busy);
}

}  // namespace

std::string encodeJournal(const journalRecord& rec) {
  json j = {
      {"version", journalVersion}, {"pid", rec.pid},
      {"start_time", rec.startTime}, {"netns", rec.netns},
      {"changes", routeStateJSON(rec.changes)},
  };
  return j.dump(1) + "\n";
}

platform::Result<journalRecord> decodeJournal(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return platform::NewError("not a JSON object");
  }
  auto version = unsignedField(j, "version");
  if (!version.Ok()) {
    return version.GetError();
  }
  if (*version != static_cast<uint64_t>(journalVersion)) {
    return platform::Errorf("unknown version {}", *version);
  }
  journalRecord rec;
  auto pid = unsignedField(j, "pid");
  auto start = unsignedField(j, "start_time");
  auto netns = unsignedField(j, "netns");
  for (const platform::Error* e : {&pid.GetError(), &start.GetError(), &netns.GetError()}) {
    if (e->Failed()) {
      return *e;
    }
  }
  if (*pid > static_cast<uint64_t>(INT64_MAX)) {
    return platform::NewError("pid out of range");
  }
  rec.pid = static_cast<int64_t>(*pid);
  rec.startTime = *start;
  rec.netns = *netns;
  auto changes = j.find("changes");
  if (changes == j.end()) {
    return platform::NewError("missing changes");
  }
  auto rs = routeStateFromJSON(*changes);
  if (!rs.Ok()) {
    return rs.GetError();
  }
  rec.changes = std::move(rs).Value();
  return rec;
}

platform::Error Journal::Record(const routeState& changes) {
  journalRecord rec;
  rec.pid = ::getpid();
  if (auto start = platform::ProcessStartTime(::getpid()); start.Ok()) {
    rec.startTime = *start;
  }
  rec.netns = netns;
  rec.changes = changes;
  return platform::WritePrivateFileAtomic(path, encodeJournal(rec));
}

platform::Error Journal::Remove() { return platform::RemoveFile(path); }

platform::Result<std::string> netnsJournalName() {
  auto cookie = platform::NetnsCookie();
  if (!cookie.Ok()) {
    return cookie.GetError();
  }
  return fmt::format("net-{}", *cookie);
}

int64_t undoJournalAt(const std::string& path, std::string_view who, bool ownerGone) {
  auto text = platform::ReadPrivateFile(path, maxJournalSize);
  if (text.Ok() && !text->has_value()) {
    return 0;
  }
  platform::Result<journalRecord> rec =
      !text.Ok()            ? platform::Result<journalRecord>(text.GetError())
      : (*text)->empty()    ? platform::Result<journalRecord>(platform::NewError("empty file"))
                            : decodeJournal(**text);
  if (rec.Ok()) {
    // The name says which namespace the journal is for; a journal whose
    // content says another one was not written here.
    auto cookie = platform::NetnsCookie();
    if (!cookie.Ok() || *cookie != rec->netns) {
      rec = platform::NewError("written in another network namespace");
    }
  }
  if (!rec.Ok()) {
    setAside(path, who, rec.GetError());
    return 0;
  }
  if (!ownerGone && platform::ProcessAlive(static_cast<pid_t>(rec->pid), rec->startTime)) {
    return rec->pid;
  }
  if (rec->changes.OnlyDefaultsLeft()) {
    platform::Logf("[zarnvpn] {}: rozozid (pid {}) could not put every default route back; "
                   "trying again",
                   who, rec->pid);
  } else {
    platform::Logf("[zarnvpn] {}: rozozid (pid {}) ended without restoring routes and DNS; "
                   "undoing its changes",
                   who, rec->pid);
  }
  routeState left = undoHostChanges(rec->changes, nullptr);
  Journal journal(path, rec->netns);
  if (left.Empty()) {
    journal.Remove().Ok();
  } else if (auto err = journal.Record(left); err.Failed()) {
    platform::Logf("[zarnvpn] {}: journal: {}", who, err);
  }
  return 0;
}

platform::Result<std::unique_ptr<HostGuard>> HostGuard::Start() { return startIn(hostStateDir); }

platform::Result<std::unique_ptr<HostGuard>> HostGuard::startIn(const std::string& dir) {
  auto cookie = platform::NetnsCookie();
  if (!cookie.Ok()) {
    return cookie.GetError();
  }
  auto dnsName = route::DNSLockName();
  if (!dnsName.Ok()) {
    return dnsName.GetError();
  }
  std::unique_ptr<HostGuard> g(new HostGuard());
  std::string base = fmt::format("{}/net-{}", dir, *cookie);
  std::string netLock = base + ".lock";
  platform::Error err = platform::EnsurePrivateDir(dir);
  auto netClaim = err.Ok() ? claim(netLock, "routes and DNS in this network namespace")
                           : platform::Result<platform::UniqueFd>(err);
  if (!netClaim.Ok() && platform::Is(netClaim.GetError(), platform::ErrReadOnly)) {
    // Better a tunnel without a journal than none at all; but the user must
    // know that nothing repairs the host after a SIGKILL now.
    platform::Logf("[zarnvpn] journal: {} is read-only; running without a journal, so nothing "
                   "can put the host's routes and DNS back if rozozid is killed",
                   dir);
    return g;
  }
  if (!netClaim.Ok()) {
    return netClaim.GetError();
  }
  g->lockPaths.push_back(netLock);
  g->locks.push_back(std::move(netClaim).Value());
  std::string dnsLock = fmt::format("{}/{}.lock", dir, *dnsName);
  auto dnsClaim = claim(dnsLock, "DNS through /etc/resolv.conf from another network namespace");
  if (!dnsClaim.Ok()) {
    return dnsClaim.GetError();
  }
  g->lockPaths.push_back(dnsLock);
  g->locks.push_back(std::move(dnsClaim).Value());

  std::string journalPath = base + ".json";
  if (int64_t alive = undoJournalAt(journalPath, "recovery", false); alive != 0) {
    return platform::Errorf(
        "another rozozid (pid {}) is managing routes and DNS in this network namespace", alive);
  }
  route::RecoverResolvConf();
  g->journal = std::make_unique<Journal>(journalPath, *cookie);
  // A status file here is a dead run's: it tells nothing true any more.
  g->statusPath = base + ".status.json";
  platform::RemoveFile(g->statusPath).Ok();

  // The guardian inherits the locks with the rest: while it repairs, no new
  // run can start in this namespace or touch its resolver file.
  auto guardian = platform::Guardian::Start([journalPath, status = g->statusPath,
                                             paths = g->lockPaths] {
    undoJournalAt(journalPath, "guardian", true);
    platform::RemoveFile(status).Ok();
    // Still locked by the guardian itself, as the run would have on its way
    // out.
    for (const std::string& p : paths) {
      platform::RemoveFile(p).Ok();
    }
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
  if (guardian && journal) {
    auto left = platform::ReadPrivateFile(journal->Path(), maxJournalSize);
    if (left.Ok() && !left->has_value()) {
      guardian->Release();
    }
  }
  guardian.reset();
  if (!statusPath.empty()) {
    platform::RemoveFile(statusPath).Ok();
  }
  // Removed while still locked; a run that opened the old file meanwhile
  // sees that its lock is on a removed file and opens the path anew.
  for (const std::string& p : lockPaths) {
    platform::RemoveFile(p).Ok();
  }
}

}  // namespace tunnel
