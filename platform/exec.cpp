#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// waitChild waits for pid and describes how it ended; exitStatus, when
// given, receives its exit status (-1 when it did not exit).
Error waitChild(pid_t pid, int* exitStatus = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf("wait: {}", std::strerror(errno));
    }
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (exitStatus != nullptr) {
      *exitStatus = code;
    }
    return code == 0 ? Error() : Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return Errorf("unknown wait status {}", status);
}

Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Errorf("pipe: {}", ErrnoText(errno));
  }
  readEnd.Reset(p[0]);
  writeEnd.Reset(p[1]);
  return Error();
}

// spawn starts the program at path, named argv0, with args after it and the
// file actions fa. The caller may block SIGINT and SIGTERM and ignore
// SIGPIPE; the child starts with neither. It starts in a process group of its
// own: a second Ctrl+C, which the terminal sends to rozozid's whole group
// while teardown runs, must not kill the `ip route add` that puts the
// host's default route back. Its stdin is never the terminal, so being
// outside the foreground group costs it nothing.
Result<pid_t> spawn(const std::string& path, const std::string& argv0,
                    const std::vector<std::string>& args, FileActions& fa) {
  std::vector<std::string> argvStore;
  argvStore.push_back(argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  SpawnAttr sa;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa.fa, &sa.attr, argv.data(), environ);
  if (rc != 0) {
    return Errorf("fork/exec {}: {}", path, std::strerror(rc));
  }
  return pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) {
      return name;
    }
    return Errorf("exec: {}: {}", Quote(name), std::strerror(ENOENT));
  }
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    for (const std::string& dir : SplitString(path, ":")) {
      // An empty or relative entry would let a root process run whatever
      // program of that name stands in its current directory.
      if (dir.empty() || dir[0] != '/') {
        continue;
      }
      std::string candidate = dir + "/" + name;
      if (isExecutable(candidate)) {
        return candidate;
      }
    }
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, RunMode mode) {
  RunResult res;
  auto found = LookPath(program);
  if (!found.Ok()) {
    res.err = found.GetError();
    return res;
  }
  const std::string& path = found.Value();

  UniqueFd readEnd, writeEnd;
  if (mode != RunMode::Discard) {
    if (Error err = makePipe(readEnd, writeEnd); err.Failed()) {
      res.err = err;
      return res;
    }
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (mode == RunMode::Discard) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.Get(), 1);
    if (mode == RunMode::Combined) {
      posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.Get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    }
  }

  auto pid = spawn(path, program, args, fa);
  if (!pid.Ok()) {
    res.err = pid.GetError();
    return res;
  }
  writeEnd.Reset();

  if (readEnd.Valid()) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
  }
  res.err = waitChild(pid.Value());
  return res;
}

CaptureResult RunCapture(const Context& ctx, const std::string& path,
                         const std::vector<std::string>& args, const CaptureLimits& limits) {
  CaptureResult res;
  if (ctx.Cancelled()) {
    res.err = ErrCanceled;
    return res;
  }
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (Error err = makePipe(outRead, outWrite); err.Failed()) {
    res.err = err;
    return res;
  }
  if (Error err = makePipe(errRead, errWrite); err.Failed()) {
    res.err = err;
    return res;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, errWrite.Get(), 2);
  auto spawned = spawn(path, path, args, fa);
  if (!spawned.Ok()) {
    res.err = spawned.GetError();
    return res;
  }
  const pid_t pid = spawned.Value();
  outWrite.Reset();
  errWrite.Reset();

  // Both pipes are read as data comes, so that a child writing much to one
  // never blocks while this side waits on the other. Whatever ends the wait
  // early (the context, the deadline, too much output) kills the child; it
  // is waited for on every path.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  Error early;
  struct stream {
    UniqueFd* fd;
    std::string* into;
    size_t max;
  };
  stream streams[] = {{&outRead, &res.output, limits.maxOutput},
                      {&errRead, &res.errorOutput, limits.maxErrorOutput}};
  // The child's end is watched too (a pidfd), so that one that closes its
  // output and then hangs is still bounded by the deadline and the context.
  // Without pidfds (before Linux 5.3) the wait after the output is plain.
  UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  while (outRead.Valid() || errRead.Valid() || (exitFd.Valid() && !exited)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      early = Wrapf(ErrDeadlineExceeded, "{} ran longer than {} ms", Quote(path),
                    limits.timeout.count());
      break;
    }
    pollfd fds[4] = {{ctx.Fd(), POLLIN, 0},
                     {outRead.Valid() ? outRead.Get() : -1, POLLIN, 0},
                     {errRead.Valid() ? errRead.Get() : -1, POLLIN, 0},
                     {exitFd.Valid() && !exited ? exitFd.Get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 4, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0 && errno != EINTR) {
      early = Errorf("poll: {}", ErrnoText(errno));
      break;
    }
    if (ctx.Cancelled()) {
      early = ErrCanceled;
      break;
    }
    if (fds[3].revents != 0) {
      exited = true;
    }
    for (size_t i = 0; i < 2; i++) {
      if (fds[i + 1].revents == 0) {
        continue;
      }
      stream& s = streams[i];
      char buf[16384];
      ssize_t got = ::read(s.fd->Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        s.fd->Reset();
        continue;
      }
      size_t take = std::min(static_cast<size_t>(got), s.max - s.into->size());
      s.into->append(buf, take);
      if (take < static_cast<size_t>(got) && i == 0) {
        early = Errorf("{} wrote more than {} bytes", Quote(path), limits.maxOutput);
        break;
      }
    }
    if (early.Failed()) {
      break;
    }
  }
  if (early.Failed()) {
    ::kill(pid, SIGKILL);
    (void)waitChild(pid);
    res.err = early;
    return res;
  }
  res.err = waitChild(pid, &res.exitStatus);
  return res;
}

}  // namespace platform
