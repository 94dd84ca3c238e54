#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/strings.h"

namespace platform {

namespace {

// Field 22 of /proc/<pid>/stat, counted from 1. The second field, the
// command name in parentheses, may itself hold blanks and parentheses, so
// counting starts after its last ")".
constexpr int startTimeField = 22;

// Read the state (field 3) too: a zombie has ended even though its entry
// stays until its parent reaps it.
struct statFields {
  char state = '?';
  uint64_t startTime = 0;
};

Result<statFields> readStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) {
    return Errorf("process {}: not found", pid);
  }
  size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return Errorf("process {}: unreadable stat", pid);
  }
  std::vector<std::string> fields = Fields(std::string_view(line).substr(close + 1));
  // fields[0] is field 3.
  if (fields.size() < startTimeField - 2 || fields[0].empty()) {
    return Errorf("process {}: unreadable stat", pid);
  }
  statFields s;
  s.state = fields[0][0];
  long long t = 0;
  if (!ParseInt64(fields[startTimeField - 3], t) || t < 0) {
    return Errorf("process {}: unreadable start time", pid);
  }
  s.startTime = static_cast<uint64_t>(t);
  return s;
}

// guardianName is the guardian's process name (comm, at most 15 bytes). It
// must not contain the name of the program it guards, or `pkill rozozid`
// would end the guardian together with it.
constexpr const char guardianName[] = "zodoriz-guard";
static_assert(sizeof guardianName <= 16);

// guard is the guardian's whole life, in the forked process.
[[noreturn]] void guard(int fromParent, const std::function<void()>& repair,
                        const sigset_t& parentMask) {
  // Blocked since before the fork, so none of them could end the guardian
  // before this; one that came meanwhile is discarded now.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::signal(sig, SIG_IGN);
  }
  ::pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
  // Out of the guarded process's session and process group, and away from
  // its terminal: a signal sent to the group (kill -- -PGID, the shell's
  // kill %1, Ctrl+Z, a closed terminal's SIGHUP) reaches the guarded
  // process, never the guardian. Cannot fail: a forked child leads no group.
  ::setsid();
  ::prctl(PR_SET_NAME, guardianName, 0, 0, 0);
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(fromParent, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    // The write end closed without a word: the process it guards is gone,
    // or gave up on the way out.
    repair();
  }
  // The guardian is a copy of the process it guards: its exit handlers and
  // static destructors belong to that process.
  ::_exit(0);
}

}  // namespace

Result<uint64_t> ProcessStartTime(pid_t pid) {
  auto s = readStat(pid);
  if (!s.Ok()) {
    return s.GetError();
  }
  return s->startTime;
}

bool ProcessAlive(pid_t pid, uint64_t startTime) {
  if (pid <= 0) {
    return false;
  }
  auto s = readStat(pid);
  return s.Ok() && s->startTime == startTime && s->state != 'Z' && s->state != 'X';
}

Result<std::unique_ptr<Guardian>> Guardian::Start(std::function<void()> repair) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("guardian: pipe: {}", std::strerror(errno));
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&stop, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only this process may hold the write end, or the guardian would never
    // see it close.
    ::close(writeEnd.Release());
    guard(readEnd.Get(), repair, old);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return Errorf("guardian: fork: {}", std::strerror(forkErr));
  }
  return std::unique_ptr<Guardian>(new Guardian(pid, std::move(writeEnd)));
}

Guardian::~Guardian() {
  toGuardian.Reset();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void Guardian::Release() {
  if (released || !toGuardian.Valid()) {
    return;
  }
  char byte = 1;
  ssize_t n;
  do {
    n = ::write(toGuardian.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  released = n == 1;
}

}  // namespace platform
