#pragma once

// Least privilege for a process that starts as root. A VPN client needs
// CAP_NET_ADMIN for its TUN device and for `ip`, and little else; what it
// does not need, a hostile server that found a flaw in its parsers could not
// use either.

#include <span>

#include "platform/error.h"

namespace platform {

// KeepOnlyCapabilities lowers the calling thread's effective, permitted and
// inheritable capabilities to those of keep that it has, clears its ambient
// set, removes every other capability from its bounding set (where it may:
// that takes CAP_SETPCAP, which a service manager may already have removed
// along with the rest), and sets no_new_privs. Children it runs afterwards
// (`ip`, `resolvectl`) get at most keep, also as root: under no_new_privs an
// exec never widens the permitted set. Returns the failing step's error.
// Call it from the main thread before any other thread exists, which then
// inherit the result; it is never undone.
Error KeepOnlyCapabilities(std::span<const int> keep);

// RefuseUnusedSyscalls installs, on every thread of the process at once, a
// seccomp filter that fails with EPERM the system calls a VPN client never
// makes: debugging other processes, mounting and namespaces, loading kernel
// code (modules, kexec, bpf), the kernel keyrings, setting the clock or the
// host name, io_uring (whose operations bypass the filter) and the like.
// System calls of another architecture's ABI end the process. Children
// inherit the filter. Requires no_new_privs (KeepOnlyCapabilities) or
// CAP_SYS_ADMIN. Returns the error of the step that failed; nothing is
// installed then.
Error RefuseUnusedSyscalls();

// HasEffectiveCapability reports whether the calling thread may use cap now
// (its effective set holds it); false when the set cannot be read.
bool HasEffectiveCapability(int cap);

// CheckOpenReadWrite opens path for reading and writing and closes it again:
// whether this process could open it, as a device it needs. Returns
// "open PATH: <strerror>" when it cannot.
Error CheckOpenReadWrite(const char* path);

}  // namespace platform
