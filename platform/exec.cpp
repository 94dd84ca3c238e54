#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

Error waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf("wait: {}", std::strerror(errno));
    }
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return Errorf("unknown wait status {}", status);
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

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  UniqueFd readEnd, writeEnd;
  if (mode != RunMode::Discard) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.err = Errorf("pipe: {}", std::strerror(errno));
      return res;
    }
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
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

  // The caller may block SIGINT and SIGTERM and ignore SIGPIPE; the child
  // must start with neither, or `ip` would survive a Ctrl+C meant for it.
  SpawnAttr sa;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa.fa, &sa.attr, argv.data(), environ);
  if (rc != 0) {
    res.err = Errorf("fork/exec {}: {}", path, std::strerror(rc));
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
  res.err = waitChild(pid);
  return res;
}

}  // namespace platform
