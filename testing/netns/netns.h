#pragma once

// Network namespaces for tests that need TUN devices, routes, addresses or
// their own /etc/resolv.conf without touching the machine's own.
//
// A Namespace is a named namespace ("ip netns add rzt-<pid>-<n>") that is
// removed when the object goes, together with the files made for it. A Pair
// is two of them, "-cli" and "-srv", joined by a veth link on 198.18.0.0/15:
// the client end is 198.18.x.1/24, the server end 198.18.x.2/24.
//
// Code runs inside a namespace in two ways: Run calls a function on a thread
// of its own that has joined the namespace (setns affects only the calling
// thread; sockets, devices and threads made there stay in the namespace), and
// Spawn starts a program through `ip netns exec`. Names carry the creating
// process's PID, so that CleanStale can remove what a crashed run left behind
// without touching the namespaces of test processes still running.
//
// Needs root. Destroy every Child before its Namespace: a namespace that a
// process still lives in loses its name but lives on until the process ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/exec.h"
#include "platform/unique_fd.h"

namespace netns {

// ExitStatus is how a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // the killing signal, 0 when it exited
  bool Exited() const { return signal == 0; }
};

// Child is a process started by Namespace::Spawn. Move-only; destroying a
// child that has not been waited for kills it (SIGKILL) and waits for it.
// One thread at a time.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Pid is the process ID; `ip netns exec` execs the program itself, so it
  // is the program's PID once it runs.
  pid_t Pid() const { return pid; }

  // Signal sends sig to the process. Fails after the child was waited for.
  platform::Error Signal(int sig) const;

  // Wait waits for the child to end and returns how; later calls return the
  // same. Fails only if waiting is impossible.
  platform::Result<ExitStatus> Wait();

  // WaitFor waits at most d; fails with platform::ErrDeadlineExceeded if the
  // child still runs then (it keeps running).
  platform::Result<ExitStatus> WaitFor(std::chrono::milliseconds d);

 private:
  friend class Namespace;
  Child(pid_t pid, platform::UniqueFd pidfd) : pid(pid), pidfd(std::move(pidfd)) {}
  void reap();

  pid_t pid = -1;
  platform::UniqueFd pidfd;  // readable once the child has ended
  bool waited = false;
  ExitStatus status;
};

// SpawnOptions adjusts the process Spawn starts.
struct SpawnOptions {
  // env entries "NAME=value" are added to the inherited environment,
  // replacing an inherited variable of the same name.
  std::vector<std::string> env;
  // outputPath, when set, receives standard output and standard error
  // (created or truncated); otherwise the child inherits the test's.
  std::string outputPath;
  // privateEtc shows the child /etc through an overlay: it reads the host's
  // files, but what it creates, changes or removes lands in EtcDir() only,
  // where the next private-/etc process of the namespace finds it again.
  bool privateEtc = false;
};

class Namespace {
 public:
  // Create adds a namespace named rzt-<pid>-<n> with lo up. Fails with the
  // text of `ip`. The first call of the process runs CleanStale.
  static platform::Result<std::unique_ptr<Namespace>> Create();

  // ~Namespace deletes the namespace, its /etc/netns/<name> directory and its
  // private /etc directory.
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& Name() const { return name; }

  // Run calls fn on a new thread that has joined the namespace and waits for
  // it to return. Fails (without calling fn) only if joining fails. gtest
  // assertions work inside fn; ASSERT_* leaves fn only.
  platform::Error Run(const std::function<void()>& fn) const;

  // Exec runs argv (a program looked up on PATH, then its arguments) inside
  // the namespace and waits for it, like platform::Run.
  platform::RunResult Exec(const std::vector<std::string>& argv, platform::RunMode mode) const;

  // Spawn starts argv inside the namespace without waiting for it: standard
  // input is /dev/null, the signal mask empty and the dispositions default.
  platform::Result<Child> Spawn(const std::vector<std::string>& argv,
                                const SpawnOptions& opts = {}) const;

  // SetResolvConf gives the namespace's processes their own
  // /etc/resolv.conf with this content: `ip netns exec` mounts
  // /etc/netns/<name>/resolv.conf over it, and processes with a private /etc
  // find it in EtcDir(). Call it while no private-/etc process runs.
  platform::Error SetResolvConf(const std::string& content) const;

  // EtcDir is the directory that holds what private-/etc processes wrote to
  // /etc: a file they created at /etc/x is EtcDir() + "/x".
  std::string EtcDir() const;

 private:
  friend class Pair;
  explicit Namespace(std::string name) : name(std::move(name)) {}
  static platform::Result<std::unique_ptr<Namespace>> createNamed(std::string name);
  platform::Error prepareEtc() const;

  std::string name;
  platform::UniqueFd nsFd;  // /run/netns/<name>, for setns
};

// Pair is two namespaces joined by a veth link: Client() has ClientDev()
// with ClientIP()/24, Server() has ServerDev() with ServerIP()/24, both up.
class Pair {
 public:
  // Create makes the namespaces rzt-<pid>-<n>-cli and -srv and the link.
  // Fails with the text of the step that failed; nothing is left behind.
  static platform::Result<std::unique_ptr<Pair>> Create();

  Namespace& Client() const { return *client; }
  Namespace& Server() const { return *server; }
  const std::string& ClientIP() const { return clientIP; }
  const std::string& ServerIP() const { return serverIP; }
  const std::string& ClientDev() const { return clientDev; }
  const std::string& ServerDev() const { return serverDev; }

 private:
  Pair() = default;
  std::unique_ptr<Namespace> client;
  std::unique_ptr<Namespace> server;
  std::string clientIP;
  std::string serverIP;
  std::string clientDev = "veth-cli";
  std::string serverDev = "veth-srv";
};

// CleanStale removes the namespaces rzt-<pid>-..., and the directories made
// for them, whose creating process no longer exists: what crashed runs of
// these tests left behind. Namespaces of live processes are left alone.
void CleanStale();

}  // namespace netns
