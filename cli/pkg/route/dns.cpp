#include "cli/pkg/route/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/pkg/route/dns_internal.h"
#include "cli/pkg/route/route_internal.h"
#include "platform/defer.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace route {

namespace {

using platform::RunMode;

// errDirNotWritable marks a write that failed because the target's
// directory may not be written here.
const platform::Error errDirNotWritable = platform::NewError("directory not writable");

// Linux gives up on a chain of symbolic links after 40 as well (ELOOP).
constexpr int maxLinkHops = 40;
// Attempts at a fresh temporary name before giving up; a clash means a file
// left behind by an earlier process with the same PID.
constexpr int maxTempAttempts = 100;

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// followLinks returns the path a write to path would land on: the final
// target of a chain of symbolic links. A missing target (a dangling link) is
// returned as it is, to be created, as opening the link for writing would.
platform::Result<std::string> followLinks(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < maxLinkHops; hop++) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return p;
      }
      return platform::Errorf("stat {}: {}", p, platform::ErrnoText(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      return p;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) {
      return platform::Errorf("readlink {}: {}", p, platform::ErrnoText(errno));
    }
    if (static_cast<size_t>(n) >= target.size()) {
      // The link changed between lstat and readlink; read it again.
      continue;
    }
    target.resize(static_cast<size_t>(n));
    p = target.starts_with('/') ? target : dirName(p) + "/" + target;
  }
  return platform::Errorf("resolve {}: too many levels of symbolic links", path);
}

// writeInPlace gives target the content data by overwriting it where it is.
// It is the way to change a file that is itself a mount point (`ip netns
// exec` and container runtimes bind-mount /etc/resolv.conf), which nothing
// can be renamed over. The old bytes are read first; a write that fails
// part-way puts them back, so the file is never left half-written unless
// that second write fails too, which the error then says.
platform::Error writeInPlace(const std::string& target, std::string_view data) {
  auto original = readFile(target);
  if (!original.Ok()) {
    return original.GetError();
  }
  platform::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    return platform::Errorf("open {}: {}", target, platform::ErrnoText(errno));
  }
  platform::Error err = platform::WriteAll(fd.Get(), data, target);
  if (err.Ok() && ::fsync(fd.Get()) != 0) {
    err = platform::Errorf("sync {}: {}", target, platform::ErrnoText(errno));
  }
  if (err.Ok()) {
    return {};
  }
  // Truncating freed the old blocks, so on a full file system the old bytes
  // fit again.
  platform::Error back;
  if (::ftruncate(fd.Get(), 0) != 0 || ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
    back = platform::Errorf("truncate {}: {}", target, platform::ErrnoText(errno));
  } else {
    back = platform::WriteAll(fd.Get(), original.Value(), target);
  }
  if (back.Failed()) {
    return platform::Wrapf(err, "{} (writing back the old content failed as well: {})", err, back);
  }
  return err;
}

void restoreResolvConf(const resolvFiles& files) {
  struct stat st;
  if (::lstat(files.backup.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The host's file was a symbolic link, replaced by a regular file for
    // the tunnel: the link goes back whole, in one rename.
    if (::rename(files.backup.c_str(), files.live.c_str()) != 0) {
      platform::Logf("[zarnvpn] dns: restore: cannot write {}: {}", files.live,
                     platform::ErrnoText(errno));
      return;
    }
    platform::Logf("[zarnvpn] dns: restored {} from backup", files.live);
    return;
  }
  auto saved = readFile(files.backup);
  if (!saved.Ok()) {
    platform::Logf("[zarnvpn] dns: restore: cannot read backup {}: {}", files.backup,
                   saved.GetError());
    return;
  }
  if (auto err = replaceFile(files.live, saved.Value()); err.Failed()) {
    // The backup stays: it is the only copy of the host's own settings.
    platform::Logf("[zarnvpn] dns: restore: cannot write {}: {}", files.live, err);
    return;
  }
  // A backup that cannot be deleted is harmless: the next run keeps it and
  // restores from it again.
  ::unlink(files.backup.c_str());
  platform::Logf("[zarnvpn] dns: restored {} from backup", files.live);
}

}  // namespace

platform::Error replaceFile(const std::string& path, std::string_view data) {
  auto resolved = followLinks(path);
  if (!resolved.Ok()) {
    return resolved.GetError();
  }
  return replaceFileAt(resolved.Value(), data);
}

platform::Error replaceFileAt(const std::string& target, std::string_view data) {
  struct stat old;
  bool exists = ::lstat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    return platform::Errorf("stat {}: {}", target, platform::ErrnoText(errno));
  }
  // A symbolic link is replaced by a file of its own, not one that takes
  // over its target's owner and mode.
  bool keepOwner = exists && S_ISREG(old.st_mode);

  // The temporary file sits beside the target so that the rename stays on
  // one file system and is atomic.
  std::string prefix = dirName(target) + "/." + baseName(target) + ".zodoriz-tmp-" +
                       std::to_string(::getpid()) + "-";
  std::string tmp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < maxTempAttempts && !fd.Valid(); attempt++) {
    tmp = prefix + std::to_string(attempt);
    // Mode 0644 less the umask is what a new target gets; an existing one's
    // mode is copied below.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid() && errno != EEXIST) {
      int e = errno;
      if (e == EACCES || e == EPERM || e == EROFS) {
        return platform::Wrapf(errDirNotWritable, "create {}: {}", tmp, platform::ErrnoText(e));
      }
      return platform::Errorf("create {}: {}", tmp, platform::ErrnoText(e));
    }
  }
  if (!fd.Valid()) {
    return platform::Errorf("create {}: {}", tmp, std::strerror(EEXIST));
  }
  auto removeTmp = platform::Defer([&] { ::unlink(tmp.c_str()); });

  if (auto err = platform::WriteAll(fd.Get(), data, tmp); err.Failed()) {
    return err;
  }
  if (keepOwner) {
    struct stat now;
    if (::fstat(fd.Get(), &now) != 0) {
      return platform::Errorf("stat {}: {}", tmp, platform::ErrnoText(errno));
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      return platform::Errorf("chown {}: {}", tmp, platform::ErrnoText(errno));
    }
    // After the chown, which may clear set-id bits.
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) {
      return platform::Errorf("chmod {}: {}", tmp, platform::ErrnoText(errno));
    }
  }
  // The data must be on disk before the rename makes it the target: after a
  // crash the name must never point at an empty file.
  if (::fsync(fd.Get()) != 0) {
    return platform::Errorf("sync {}: {}", tmp, platform::ErrnoText(errno));
  }
  if (::close(fd.Release()) != 0) {
    return platform::Errorf("close {}: {}", tmp, platform::ErrnoText(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int renameErr = errno;
    if (!keepOwner || (renameErr != EBUSY && renameErr != EXDEV)) {
      return platform::Errorf("rename {} to {}: {}", tmp, target, std::strerror(renameErr));
    }
    // The target is a mount point of its own (EBUSY), or on another mount
    // than its directory (EXDEV): it can only be overwritten where it is.
    // The temporary file goes first, to give its space back.
    ::unlink(tmp.c_str());
    removeTmp.Dismiss();
    return writeInPlace(target, data);
  }
  removeTmp.Dismiss();
  // Make the rename itself durable. The target already has its new content,
  // so a failure here is not reported: the caller must not think nothing
  // changed.
  platform::UniqueFd dir(::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) {
    ::fsync(dir.Get());
  }
  return {};
}

resolvFiles hostResolvFiles() { return {resolvConfPath, resolvBackupPath}; }

std::string detectDNSBackendAt(const std::string& stubPath) {
  if (!platform::LookPath("resolvectl").Ok()) {
    return "file";
  }
  auto res =
      platform::Run("systemctl", {"is-active", "--quiet", "systemd-resolved"}, RunMode::Combined);
  // A quiet query prints nothing for an inactive unit, and a systemctl that
  // cannot start prints nothing either: both still mean resolvectl.
  if (res.err.Ok() || res.output.empty()) {
    return "resolvectl";
  }
  struct stat st;
  return ::stat(stubPath.c_str(), &st) == 0 ? "resolvectl" : "file";
}

platform::Result<RestoreFunc> applyDNSResolvectl(const std::string& ifName,
                                                 const std::vector<std::string>& dns) {
  std::vector<std::string> args = {"dns", ifName};
  args.insert(args.end(), dns.begin(), dns.end());
  auto res = platform::Run("resolvectl", args, RunMode::Combined);
  if (res.err.Failed()) {
    return platform::Wrapf(res.err, "resolvectl dns: {} ({})", res.err,
                           platform::TrimSpace(res.output));
  }
  res = platform::Run("resolvectl", {"domain", ifName, "~."}, RunMode::Combined);
  if (res.err.Failed()) {
    // Undo the servers just set: the caller gets no restore function.
    platform::Run("resolvectl", {"revert", ifName}, RunMode::Discard);
    return platform::Wrapf(res.err, "resolvectl domain: {} ({})", res.err,
                           platform::TrimSpace(res.output));
  }
  for (const std::string& server : dns) {
    platform::Logf("[zarnvpn] dns: add {} (resolvectl on {})", server, ifName);
  }
  return RestoreFunc([ifName] {
    auto res = platform::Run("resolvectl", {"revert", ifName}, RunMode::Combined);
    if (res.err.Failed()) {
      platform::Logf("[zarnvpn] dns: resolvectl revert {}: {} ({})", ifName, res.err,
                     platform::TrimSpace(res.output));
      return;
    }
    platform::Logf("[zarnvpn] dns: reverted resolvectl on {}", ifName);
  });
}

void recoverResolvConfAt(const resolvFiles& files) {
  struct stat st;
  if (::lstat(files.backup.c_str(), &st) != 0) {
    return;
  }
  auto live = readFile(files.live);
  if (live.Ok() && platform::HasPrefix(live.Value(), resolvBanner)) {
    // The file is still the one an earlier run generated: the backup is the
    // host's own, and writing a second generated file over this one would
    // bury it.
    platform::Logf("[zarnvpn] dns: {} was left by a run that did not restore it", files.live);
    restoreResolvConf(files);
    return;
  }
  // Someone wrote the live file after the backup was taken (a DHCP client,
  // the user): the backup is older and must never be written over it. It is
  // kept under another name, so that nothing is lost.
  std::string aside = fmt::format("{}.stale-{}", files.backup, ::time(nullptr));
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0 && n < maxTempAttempts; n++) {
    aside = fmt::format("{}.stale-{}-{}", files.backup, ::time(nullptr), n);
  }
  if (::rename(files.backup.c_str(), aside.c_str()) != 0) {
    platform::Logf("[zarnvpn] dns: backup {} is older than {} but cannot be set aside: {}",
                   files.backup, files.live, platform::ErrnoText(errno));
    return;
  }
  platform::Logf("[zarnvpn] dns: backup {} is older than {}; set aside as {}", files.backup,
                 files.live, aside);
}

void RecoverResolvConf() { recoverResolvConfAt(hostResolvFiles()); }

void ForgetLinkDNS(const std::string& ifName) {
  if (platform::LookPath("resolvectl").Ok()) {
    platform::Run("resolvectl", {"revert", ifName}, RunMode::Discard);
  }
}

std::string buildResolvConf(std::string_view previous, const std::vector<std::string>& dns) {
  std::string out = resolvBanner;
  for (const std::string& server : dns) {
    out += "nameserver " + server + "\n";
  }
  for (const std::string& line : platform::SplitString(previous, "\n")) {
    if (platform::HasPrefix(platform::TrimSpace(line), "nameserver")) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

platform::Result<RestoreFunc> applyDNSFileAt(const resolvFiles& files,
                                             const std::vector<std::string>& dns) {
  auto previous = readFile(files.live);
  if (!previous.Ok()) {
    return platform::Wrapf(previous.GetError(), "read {}: {}", files.live, previous.GetError());
  }
  struct stat st;
  bool madeBackup = false;
  if (::lstat(files.backup.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = replaceFile(files.backup, previous.Value()); err.Failed()) {
      return platform::Wrapf(err, "backup {}: {}", files.live, err);
    }
    madeBackup = true;
  } else {
    // An existing backup holds the host's own settings from before an
    // earlier apply (this run's, or a run that never restored): keep it.
    platform::Logf("[zarnvpn] dns: backup {} already exists, not overwriting", files.backup);
  }
  for (const std::string& server : dns) {
    platform::Logf("[zarnvpn] dns: add {} (resolv.conf)", server);
  }
  std::string content = buildResolvConf(previous.Value(), dns);
  platform::Error err = replaceFile(files.live, content);
  if (err.Ok()) {
    return RestoreFunc([files] { restoreResolvConf(files); });
  }
  // Only a directory this process may not write is worked around; a file
  // that is not root's is left alone, as it always is.
  if (madeBackup && platform::Is(err, errDirNotWritable) &&
      replaceLinkByFile(files, content).Ok()) {
    return RestoreFunc([files] { restoreResolvConf(files); });
  }
  if (madeBackup) {
    // Nothing changed: a backup left now would be set aside by every later
    // run as if it held something.
    ::unlink(files.backup.c_str());
  }
  return platform::Wrapf(err, "write {}: {}", files.live, err);
}

platform::Error replaceLinkByFile(const resolvFiles& files, std::string_view content) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(files.live.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
    return platform::NewError("not a symbolic link");
  }
  target.resize(static_cast<size_t>(n));
  // The live file is a symbolic link into a directory this process may not
  // write (systemd-resolved's own, say): the backup becomes the same link,
  // and the link itself is replaced by a regular file, atomically; the
  // restore renames the backup back over it.
  ::unlink(files.backup.c_str());
  if (::symlink(target.c_str(), files.backup.c_str()) != 0) {
    return platform::Errorf("symlink {}: {}", files.backup, platform::ErrnoText(errno));
  }
  if (auto err = replaceFileAt(files.live, content); err.Failed()) {
    return err;
  }
  platform::Logf("[zarnvpn] dns: {} links to {}, which cannot be written; replaced the link by a "
                 "file until the tunnel ends",
                 files.live, target);
  return {};
}

platform::Result<RestoreFunc> applyDNSAt(const std::string& ifName,
                                         const std::vector<std::string>& dns,
                                         const std::string& stubPath, const resolvFiles& files) {
  if (dns.empty()) {
    return RestoreFunc([] {});
  }
  for (const std::string& server : dns) {
    if (!parseIP(server)) {
      return platform::Errorf("invalid DNS server address {}", platform::Quote(server));
    }
  }
  if (detectDNSBackendAt(stubPath) == "resolvectl") {
    auto applied = applyDNSResolvectl(ifName, dns);
    if (applied.Ok()) {
      return applied;
    }
    // resolvectl is installed but cannot apply (systemd-resolved stopped,
    // or refusing): left there, every name would go to the LAN's resolver
    // outside the tunnel. The file is the way that still works.
    platform::Logf("[zarnvpn] dns: resolvectl cannot apply ({}); using {} instead",
                   applied.GetError(), files.live);
  }
  return applyDNSFileAt(files, dns);
}

platform::Result<std::string> dnsLockNameAt(const std::string& live) {
  auto file = platform::Identify(live);
  if (file.Ok() && file->mountRoot) {
    return fmt::format("dns-{}-{}", file->id.dev, file->id.ino);
  }
  std::string dir = dirName(live);
  auto d = platform::Identify(dir);
  if (!d.Ok()) {
    return d.GetError();
  }
  return fmt::format("dns-{}-{}", d->id.dev, d->id.ino);
}

platform::Result<std::string> DNSLockName() { return dnsLockNameAt(resolvConfPath); }

platform::Result<RestoreFunc> ApplyDNS(const std::string& ifName,
                                       const std::vector<std::string>& dns) {
  return applyDNSAt(ifName, dns, resolvedStubPath, hostResolvFiles());
}

}  // namespace route
