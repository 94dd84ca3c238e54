/*
 * Wraps POSIX file calls for files the program must be able to trust. Private files are read only
 * when owned by this user and not group- or world-writable, and are written through a temporary
 * file that is synced and then renamed. Directories are checked after creation, and a lock file is
 * taken with a non-blocking exclusive flock and records its holder's PID. Failures come back as
 * Error values naming the step and the path. TryLockFile and LockHolder share one lock file
 * format, a decimal PID and a newline at offset 0. Identify and NetnsCookie report kernel
 * identities of a file and of the network namespace.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/defer.h"
#include "platform/strings.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace platform {

namespace {

// A lock file is removed and made anew by each run that ends; a lock taken
// on a file removed in between is no lock on the name.
constexpr int lockAttempts = 10;

// Builds "<step> <path>: <reason>"; only EROFS is wrapped in ErrReadOnly, so Is(err, ErrReadOnly)
// tells a read-only mount apart for every caller of this helper.
Error errnoError(std::string_view step, const std::string& path, int e) {
  if (e == EROFS) {
    return Wrapf(ErrReadOnly, "{} {}: {}", step, path, ErrnoText(e));
  }
  return Errorf("{} {}: {}", step, path, ErrnoText(e));
}

}  // namespace

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  // A write may take fewer bytes than asked: the written prefix is dropped and the rest retried,
  // so 10 bytes taken as 6 then 4 need two calls.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("write {}: {}", name, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return Errorf("open {}: {}", path, ErrnoText(errno));
  }
  std::string data;
  char buf[4096];
  // Reads 4096-byte blocks until read returns 0: a 10000-byte file takes reads of 4096, 4096 and
  // 1808, then a fourth that returns 0; EINTR just loops again.
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      return data;
    }
    if (errno != EINTR) {
      return Errorf("read {}: {}", path, ErrnoText(errno));
    }
  }
}

Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, off_t maxSize) {
  // O_NOFOLLOW makes a symbolic link at path fail to open instead of being read through;
  // O_NONBLOCK keeps opening a FIFO from waiting, and fstat below then rejects it as not regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) {
    // Only a missing file yields nullopt; every other open failure is an error.
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return Errorf("open: {}", ErrnoText(errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) {
    return Errorf("stat: {}", ErrnoText(errno));
  }
  // Checked on the opened descriptor, so the rules hold for the very file read. Mask 0022 is group
  // and world write, so 0644 passes and 0620 fails.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return NewError("not a private file of this user");
  }
  // A file of exactly maxSize bytes is accepted; the limit also bounds the buffer allocated below.
  if (st.st_size > maxSize) {
    return NewError("too large");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A read of 0 before the fstat size is reached fails as "short file" rather than returning the
    // NUL padding left in text.
    if (n <= 0) {
      return Errorf("read: {}", n < 0 ? ErrnoText(errno) : "short file");
    }
    got += static_cast<size_t>(n);
  }
  return std::optional<std::string>(std::move(text));
}

Error WritePrivateFileAtomic(const std::string& path, std::string_view data) {
  // A temporary left by an earlier failed call is unlinked first, because O_EXCL below refuses any
  // existing name, a symbolic link included.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return errnoError("create", tmp, errno);
  }
  // Every early return from here unlinks the temporary; Dismiss is called only once rename has
  // moved it to path.
  auto removeTmp = Defer([&] { ::unlink(tmp.c_str()); });
  if (auto err = WriteAll(fd.Get(), data, tmp); err.Failed()) {
    return err;
  }
  // On disk before the name points at it: after a power cut the file is the
  // old one or the new one, never an empty one.
  if (::fsync(fd.Get()) != 0) {
    return errnoError("sync", tmp, errno);
  }
  // Release hands the descriptor to close so its error can be checked and UniqueFd does not close
  // it a second time.
  if (::close(fd.Release()) != 0) {
    return errnoError("close", tmp, errno);
  }
  // The temporary sits beside path, so rename replaces path in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return errnoError("rename", tmp, errno);
  }
  removeTmp.Dismiss();
  return {};
}

Error RemoveFile(const std::string& path) {
  // ENOENT is ignored, so removing a missing file, or removing one twice, succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errnoError("remove", path, errno);
  }
  return {};
}

Error EnsurePrivateDir(const std::string& path) {
  // A freshly made directory needs no checks: umask can only clear bits from 0700. Only EEXIST
  // goes on to inspect what is there.
  if (::mkdir(path.c_str(), 0700) == 0) {
    return {};
  }
  if (errno != EEXIST) {
    return errnoError("create", path, errno);
  }
  struct stat st;
  // lstat, so a symbolic link is reported as not a directory instead of being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    return errnoError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("{} is not a directory", path);
  }
  if (st.st_uid != ::geteuid()) {
    return Errorf("{} belongs to user {}, not to user {} who runs this; remove it", path,
                  st.st_uid, ::geteuid());
  }
  // Only the write bits count: 0755 passes and 0770 fails with "mode 0770".
  if ((st.st_mode & 0022) != 0) {
    return Errorf("{} may be written by others (mode {:04o}); it must be 0700", path,
                  st.st_mode & 07777);
  }
  return {};
}

Result<UniqueFd> TryLockFile(const std::string& path) {
  // Each pass reopens the name; at most lockAttempts passes before giving up.
  for (int i = 0; i < lockAttempts; i++) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
      return errnoError("open", path, errno);
    }
    // LOCK_NB makes a lock held through another open file fail at once with EWOULDBLOCK instead of
    // waiting.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        return errnoError("lock", path, errno);
      }
      return Wrapf(ErrLocked, "lock {}: held by another process", path);
    }
    struct stat held, named;
    // After locking, the descriptor's inode and device are compared with what the name now points
    // to. On a mismatch or a failed stat, fd is closed (dropping the lock) as the loop continues
    // and the name is opened again.
    if (::fstat(fd.Get(), &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      continue;
    }
    std::string pidText = fmt::format("{}\n", ::getpid());
    // Truncating first keeps a shorter PID from leaving digits of a longer one: "42\n" written
    // over "12345\n" would leave "42\n45\n".
    if (::ftruncate(fd.Get(), 0) != 0 ||
        ::pwrite(fd.Get(), pidText.data(), pidText.size(), 0) !=
            static_cast<ssize_t>(pidText.size())) {
      return errnoError("write", path, errno);
    }
    // The lock lasts as long as the caller keeps this descriptor open.
    return fd;
  }
  return Errorf("lock {}: the file keeps being replaced", path);
}

int64_t LockHolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) {
    return 0;
  }
  // One byte is kept spare, so at most 31 bytes are read.
  char buf[32] = {};
  ssize_t n = ::pread(fd.Get(), buf, sizeof buf - 1, 0);
  long long pid = 0;
  // A read error, an empty file or text that is not a whole number after trimming gives 0, the
  // same as a missing file.
  if (n <= 0 || !ParseInt64(TrimSpace(std::string_view(buf, static_cast<size_t>(n))), pid)) {
    return 0;
  }
  return pid;
}

Result<Identified> Identify(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &stx) != 0) {
    return Errorf("stat {}: {}", path, ErrnoText(errno));
  }
  Identified out;
  // Major goes in the high 32 bits and minor in the low 32, so major 8, minor 1 gives 0x800000001.
  out.id.dev = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.id.ino = stx.stx_ino;
  // The attribute counts only when the kernel marks it as supported in the mask; otherwise
  // mountRoot stays false.
  out.mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                  (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return out;
}

Result<uint64_t> NetnsCookie() {
  // A socket reports the namespace it was created in; an AF_UNIX datagram socket needs no address
  // or peer for this.
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    return Errorf("network namespace: socket: {}", ErrnoText(errno));
  }
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(sock.Get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) {
    return Errorf("network namespace: cookie: {}", ErrnoText(errno));
  }
  return cookie;
}

}  // namespace platform
