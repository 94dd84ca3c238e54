#pragma once

// Files that keep the host whole: written whole or not at all, read only
// when nobody else could have written them, and locked against a second
// run.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// ErrLocked is what TryLockFile returns (wrapped) when another process holds
// the lock.
inline const Error ErrLocked = NewError("locked");

// ErrReadOnly is what EnsurePrivateDir and TryLockFile return (wrapped) when
// the file system is mounted read-only.
inline const Error ErrReadOnly = NewError("read-only file system");

// WriteAll writes all of data to fd, retrying after a signal. The error
// names the file as name: "write <name>: <reason>".
Error WriteAll(int fd, std::string_view data, const std::string& name);

// ReadFile returns the whole file at path (following symbolic links).
// Fails with "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// ReadPrivateFile returns the file at path when it is a regular file (not a
// symbolic link) of this process's user that no one else may write, and at
// most maxSize bytes long; nullopt when there is none. Anything else fails,
// naming why.
Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, off_t maxSize);

// WritePrivateFileAtomic replaces path by a file of mode 0600 holding data:
// written to path + ".tmp", synced, then renamed over it, so a crash or a
// power cut leaves the old file or the new one, never a part. Fails naming
// the step; the temporary file is removed then.
Error WritePrivateFileAtomic(const std::string& path, std::string_view data);

// RemoveFile deletes path; one that is not there is no error.
Error RemoveFile(const std::string& path);

// EnsurePrivateDir makes sure path is a directory that only this process's
// user may write: it is created mode 0700 when missing; one that exists
// must be a real directory (not a symbolic link) owned by this user,
// without group or world write permission. A read-only file system wraps
// ErrReadOnly.
Error EnsurePrivateDir(const std::string& path);

// TryLockFile opens (creating, mode 0600) and locks path exclusively
// without waiting, and writes this process's PID into it. Another holder
// wraps ErrLocked; LockHolder then names it. A lock file removed and made
// anew between the open and the lock is opened again, so the lock held is
// always the one on the name.
Result<UniqueFd> TryLockFile(const std::string& path);

// LockHolder returns the PID a holder wrote into the lock file at path; 0
// when unknown.
int64_t LockHolder(const std::string& path);

// FileIdentity names one file on this host: its device and inode numbers.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Identify returns the identity of path itself (a symbolic link is not
// followed), and whether it is the root of a mount of its own (a file
// bind-mounted over another).
struct Identified {
  FileIdentity id;
  bool mountRoot = false;
};
Result<Identified> Identify(const std::string& path);

// NetnsCookie returns the network namespace cookie of the calling thread:
// a number the kernel gives each namespace and never gives another, unlike
// its inode number, which a new namespace may reuse.
Result<uint64_t> NetnsCookie();

}  // namespace platform
