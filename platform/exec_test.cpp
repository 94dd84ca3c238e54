#include "platform/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/defer.h"
#include "platform/strings.h"
#include "testing/support/env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// tempDir is a fresh directory removed with everything in it.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "exec_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    path = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File(const std::string& name, const std::string& content, mode_t mode) const {
    std::string p = (path / name).string();
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path path;
};

TEST(RunTest, Modes) {
  const std::vector<std::string> both = {"-c", "echo out; echo err >&2"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RunMode mode;
    std::string wantErr;
    std::string wantOutput;
  };
  const Case cases[] = {
      {"discard", both, RunMode::Discard, "", ""},
      {"output only", both, RunMode::Output, "", "out\n"},
      {"combined", both, RunMode::Combined, "", "out\nerr\n"},
      {"exit status",
       {"-c", "echo partial; exit 3"},
       RunMode::Output,
       "exit status 3",
       "partial\n"},
      {"exit status discarded output", {"-c", "exit 255"}, RunMode::Discard, "exit status 255", ""},
      {"killed by a signal", {"-c", "kill -TERM $$"}, RunMode::Combined, "signal: Terminated", ""},
      // Standard input is /dev/null: sh reading it ends at once.
      {"stdin is empty", {"-c", "cat; echo done"}, RunMode::Output, "", "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult got = platform::Run("sh", c.args, c.mode);
    EXPECT_EQ(got.err.Message(), c.wantErr);
    EXPECT_EQ(got.output, c.wantOutput);
  }
}

TEST(RunTest, ArgumentsReachTheProgramVerbatim) {
  // No shell between us and the program: nothing is split, expanded or run.
  const std::vector<std::string> args = {"[%s]\n", "a b", "\"q\"", "'s'",  "$HOME",   "`id`",
                                         "; ls",   "",    "*",     "a\\b", "\xC3\xA9"};
  RunResult got = platform::Run("printf", args, RunMode::Output);
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  std::string want;
  for (size_t i = 1; i < args.size(); i++) {
    want += "[" + args[i] + "]\n";
  }
  EXPECT_EQ(got.output, want);
}

TEST(RunTest, LargeOutputIsReadWhole) {
  RunResult got = platform::Run("head", {"-c", "1000000", "/dev/zero"}, RunMode::Output);
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  EXPECT_EQ(got.output, std::string(1000000, '\0'));
}

TEST(RunTest, ChildIsAlwaysWaitedFor) {
  // The child closes its output long before it ends: Run must still wait for
  // its exit, report its status, and leave no zombie behind.
  for (RunMode mode : {RunMode::Output, RunMode::Combined, RunMode::Discard}) {
    RunResult got = platform::Run("sh", {"-c", "echo $$; exec >&- 2>&-; sleep 0.2; exit 4"}, mode);
    EXPECT_EQ(got.err.Message(), "exit status 4");
    if (mode == RunMode::Discard) {
      continue;
    }
    long long pid = 0;
    ASSERT_TRUE(ParseInt64(TrimSpace(got.output), pid)) << got.output;
    int status;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child is still ours to wait for";
  }
}

TEST(RunTest, ChildStartsWithDefaultSignals) {
  // The caller blocks SIGINT and ignores SIGPIPE, as main does; the child
  // must see neither.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {}, oldPipe;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  auto restore = Defer([&] {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
  });
  RunResult got = platform::Run("cat", {"/proc/self/status"}, RunMode::Output);
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  // Signals 1 to 31 only: glibc's spawn leaves its two internal real-time
  // signals (32, 33) ignored, and a program's own libc takes them over.
  auto mask = [&](const std::string& key) {
    size_t at = got.output.find("\n" + key + ":\t");
    EXPECT_NE(at, std::string::npos) << key;
    return std::strtoull(got.output.c_str() + at + key.size() + 3, nullptr, 16) &
           0x7FFFFFFFull;  // bit n-1 is signal n
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  EXPECT_EQ(mask("SigIgn"), 0u);
}

TEST(RunTest, ChildHasAProcessGroupOfItsOwn) {
  // A Ctrl+C reaches the terminal's foreground group: rozozid's, not the
  // children's, so a second one cannot kill an `ip` that teardown runs.
  RunResult got = platform::Run("sh", {"-c", "ps -o pgid= -p $$"}, RunMode::Output);
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  long long pgid = 0;
  ASSERT_TRUE(ParseInt64(TrimSpace(got.output), pgid)) << got.output;
  EXPECT_NE(pgid, ::getpgrp());
}

// pidIn reads the PID a test's shell printed first on its standard output.
pid_t pidIn(const std::string& output) {
  long long pid = 0;
  EXPECT_TRUE(ParseInt64(TrimSpace(output.substr(0, output.find('\n'))), pid)) << output;
  return static_cast<pid_t>(pid);
}

TEST(RunCaptureTest, Endings) {
  const CaptureLimits small{std::chrono::milliseconds(300), 10, 5};
  struct Case {
    const char* name;
    std::string script;
    std::string wantErr;  // "" for success
    std::string wantOut, wantErrOut;
  };
  const Case cases[] = {
      {"apart", "printf out; printf err >&2", "", "out", "err"},
      {"exit status", "printf partial; exit 3", "exit status 3", "partial", ""},
      {"signal", "kill -TERM $$", "signal: Terminated", "", ""},
      {"standard error is cut", "printf 0123456789 >&2", "", "", "01234"},
      {"too much output kills", "printf 0123456789A; exec sleep 30",
       "\"/bin/sh\" wrote more than 10 bytes", "0123456789", ""},
      {"timeout kills", "exec sleep 30", "\"/bin/sh\" ran longer than 300 ms", "", ""},
      {"timeout kills one that closed its output", "printf bye; exec >&- 2>&-; exec sleep 30",
       "\"/bin/sh\" ran longer than 300 ms", "bye", ""},
      {"no input", "read line || printf eof", "", "eof", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureResult got = RunCapture(Context(), "/bin/sh", {"-c", c.script}, small);
    EXPECT_EQ(got.err.Message(), c.wantErr);
    EXPECT_EQ(got.output, c.wantOut);
    EXPECT_EQ(got.errorOutput, c.wantErrOut);
  }
  CaptureResult slow = RunCapture(Context(), "/bin/sh", {"-c", "exec sleep 30"}, small);
  EXPECT_TRUE(Is(slow.err, ErrDeadlineExceeded)) << slow.err.Message();
}

TEST(RunCaptureTest, CancelKillsAndWaits) {
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  CaptureResult got = RunCapture(ctx, "/bin/sh", {"-c", "echo $$; exec sleep 30"}, {});
  canceller.join();
  EXPECT_TRUE(Is(got.err, ErrCanceled)) << got.err.Message();
  pid_t pid = pidIn(got.output);
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child is still ours to wait for";

  // Already cancelled: nothing is started.
  got = RunCapture(ctx, "/bin/sh", {"-c", "echo started"}, {});
  EXPECT_TRUE(Is(got.err, ErrCanceled));
  EXPECT_EQ(got.output, "");
}

TEST(RunCaptureTest, LargeOutputOnBothStreams) {
  // A child that fills standard error while this side waits for standard
  // output would hang were the two not read together.
  CaptureResult got = RunCapture(
      Context(), "/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 3000000 /dev/zero"},
      {std::chrono::milliseconds(30000), 3000000, 100});
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  EXPECT_EQ(got.output, std::string(3000000, '\0'));
  EXPECT_EQ(got.errorOutput, std::string(100, '\0'));
}

TEST(RunCaptureTest, PathIsNotLookedUp) {
  CaptureResult got = RunCapture(Context(), "sh", {"-c", "true"}, {});
  EXPECT_EQ(got.err.Message(), "fork/exec sh: No such file or directory");
}

TEST(LookPathTest, Table) {
  tempDir first, second;
  first.File("tool", "#!/bin/sh\necho first\n", 0644);  // not executable: skipped
  std::string tool = second.File("tool", "#!/bin/sh\necho second \"$@\"\n", 0755);
  std::filesystem::create_directory(first.path / "dirtool");
  ::chmod((first.path / "dirtool").c_str(), 0755);
  std::string noShebang = second.File("noshebang", "echo hi\n", 0755);
  support::ScopedEnv path(
      "PATH", first.path.string() + ":" + second.path.string() + ":" + std::getenv("PATH"));

  struct Case {
    const char* name;
    std::string program;
    std::string wantPath;  // "" when an error is expected
    std::string wantErr;
  };
  const Case cases[] = {
      {"first executable on PATH", "tool", tool, ""},
      {"path with a slash is used as it is", tool, tool, ""},
      {"missing", "rozozid-no-such-tool", "",
       "exec: \"rozozid-no-such-tool\": executable file not found in $PATH"},
      {"directory is not a program", "dirtool", "",
       "exec: \"dirtool\": executable file not found in $PATH"},
      {"missing path", "/nonexistent/tool", "",
       "exec: \"/nonexistent/tool\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.program);
    if (c.wantPath.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(), c.wantErr);
      // Run fails the same way, before starting anything.
      RunResult r = platform::Run(c.program, {}, RunMode::Combined);
      EXPECT_EQ(r.err.Message(), c.wantErr);
      EXPECT_EQ(r.output, "");
    } else {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value(), c.wantPath);
    }
  }
  RunResult r = platform::Run("tool", {"x y"}, RunMode::Output);
  EXPECT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_EQ(r.output, "second x y\n");
  // The kernel refuses a script without "#!"; no shell is tried instead.
  r = platform::Run(noShebang, {}, RunMode::Output);
  EXPECT_EQ(r.err.Message(), "fork/exec " + noShebang + ": Exec format error");
}

}  // namespace
}  // namespace platform

TEST(LookPathTest, SkipsEmptyAndRelativePathEntries) {
  // A root process must never pick up a program from its working directory
  // because PATH holds an empty or relative entry.
  support::ScopedEnv path("PATH", ":.:bin");
  EXPECT_FALSE(platform::LookPath("sh").Ok());
}
