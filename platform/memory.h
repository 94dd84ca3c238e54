#pragma once

// Giving resident memory back to the kernel once start-up is over.

#include <cstddef>

#include "platform/error.h"

namespace platform {

struct Released {
  size_t codeBytes = 0;  // resident code and read-only file pages let go
  size_t mappings = 0;   // mappings they were taken from
};

// ReleaseStartupMemory lets go of what start-up left resident and the
// steady state does not use:
//   - the free memory malloc still holds in its arenas;
//   - this process's references to the pages of program and library code
//     and read-only data that start-up touched (option parsing, TLS set-up,
//     the server lists). The pages stay in the page cache; the kernel maps a
//     page again, from the file, when it is next used.
// Only mappings that are read-only, private, backed by a file and hold no
// private copy of any page are touched, so nothing the process wrote can be
// lost; a debugger's breakpoints live in such private copies and are kept.
// Call it while no other thread loads or unloads a shared library: the
// mappings are read first and released after.
Result<Released> ReleaseStartupMemory();

}  // namespace platform
