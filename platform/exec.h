#pragma once

// The child-process runner. Programs are started from an argument vector
// through posix_spawn, never through a shell, with the parent's environment,
// an empty signal mask and default signal dispositions. Every child is waited
// for before the call returns, on every path.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/notify.h"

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

// CaptureLimits bound what RunCapture waits for and keeps.
struct CaptureLimits {
  // The child's whole run; past it, it is killed.
  std::chrono::milliseconds timeout{60000};
  // Standard output past maxOutput bytes kills the child: what it has left
  // to say is not wanted. Standard error past maxErrorOutput is cut.
  size_t maxOutput = 1 << 20;
  size_t maxErrorOutput = 4096;
};

struct CaptureResult {
  // success; "exit status N" or "signal: <name>" as Run gives them;
  // ErrCanceled when ctx was cancelled, an error wrapping
  // ErrDeadlineExceeded when the timeout ran out, one naming the limit when
  // the output passed it (the child killed and waited for in all three); or
  // the start failure.
  Error err;
  int exitStatus = -1;      // the child's exit status, -1 unless it exited
  std::string output;       // standard output, at most maxOutput bytes
  std::string errorOutput;  // standard error, at most maxErrorOutput bytes
};

// RunCapture runs the program at path (never looked up on PATH) with args
// after argv[0], standard input from /dev/null, and captures its standard
// output and error apart. Cancelling ctx from any thread kills the child at
// once.
CaptureResult RunCapture(const Context& ctx, const std::string& path,
                         const std::vector<std::string>& args, const CaptureLimits& limits);

}  // namespace platform
