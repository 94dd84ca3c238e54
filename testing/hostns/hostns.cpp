/*
 * Runs a test body in a forked child that gets network and mount namespaces of its own, with a
 * private tmpfs copy of /etc and loopback up, and turns the child's end into an Error for the
 * caller. The child's setup runs in a fixed order: unshare, make every mount private, copy /etc,
 * then bring up lo. The child reports through its exit code and, on a setup failure, through a
 * pipe carrying the error text, which Run drains before it waits. copyTree and copyEntry recurse
 * into each other to copy a directory by descriptors, keeping owners and modes. MountTmpfs and
 * BindMount are mount helpers, and privateEtc uses MountTmpfs.
 */
#include "testing/hostns/hostns.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace hostns {

namespace {

using platform::Errorf;
using platform::UniqueFd;

// Child exit codes: what went wrong, for the parent's report.
constexpr int exitOK = 0;
constexpr int exitBodyFailed = 1;
// Only this code makes Run put the pipe's text into its error; Run reports any code other than
// these three as a bare status.
constexpr int exitSetupFailed = 2;

// Lets a unique_ptr close a stream from fdopendir, which also closes the duplicate descriptor it
// owns.
struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

// Declared ahead because copyEntry calls it for each subdirectory.
platform::Error copyTree(int srcDir, int dstDir, const std::string& where);

// The entry is stat'ed without following links. Directories are made 0700 and filled, and only
// then get their owner and mode. Any type other than directory, link or regular file is skipped
// and counts as success. where serves only for error messages.
platform::Error copyEntry(int srcDir, int dstDir, const char* name, const std::string& where) {
  std::string path = where + "/" + name;
  struct stat st;
  if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errorf("stat {}: {}", path, platform::ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(dstDir, name, 0700) != 0) {
      return Errorf("mkdir {}: {}", path, platform::ErrnoText(errno));
    }
    // O_NOFOLLOW makes these opens fail if the name has turned into a symbolic link since the
    // stat.
    UniqueFd from(::openat(srcDir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    UniqueFd to(::openat(dstDir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!from.Valid() || !to.Valid()) {
      return Errorf("open {}: {}", path, platform::ErrnoText(errno));
    }
    if (auto err = copyTree(from.Get(), to.Get(), path); err.Failed()) {
      return err;
    }
    if (::fchown(to.Get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(to.Get(), st.st_mode & 07777) != 0) {
      return Errorf("chown/chmod {}: {}", path, platform::ErrnoText(errno));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // The buffer is one byte longer than the size stat reported. Example: st_size 9 gives a buffer
    // of 10, and a read of 9 is accepted. A read of 10 means the target grew since the stat, so it
    // is refused.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(srcDir, name, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return Errorf("readlink {}: {}", path, platform::ErrnoText(errno));
    }
    target.resize(static_cast<size_t>(n));
    // AT_SYMLINK_NOFOLLOW sets the owner of the link itself, not of its target.
    if (::symlinkat(target.c_str(), dstDir, name) != 0 ||
        ::fchownat(dstDir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return Errorf("symlink {}: {}", path, platform::ErrnoText(errno));
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    return {};  // sockets, fifos and devices have no place in a copy of /etc
  }
  UniqueFd from(::openat(srcDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_EXCL makes a name already present in the destination fail the copy. The file stays 0600
  // until the mode is copied at the end.
  UniqueFd to(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!from.Valid() || !to.Valid()) {
    return Errorf("open {}: {}", path, platform::ErrnoText(errno));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from.Get(), buf, sizeof buf);
    // EINTR is retried and a read of zero ends the copy. The inner loop keeps writing until a
    // short write has sent the whole buffer.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Errorf("read {}: {}", path, platform::ErrnoText(errno));
    }
    if (n == 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to.Get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        return Errorf("write {}: {}", path, platform::ErrnoText(errno));
      }
      off += w;
    }
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  if (::fchown(to.Get(), st.st_uid, st.st_gid) != 0 ||
      ::fchmod(to.Get(), st.st_mode & 07777) != 0) {
    return Errorf("chown/chmod {}: {}", path, platform::ErrnoText(errno));
  }
  return {};
}

platform::Error copyTree(int srcDir, int dstDir, const std::string& where) {
  // fdopendir takes over the descriptor it is given, so hand it a duplicate.
  int dup = ::fcntl(srcDir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return Errorf("dup {}: {}", where, platform::ErrnoText(errno));
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dup));
  if (!dir) {
    ::close(dup);
    return Errorf("opendir {}: {}", where, platform::ErrnoText(errno));
  }
  while (true) {
    // readdir returns null both at the end and on an error, so errno has to be cleared first to
    // tell them apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return Errorf("readdir {}: {}", where, platform::ErrnoText(errno));
      }
      return {};
    }
    // Skipping these two entries keeps the recursion from looping into the same directory or its
    // parent.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    if (auto err = copyEntry(srcDir, dstDir, e->d_name, where); err.Failed()) {
      return err;
    }
  }
}

// privateEtc replaces /etc, for this mount namespace only, by a tmpfs holding
// a copy of it. The original stays reachable through a descriptor opened
// before the mount, so no scratch directory is needed on the host.
platform::Error privateEtc() {
  // Opened before the mount, this descriptor still refers to the host's /etc after the tmpfs
  // covers the path.
  UniqueFd original(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!original.Valid()) {
    return Errorf("open /etc: {}", platform::ErrnoText(errno));
  }
  struct stat st;
  if (::fstat(original.Get(), &st) != 0) {
    return Errorf("stat /etc: {}", platform::ErrnoText(errno));
  }
  // The tmpfs root takes /etc's permission bits, printed in octal, e.g. "mode=755".
  if (auto err = MountTmpfs("/etc", fmt::format("mode={:o}", st.st_mode & 07777)); err.Failed()) {
    return err;
  }
  UniqueFd copy(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.Valid()) {
    return Errorf("open new /etc: {}", platform::ErrnoText(errno));
  }
  return copyTree(original.Get(), copy.Get(), "/etc");
}

// Reads the current flags first, so that setting IFF_UP leaves the others as they were.
platform::Error loopbackUp() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return Errorf("socket: {}", platform::ErrnoText(errno));
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) != 0) {
    return Errorf("get lo flags: {}", platform::ErrnoText(errno));
  }
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(sock.Get(), SIOCSIFFLAGS, &req) != 0) {
    return Errorf("set lo up: {}", platform::ErrnoText(errno));
  }
  return {};
}

platform::Error setUp() {
  // Only the calling process moves into the new namespaces. This is the forked child, so the
  // parent stays where it was.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return Errorf("unshare: {}", platform::ErrnoText(errno));
  }
  // Mounts made from here on must not propagate back into the host's
  // namespace through shared peer groups.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errorf("make / private: {}", platform::ErrnoText(errno));
  }
  if (auto err = privateEtc(); err.Failed()) {
    return platform::Wrap(err, "private /etc");
  }
  return loopbackUp();
}

// Best effort: it gives up without a word on an error or a write of zero bytes.
void writeText(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Only a setup failure sends text to the report pipe. A failing body gives exit code 1 with no
// text. stdio is flushed by hand because _exit does not flush it.
[[noreturn]] void childMain(const std::function<bool()>& body, int report) {
  int code = exitOK;
  if (auto err = setUp(); err.Failed()) {
    writeText(report, err.Message());
    code = exitSetupFailed;
  } else if (!body()) {
    code = exitBodyFailed;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: the parent's atexit handlers and gtest's own end-of-run work
  // belong to the parent.
  ::_exit(code);
}

}  // namespace

// Checks the effective user ID only.
bool Available() { return ::geteuid() == 0; }

platform::Error Run(const std::function<bool()>& body) {
  int p[2];
  // With O_CLOEXEC, programs run by the body do not inherit the write end, so they cannot hold off
  // the end of file that the parent waits for.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Errorf("pipe: {}", platform::ErrnoText(errno));
  }
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);
  // Buffered output would otherwise be written twice, by parent and child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    return Errorf("fork: {}", platform::ErrnoText(errno));
  }
  if (pid == 0) {
    // Each side closes the end it does not use. Once the parent has dropped its write end, the
    // read loop ends when the child exits.
    readEnd.Reset();
    childMain(body, writeEnd.Get());
  }
  writeEnd.Reset();
  std::string report;
  char buf[512];
  // Drains the pipe before waitpid. Waiting first could block forever if the child filled the pipe
  // and stalled on its next write.
  while (true) {
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf("wait: {}", platform::ErrnoText(errno));
    }
  }
  if (WIFSIGNALED(status)) {
    return Errorf("namespace child killed by signal {} ({})", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
  }
  if (!WIFEXITED(status)) {
    return Errorf("namespace child ended with status {}", status);
  }
  // Setup failures include the child's message, e.g. "namespace setup: private /etc: mkdir /etc/x:
  // ...".
  switch (WEXITSTATUS(status)) {
    case exitOK:
      return {};
    case exitBodyFailed:
      return platform::NewError("test body failed");
    case exitSetupFailed:
      return Errorf("namespace setup: {}", report);
    default:
      return Errorf("namespace child exited with status {}", WEXITSTATUS(status));
  }
}

platform::Error MountTmpfs(const std::string& dir, const std::string& options) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return Errorf("mount tmpfs on {} ({}): {}", dir, options, platform::ErrnoText(errno));
  }
  return {};
}

platform::Error BindMount(const std::string& src, const std::string& dst, bool readOnly) {
  if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errorf("bind {} on {}: {}", src, dst, platform::ErrnoText(errno));
  }
  // A bind mount ignores MS_RDONLY on creation; it takes a remount.
  if (readOnly &&
      ::mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // If this fails, the bind mount made above stays in place and is still writable.
    return Errorf("remount {} read-only: {}", dst, platform::ErrnoText(errno));
  }
  return {};
}

}  // namespace hostns
