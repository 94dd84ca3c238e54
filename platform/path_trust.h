#pragma once

// Whether a file may be trusted as root: whether anyone but root could have
// put it there or could change it. The rule is the one sudo applies to its
// plugins.

#include <string>

#include "platform/error.h"

namespace platform {

// CheckTrustedFile succeeds when path names a regular file that only root
// can have written or can replace: the file and every directory on the way
// to it from / are owned by root and writable by neither group nor others.
// A directory writable by others that is sticky (as /tmp) still counts as
// safe: there only an entry's owner can rename or remove it, and each entry
// on the way is itself required to be root's. Symbolic links on the way are
// followed, and each must be root's and lie in a directory that passes.
// path must be absolute. Fails with why not, naming the place:
// "/opt/x/libexec is owned by uid 1000, not root", "/opt/x/libexec/f is
// writable by group or others (mode 0775)", or the system's error.
Error CheckTrustedFile(const std::string& path);

}  // namespace platform
