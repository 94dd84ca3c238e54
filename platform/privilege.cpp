#include "platform/privilege.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/owned.h"

namespace platform {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// capSets reads or writes the calling thread's three sets. glibc has no
// wrapper for capget/capset; libcap would be a dependency for two calls.
struct capSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

bool has(const __user_cap_data_struct (&set)[_LINUX_CAPABILITY_U32S_3], int cap,
         uint32_t __user_cap_data_struct::*field) {
  return (set[cap / 32].*field & (1u << (cap % 32))) != 0;
}

// The system calls refused once the tunnel is up, by name: libseccomp
// resolves each for this architecture and skips those it does not have.
// Grouped by purpose, several to a line.
// clang-format off
constexpr const char* refused[] = {
    // Other processes' memory and descriptors.
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_getfd",
    // Mounts, roots and namespaces.
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr", "setns", "unshare",
    // Kernel code and the machine itself.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot",
    "bpf", "perf_event_open", "userfaultfd", "iopl", "ioperm", "swapon", "swapoff", "acct",
    "quotactl", "quotactl_fd", "syslog", "vhangup", "lookup_dcookie", "uselib", "nfsservctl",
    // Keys, clocks, names.
    "keyctl", "add_key", "request_key", "settimeofday", "clock_settime", "clock_adjtime",
    "adjtimex", "sethostname", "setdomainname",
    // Files by handle, around path permission checks.
    "open_by_handle_at", "name_to_handle_at",
    // io_uring runs operations the filter never sees.
    "io_uring_setup", "io_uring_enter", "io_uring_register",
};
// clang-format on

// LeakSanitizer, in AddressSanitizer builds, stops the threads with ptrace
// for its check at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool leakCheckerTracesThreads = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool leakCheckerTracesThreads = true;
#else
constexpr bool leakCheckerTracesThreads = false;
#endif
#else
constexpr bool leakCheckerTracesThreads = false;
#endif

using FilterPtr = std::unique_ptr<void, FreeWith<seccomp_release>>;

}  // namespace

Error KeepOnlyCapabilities(std::span<const int> keep) {
  capSets now;
  if (::syscall(SYS_capget, &now.header, now.data) != 0) {
    return Errorf("capget: {}", errnoText(errno));
  }
  auto kept = [&](int cap) {
    for (int k : keep) {
      if (k == cap) {
        return true;
      }
    }
    return false;
  };
  // The bounding set first, while CAP_SETPCAP may still be effective.
  bool mayDrop = has(now.data, CAP_SETPCAP, &__user_cap_data_struct::effective);
  for (int cap = 0; cap <= CAP_LAST_CAP; cap++) {
    if (kept(cap) || ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) {
      continue;
    }
    if (mayDrop && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return Errorf("drop capability {} from the bounding set: {}", cap, errnoText(errno));
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Errorf("clear ambient capabilities: {}", errnoText(errno));
  }
  capSets want;
  for (int cap : keep) {
    if (has(now.data, cap, &__user_cap_data_struct::permitted)) {
      want.data[cap / 32].permitted |= 1u << (cap % 32);
      want.data[cap / 32].effective |= 1u << (cap % 32);
    }
  }
  if (::syscall(SYS_capset, &want.header, want.data) != 0) {
    return Errorf("capset: {}", errnoText(errno));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("set no_new_privs: {}", errnoText(errno));
  }
  return Error();
}

Error RefuseUnusedSyscalls() {
  FilterPtr filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) {
    return NewError("seccomp: cannot create a filter");
  }
  // libseccomp's filter checks the architecture first: a 32-bit or x32
  // system call, whose numbers differ, would otherwise pass a list of
  // names resolved for this one.
  int rc = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (rc == 0) {
    // Every thread, the pump's included, not only the calling one.
    rc = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1);
  }
  for (const char* name : refused) {
    if (leakCheckerTracesThreads && std::string_view(name) == "ptrace") {
      continue;
    }
    int nr = seccomp_syscall_resolve_name(name);
    if (rc == 0 && nr != __NR_SCMP_ERROR) {
      rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), nr, 0);
    }
  }
  if (rc == 0) {
    rc = seccomp_load(filter.get());
  }
  if (rc != 0) {
    return Errorf("seccomp: {}", errnoText(-rc));
  }
  return Error();
}

bool HasEffectiveCapability(int cap) {
  capSets now;
  if (cap < 0 || cap > CAP_LAST_CAP || ::syscall(SYS_capget, &now.header, now.data) != 0) {
    return false;
  }
  return has(now.data, cap, &__user_cap_data_struct::effective);
}

Error CheckOpenReadWrite(const char* path) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return Errorf("open {}: {}", path, ErrnoText(errno));
  }
  ::close(fd);
  return Error();
}

}  // namespace platform
