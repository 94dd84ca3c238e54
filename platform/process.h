#pragma once

// Processes: telling one process from a later one with the same PID, and a
// guardian process that outlives this one to repair what it leaves behind.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// ProcessStartTime returns when process pid started, in clock ticks since
// boot (field 22 of /proc/<pid>/stat). A PID is reused once its process has
// gone; PID and start time together name one process. Fails when there is
// no such process.
Result<uint64_t> ProcessStartTime(pid_t pid);

// ProcessAlive reports whether the process pid started at startTime still
// runs (a zombie counts as ended).
bool ProcessAlive(pid_t pid, uint64_t startTime);

// Guardian is a small process forked from this one that waits for it to end.
// When this process ends without calling Release first (SIGKILL, a crash,
// the OOM killer), the guardian runs the repair it was given, then ends.
// It ignores SIGINT, SIGTERM, SIGHUP and SIGQUIT: Ctrl+C in a terminal and
// systemd's stop reach the whole process group, and the guardian must be
// there if this process fails to finish what those signals start. For what
// cannot be ignored it leaves this process's session and process group, so
// that a signal to the group (kill -9 -- -PGID, a shell's kill %1) spares
// it, and its process name ("zodoriz-guard") does not match this program's,
// so that `pkill -9 rozozid` spares it too. What ends the whole cgroup
// (systemctl kill) ends it as well; the unit's ExecStopPost repairs then.
//
// It learns of the end through a pipe: this process holds the only write
// end (close-on-exec, so no program it runs keeps it open), and the kernel
// closes it however the process ends. Release writes one byte on it first.
class Guardian {
 public:
  // Start forks the guardian, which runs repair in its own process when this
  // one ends unreleased, and nothing otherwise. Call it while this process
  // has only one thread: the guardian is a copy of it, and a lock another
  // thread held at the fork would stay held there for good.
  static Result<std::unique_ptr<Guardian>> Start(std::function<void()> repair);

  // ~Guardian closes this end of the pipe and waits for the guardian: at
  // once when Release was called, else after its repair has run.
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Release tells the guardian that nothing needs repairing; it ends at once
  // without running its repair. Idempotent.
  void Release();

  pid_t Pid() const { return pid; }

 private:
  Guardian(pid_t pid, UniqueFd toGuardian) : pid(pid), toGuardian(std::move(toGuardian)) {}

  pid_t pid;
  UniqueFd toGuardian;  // write end of the pipe the guardian reads
  bool released = false;
};

}  // namespace platform
