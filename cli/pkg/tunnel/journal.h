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
// There is one journal per network namespace, the routing table it stands
// for: /run/rozozid/net-<cookie>.json, named by the namespace's cookie,
// which the kernel never gives another namespace (an inode number it does
// reuse, and a new namespace must not be "repaired" by a dead one's
// journal). Beside it are two lock files that the run and its guardian
// hold: the namespace's, so that a second run there is refused instead of
// fighting over the default route, and one for the resolver file
// (route::DNSLockName), which namespaces that share /etc share too. Written
// as versioned JSON through a temporary file, fsync and rename. A journal
// that does not read back as one this program wrote for this namespace is
// set aside, never acted on.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/tunnel/host_changes.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tunnel {

// journalRecord is the journal's content: which run wrote it, in which
// network namespace, and what it has changed or is about to change.
struct journalRecord {
  int64_t pid = 0;         // the run's process
  uint64_t startTime = 0;  // and its start time, so a reused PID is not taken for it
  uint64_t netns = 0;      // the network namespace's cookie
  routeState changes;

  bool operator==(const journalRecord&) const = default;
};

// journalVersion is the format this program writes and reads.
inline constexpr int journalVersion = 2;

// encodeJournal returns rec as the journal's JSON.
std::string encodeJournal(const journalRecord& rec);

// decodeJournal reads a journal back. Fails, naming the fault, for anything
// but a journal of this version whose every field has its type and whose
// routes could have been installed.
platform::Result<journalRecord> decodeJournal(std::string_view text);

// Journal is the file of one network namespace. One thread.
class Journal {
 public:
  Journal(std::string path, uint64_t netns) : path(std::move(path)), netns(netns) {}

  // Record replaces the journal by one that says changes, written by this
  // process, atomically: a crash leaves either the old journal or the new
  // one, never a part. Fails with the step.
  platform::Error Record(const routeState& changes);

  // Remove deletes the journal: nothing is left to undo. Deleting one that
  // is not there succeeds.
  platform::Error Remove();

  const std::string& Path() const { return path; }

 private:
  std::string path;
  uint64_t netns;
};

// HostGuard keeps the host whole for one run that changes routes or DNS.
// Start, before the run has a second thread:
//   0. makes sure /run/rozozid is a directory of root's that no one else
//      may write; on a read-only /run it runs on without a journal, saying
//      so once;
//   1. claims the network namespace and the resolver file (the locks), or
//      fails naming the run that holds them;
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

  // GetJournal is the journal bring-up writes; null when /run is
  // read-only.
  Journal* GetJournal() { return journal.get(); }
  // StatusPath is where a run that stays connected says how it stands
  // (net-<cookie>.status.json beside the journal); "" when /run is
  // read-only. Removed when the guard goes, and by the guardian.
  const std::string& StatusPath() const { return statusPath; }
  // GuardianPid is the guardian's process ID; -1 when there is none.
  pid_t GuardianPid() const { return guardian ? guardian->Pid() : -1; }

  // startIn is Start with the journal and locks in dir.
  static platform::Result<std::unique_ptr<HostGuard>> startIn(const std::string& dir);

 private:
  HostGuard() = default;

  std::unique_ptr<Journal> journal;
  std::string statusPath;
  std::vector<std::string> lockPaths;
  std::vector<platform::UniqueFd> locks;
  std::unique_ptr<platform::Guardian> guardian;
};

// hostStateDir is where journals and locks live.
inline constexpr const char* hostStateDir = "/run/rozozid";

// netnsJournalName returns "net-<cookie>" for the calling thread's network
// namespace.
platform::Result<std::string> netnsJournalName();

// undoJournalAt undoes the journal at path if there is one, announcing it
// with a "[zarnvpn] <who>: ..." line, and removes it; what could not be put
// back yet but may be later stays in it for the next try. A journal that is
// damaged, or was written in another network namespace, is set aside
// instead (renamed, with one log line). Unless the caller knows the
// journal's run has ended (ownerGone: the guardian), a run that is still
// alive keeps its journal: its PID is returned. 0 otherwise.
int64_t undoJournalAt(const std::string& path, std::string_view who, bool ownerGone);

}  // namespace tunnel
