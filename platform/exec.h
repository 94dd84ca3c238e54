#pragma once

// The child-process runner. Programs are started from an argument vector
// through posix_spawn, never through a shell, with the parent's environment,
// an empty signal mask and default signal dispositions. Every child is waited
// for before the call returns, on every path.

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class RunMode {
  Discard,   // standard output and error go to /dev/null
  Output,    // standard output captured, standard error discarded
  Combined,  // standard output and error interleaved in one buffer
};

struct RunResult {
  Error err;           // success, "exit status N", "signal: <name>", or the start failure
  std::string output;  // what the mode captured, also when err is set
};

// LookPath finds name on PATH (a name with a slash is used as it is). Fails
// with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Run starts program (a path, or a name looked up on PATH) with args after
// argv[0] and waits for it. A non-zero exit gives "exit status N".
RunResult Run(const std::string& program, const std::vector<std::string>& args, RunMode mode);

}  // namespace platform
