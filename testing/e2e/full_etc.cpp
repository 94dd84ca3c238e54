// rzt-full-etc REPORT PROGRAM [ARG...]
//
// Runs PROGRAM with an /etc on which nothing can be written: every write of
// file data fails with ENOSPC, as on a full disk, while every file of /etc
// still reads as before. /etc becomes an overlay whose writable layer is a
// tiny tmpfs filled to the last page, holding a copy of /etc/resolv.conf
// (and of its backup, when there is one) as they were at the start.
//
// Started by `ip netns exec` (through rzt-etc-overlay), so the mounts are in
// a mount namespace of the test's own: they are seen by PROGRAM only and go
// with it. Once PROGRAM has ended, the files as PROGRAM left them are copied
// to REPORT/resolv.conf and REPORT/resolv.conf.zodoriz.bak (a missing file
// gives no copy), the names in the writable layer are listed one per line in
// REPORT/names, and the exit status is PROGRAM's own. SIGINT and SIGTERM are
// passed on to PROGRAM, which dies with this process.
//
// Exit 125 when the full /etc could not be set up.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int setupFailed = 125;
constexpr const char* resolvConf = "resolv.conf";
constexpr const char* backup = "resolv.conf.zodoriz.bak";
// The filler: one page short of this is left for the copies, which take a
// page each.
constexpr const char* tmpfsSize = "size=64k";

volatile sig_atomic_t childPid = 0;

void passOn(int sig) {
  if (childPid > 0) {
    ::kill(childPid, sig);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "rzt-full-etc: %s: %s\n", what.c_str(), std::strerror(errno));
  return setupFailed;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

// fill writes to path until the file system refuses with ENOSPC; true when
// it did.
bool fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  char page[4096];
  std::memset(page, 'x', sizeof page);
  bool full = false;
  while (true) {
    ssize_t n = ::write(fd, page, sizeof page);
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

// noRoomLeft checks that one more byte cannot be written in dir.
bool noRoomLeft(const std::string& dir) {
  std::string probe = dir + "/.probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool refused = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
  ::close(fd);
  ::unlink(probe.c_str());
  return refused;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string report = argv[1];
  const std::string mnt = report + "/mnt";
  const std::string upper = mnt + "/upper";
  const std::string work = mnt + "/work";

  auto live = readFile(std::string("/etc/") + resolvConf);
  auto saved = readFile(std::string("/etc/") + backup);

  // Keep these mounts from propagating anywhere, whatever the caller set up.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return fail("make / a slave");
  }
  std::error_code ec;
  fs::create_directories(mnt, ec);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, tmpfsSize) != 0) {
    return fail("mount tmpfs on " + mnt);
  }
  fs::create_directory(upper, ec);
  fs::create_directory(work, ec);
  if ((live && !writeFile(upper + "/" + resolvConf, *live)) ||
      (saved && !writeFile(upper + "/" + backup, *saved))) {
    return fail("copy the resolver files");
  }
  if (!fill(mnt + "/filler") || !noRoomLeft(upper)) {
    return fail("fill " + mnt);
  }
  std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return fail("mount overlay on /etc");
  }

  struct sigaction sa {};
  sa.sa_handler = passOn;
  sigemptyset(&sa.sa_mask);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked until the child's PID is known, so no signal is lost between.
  sigprocmask(SIG_BLOCK, &stop, &old);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    return fail("fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "rzt-full-etc: exec %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  childPid = pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail("wait");
    }
  }

  for (const char* name : {resolvConf, backup}) {
    if (auto content = readFile(std::string("/etc/") + name)) {
      writeFile(report + "/" + name, *content);
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(upper, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& n : names) {
    listing += n + "\n";
  }
  writeFile(report + "/names", listing);
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
