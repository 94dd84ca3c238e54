#pragma once

// Test support: run a test body as root inside a fresh, private network
// namespace and a private mount namespace, so that routes, interfaces and
// /etc changes made by the body are visible to it alone and vanish with it.
//
// Run forks a child that unshares both namespaces, makes every mount private
// (nothing propagates back to the host), mounts a tmpfs over /etc holding a
// copy of the host's /etc, brings the loopback interface up and then runs the
// body. The namespaces belong to the child alone: when it exits, on any path
// (return, failed assertion, crash), the kernel tears them down. The parent
// waits for the child and reports how it ended.
//
// Call Run only from a single-threaded process (a gtest binary is): the child
// is a fork. Output the body writes to stdout and stderr appears in the
// parent's output; both are flushed before the fork and before the child
// exits.

#include <functional>
#include <string>

#include "platform/error.h"

namespace hostns {

// Available reports whether this process can create namespaces (it runs as
// root). Tests skip themselves when it is false.
bool Available();

// Run runs body in a child process inside new network and mount namespaces
// as described above. Returns success when body returned true; otherwise an
// error naming the setup step that failed, "test body failed", or the signal
// that killed the child.
platform::Error Run(const std::function<bool()>& body);

// MountTmpfs mounts a new tmpfs at dir with the given mount options (for
// example "size=8k,mode=0755"). For use inside Run only.
platform::Error MountTmpfs(const std::string& dir, const std::string& options);

// BindMount mounts src at dst, read-only when readOnly is set. For use inside
// Run only.
platform::Error BindMount(const std::string& src, const std::string& dst, bool readOnly);

}  // namespace hostns
