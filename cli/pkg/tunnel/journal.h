#pragma once

// The journal of host changes, and what keeps a host whole across runs.
//
// Before bring-up changes a route or DNS, it records in the journal what it
// is about to change and how to put it back; the journal goes only once
// teardown has finished. So whatever ends a run (SIGKILL, a crash, the OOM
// killer), what it changed can be undone from the journal: by the run's
// guardian, a process forked at the start that waits for the run to end,
// or, if that died with it, by the next run before it does anything else.
//
// There is one journal per network namespace, the routing table and DNS it
// stands for: /run/rozozid/net-<inode>.json, beside a lock file whose lock
// the run (and its guardian) hold, so that a second run in the namespace is
// refused instead of fighting over the default route. Written as versioned
// JSON through a temporary file, fsync and rename. A journal that does not
// read back as one this program wrote is set aside, never acted on.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/route/route.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tunnel {

// journalRecord is what a run has changed, or is about to change, on the
// host. Route lists hold every route whose add has started; a route whose
// add failed leaves the list again once the add has returned.
struct journalRecord {
  int64_t pid = 0;         // the run's process
  uint64_t startTime = 0;  // and its start time, so a reused PID is not taken for it
  std::string tunName;
  std::string gateway;  // the tunnel gateway
  std::string prevGw;   // the default route before the run
  std::string prevDev;
  bool defaultRoute = false;  // the default route is (being) replaced
  std::vector<route::HostRoute> serverRoutes;
  std::vector<route::HostRoute> dnsRoutes;
  std::vector<route::HostRoute> tunnelRoutes;
  std::vector<route::HostRoute> userRoutes;
  bool dns = false;  // DNS is (being) pointed at the tunnel
  bool ipv6Blocked = false;  // IPv6 is (being) made unreachable

  bool operator==(const journalRecord&) const = default;
};

// journalVersion is the format this program writes and reads.
inline constexpr int journalVersion = 1;

// encodeJournal returns rec as the journal's JSON.
std::string encodeJournal(const journalRecord& rec);

// decodeJournal reads a journal back. Fails, naming the fault, for anything
// but a journal of this version whose every field has its type and whose
// routes could have been installed (route::ValidRoute).
platform::Result<journalRecord> decodeJournal(std::string_view text);

// Journal is the file of one network namespace. One thread.
class Journal {
 public:
  explicit Journal(std::string path) : path(std::move(path)) {}

  // Record replaces the journal with rec atomically: a crash leaves either
  // the old journal or the new one, never a part. Fails with the step.
  platform::Error Record(const journalRecord& rec);

  // Remove deletes the journal: nothing is left to undo. Deleting one that
  // is not there succeeds.
  platform::Error Remove();

  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// HostGuard keeps the host whole for one run that changes routes or DNS.
// Start, before the run has a second thread:
//   1. claims the network namespace (the lock), or fails naming the run
//      that holds it;
//   2. undoes a journal whose run is gone, logging whose it was;
//   3. puts back or sets aside a DNS backup an earlier run left
//      (route::RecoverResolvConf);
//   4. starts the guardian, which undoes the journal if this process ends
//      without its teardown having finished.
// The run hands Journal() to bring-up. When the run is over, the destructor
// lets the guardian go (or, if a journal is still there, lets it undo that)
// and gives up the claim.
class HostGuard {
 public:
  static platform::Result<std::unique_ptr<HostGuard>> Start();
  ~HostGuard();
  HostGuard(const HostGuard&) = delete;
  HostGuard& operator=(const HostGuard&) = delete;

  Journal& GetJournal() { return journal; }
  // GuardianPid is the guardian's process ID.
  pid_t GuardianPid() const { return guardian ? guardian->Pid() : -1; }

  // startIn is Start with the journal and lock in dir, named after the
  // calling thread's network namespace.
  static platform::Result<std::unique_ptr<HostGuard>> startIn(const std::string& dir);

 private:
  HostGuard(std::string journalPath, std::string lockPath, platform::UniqueFd lock)
      : journal(std::move(journalPath)), lockPath(std::move(lockPath)), lock(std::move(lock)) {}

  Journal journal;
  std::string lockPath;
  platform::UniqueFd lock;
  std::unique_ptr<platform::Guardian> guardian;
};

// hostStateDir is where journals and locks live.
inline constexpr const char* hostStateDir = "/run/rozozid";

// netnsJournalName returns "net-<inode>" for the calling thread's network
// namespace.
platform::Result<std::string> netnsJournalName();

// undoJournalAt undoes the journal at path if there is one, announcing it
// with a "[zarnvpn] <who>: ..." line, and removes it. A journal that is
// damaged is set aside instead (renamed, with one log line). Unless the
// caller knows the journal's run has ended (ownerGone: the guardian), a run
// that is still alive keeps its journal: its PID is returned. 0 otherwise.
int64_t undoJournalAt(const std::string& path, std::string_view who, bool ownerGone);

}  // namespace tunnel
