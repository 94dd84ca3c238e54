/*
 * Creates, enters and removes named network namespaces for tests by running the `ip` tool, and
 * joins two of them with a veth link. Each name carries this process's PID and a number from
 * nextID; cleanStale reads that PID back to find leftovers in /run/netns, /etc/netns and /tmp
 * whose creator has gone. A Namespace keeps a descriptor of /run/netns/<name> for setns in Run,
 * while Exec and Spawn go through `ip netns exec`. Spawn returns a Child that holds a pidfd for
 * timed waits and, if never waited for, is killed and reaped when destroyed. A private /etc lives
 * in /tmp/<name>.etc, with upper and work directories that Spawn passes on the command line ahead
 * of the program.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/strings.h"

// Spawn copies the inherited environment from this array.
extern char** environ;

namespace netns {

namespace {

namespace fs = std::filesystem;

// Every name this code creates starts with this prefix, and creatorPid only parses names that
// carry it.
constexpr const char* prefix = "rzt-";
constexpr const char* netnsRunDir = "/run/netns";
constexpr const char* netnsEtcDir = "/etc/netns";

// Atomic, so that calls from several threads still get distinct numbers; Pair::Create takes one
// number for both of its namespaces and for its subnet.
std::atomic<int> nextID{0};

platform::Error sysError(const std::string& step, int err) {
  return platform::Errorf("{}: {}", step, std::strerror(err));
}

platform::Error runIP(const std::vector<std::string>& args) {
  // Combined mode, so that the error carries whatever `ip` printed, trimmed, after the arguments.
  platform::RunResult r = platform::Run("ip", args, platform::RunMode::Combined);
  if (r.err.Failed()) {
    return platform::Wrapf(r.err, "ip {}: {} ({})", platform::JoinStrings(args, " "), r.err,
                           platform::TrimSpace(r.output));
  }
  return platform::Error();
}

// For the namespace rzt-1234-0 this gives /tmp/rzt-1234-0.etc. staleNames finds these roots in
// /tmp by their ".etc" suffix.
std::string privateEtcRoot(const std::string& name) { return "/tmp/" + name + ".etc"; }

platform::Error writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Checked only after close, so that a failure to flush the buffered content is reported as well.
  if (!out) {
    return platform::Errorf("write {}: failed", path);
  }
  return platform::Error();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload never throws; a path that is missing or cannot be removed is simply
  // left as it is.
  fs::remove_all(path, ec);
}

// creatorPid reads the PID out of a name rzt-<pid>-...; 0 if it has none.
pid_t creatorPid(std::string_view name) {
  // Example: "rzt-1234-5-cli" loses the prefix, leaving "1234-5-cli"; the dash is at index 4, so
  // the PID is 1234. "rzt-x", "rzt--1" and "rzt-0-1" all give 0.
  if (!platform::HasPrefix(name, prefix)) {
    return 0;
  }
  name.remove_prefix(std::strlen(prefix));
  size_t dash = name.find('-');
  long long pid = 0;
  if (dash == std::string_view::npos || !platform::ParseInt64(name.substr(0, dash), pid) ||
      pid <= 0) {
    return 0;
  }
  return static_cast<pid_t>(pid);
}

// Signal 0 only checks that the process exists. EPERM counts as alive; only ESRCH counts as gone.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// staleNames lists the entries of dir ending in suffix whose creator is gone;
// with ownAreStale, also those carrying this process's PID: before this
// process has made any, they are an earlier process's that had the same PID.
std::vector<std::string> staleNames(const std::string& dir, std::string_view suffix,
                                    bool ownAreStale) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops at the first error, so a directory that is missing or unreadable gives an
  // empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!platform::HasSuffix(entry, suffix)) {
      continue;
    }
    pid_t pid = creatorPid(entry);
    // A PID of 0 means the entry is not one of ours, and it is never removed.
    if (pid != 0 && ((ownAreStale && pid == ::getpid()) || processGone(pid))) {
      out.push_back(entry);
    }
  }
  return out;
}

void cleanStale(bool ownAreStale) {
  // The result of the delete is ignored; a namespace that cannot be deleted is left for a later
  // run.
  for (const std::string& name : staleNames(netnsRunDir, "", ownAreStale)) {
    (void)platform::Run("ip", {"netns", "del", name}, platform::RunMode::Discard);
  }
  for (const std::string& name : staleNames(netnsEtcDir, "", ownAreStale)) {
    removeTree(fmt::format("{}/{}", netnsEtcDir, name));
  }
  // Only /tmp entries ending in ".etc" are considered, which are the private /etc roots made by
  // prepareEtc.
  for (const std::string& name : staleNames("/tmp", ".etc", ownAreStale)) {
    removeTree("/tmp/" + name);
  }
}

// Exit 3 gives code 3 and signal 0. Death by SIGKILL gives code -1, the field's default, and
// signal 9.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// RAII wrappers, so that every return path in Spawn destroys what it initialised.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers point into v, so v must outlive every use of the result. The trailing null ends the
// argv and envp arrays for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      pidfd(std::move(o.pidfd)),
      waited(o.waited),
      status(o.status) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held until now is killed and reaped before o's is taken over, so that it is never
    // left unwaited.
    reap();
    // The moved-from object gets -1, so its own reap and Signal calls do nothing to the process.
    pid = std::exchange(o.pid, -1);
    pidfd = std::move(o.pidfd);
    waited = o.waited;
    status = o.status;
  }
  return *this;
}

Child::~Child() { reap(); }

void Child::reap() {
  // SIGKILL goes out before the wait, so that a destructor never blocks on a child that would run
  // on.
  if (pid > 0 && !waited) {
    ::kill(pid, SIGKILL);
    (void)Wait();
  }
}

platform::Error Child::Signal(int sig) const {
  if (pid <= 0 || waited) {
    return platform::NewError("signal: the process was already waited for");
  }
  if (::kill(pid, sig) != 0) {
    return sysError("kill", errno);
  }
  return platform::Error();
}

platform::Result<ExitStatus> Child::Wait() {
  if (waited) {
    return status;
  }
  if (pid <= 0) {
    return platform::NewError("wait: no process");
  }
  int raw = 0;
  // The wait is retried when a signal interrupts it; any other error leaves waited false, so a
  // later call can try again.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      return sysError("wait", errno);
    }
  }
  waited = true;
  status = decode(raw);
  // The pidfd is no longer needed once the child is reaped, and WaitFor checks waited before it
  // looks at the descriptor.
  pidfd.Reset();
  return status;
}

platform::Result<ExitStatus> Child::WaitFor(std::chrono::milliseconds d) {
  // Without a valid pidfd there is nothing to poll, so the call goes straight to the blocking
  // Wait.
  if (!waited && pidfd.Valid()) {
    struct pollfd p = {pidfd.Get(), POLLIN, 0};
    int rc;
    // The pidfd turns readable once the child ends. The poll is retried on EINTR with the full
    // timeout again.
    while ((rc = ::poll(&p, 1, static_cast<int>(d.count()))) < 0 && errno == EINTR) {
    }
    // A timeout of zero polls without blocking and reports the deadline at once if the child still
    // runs.
    if (rc == 0) {
      return platform::Wrap(platform::ErrDeadlineExceeded, "wait");
    }
  }
  // After a readable poll, waitpid returns at once. A poll error other than EINTR also ends up
  // here, in the blocking wait.
  return Wait();
}

// ---- Namespace ----

platform::Result<std::unique_ptr<Namespace>> Namespace::Create() {
  // For example, the third Create in process 1234 makes rzt-1234-2.
  return createNamed(fmt::format("{}{}-{}", prefix, ::getpid(), nextID++));
}

platform::Result<std::unique_ptr<Namespace>> Namespace::createNamed(std::string name) {
  static std::once_flag cleaned;
  // Runs once per process, before any namespace of its own exists. ownAreStale is true because any
  // name with this PID at that point comes from an earlier process that had the same PID.
  std::call_once(cleaned, [] { cleanStale(true); });

  if (auto err = runIP({"netns", "add", name}); err.Failed()) {
    return err;
  }
  // From here the destructor removes the namespace on every failure path.
  std::unique_ptr<Namespace> ns(new Namespace(name));
  std::string path = fmt::format("{}/{}", netnsRunDir, name);
  // O_CLOEXEC keeps the descriptor out of the `ip` processes that Run and Spawn start.
  ns->nsFd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns->nsFd.Valid()) {
    return sysError("open " + path, errno);
  }
  if (auto err = runIP({"-n", name, "link", "set", "lo", "up"}); err.Failed()) {
    return err;
  }
  return ns;
}

Namespace::~Namespace() {
  // The descriptor holds the namespace too, so it is closed before the name is deleted.
  nsFd.Reset();
  (void)platform::Run("ip", {"netns", "del", name}, platform::RunMode::Discard);
  // Both directories are removed whether or not they were ever made; removing a missing path does
  // nothing.
  removeTree(fmt::format("{}/{}", netnsEtcDir, name));
  removeTree(privateEtcRoot(name));
}

platform::Error Namespace::Run(const std::function<void()>& fn) const {
  platform::Error err;
  // A thread of its own: setns(CLONE_NEWNET) moves only the calling thread,
  // and the caller's thread must stay where it is.
  std::thread t([&] {
    if (::setns(nsFd.Get(), CLONE_NEWNET) != 0) {
      err = sysError("setns " + name, errno);
      return;
    }
    fn();
  });
  // Joined before returning, so the references to err, fn and this object that the thread holds
  // stay valid.
  t.join();
  return err;
}

platform::RunResult Namespace::Exec(const std::vector<std::string>& argv,
                                    platform::RunMode mode) const {
  // The program and its arguments follow `ip netns exec <name>`, so `ip` enters the namespace and
  // then runs the program.
  std::vector<std::string> args = {"netns", "exec", name};
  args.insert(args.end(), argv.begin(), argv.end());
  return platform::Run("ip", args, mode);
}

// Example: /tmp/rzt-1234-0.etc/upper. The work directory is its sibling, so both lie on the same
// file system, as overlayfs needs.
std::string Namespace::EtcDir() const { return privateEtcRoot(name) + "/upper"; }

platform::Error Namespace::prepareEtc() const {
  std::error_code ec;
  fs::create_directories(EtcDir(), ec);
  if (!ec) {
    fs::create_directories(privateEtcRoot(name) + "/work", ec);
  }
  if (ec) {
    // Only the first failing directory is reported, with the root's path.
    return platform::Errorf("create {}: {}", privateEtcRoot(name), ec.message());
  }
  return platform::Error();
}

platform::Error Namespace::SetResolvConf(const std::string& content) const {
  // `ip netns exec` bind-mounts the files in this directory over the matching files in /etc.
  std::string dir = fmt::format("{}/{}", netnsEtcDir, name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return platform::Errorf("create {}: {}", dir, ec.message());
  }
  if (auto err = writeFile(dir + "/resolv.conf", content); err.Failed()) {
    return err;
  }
  // The overlay of a private /etc hides the bind mount `ip netns exec` made,
  // so the file goes into its upper layer as well.
  if (auto err = prepareEtc(); err.Failed()) {
    return err;
  }
  return writeFile(EtcDir() + "/resolv.conf", content);
}

platform::Result<Child> Namespace::Spawn(const std::vector<std::string>& argv,
                                         const SpawnOptions& opts) const {
  if (argv.empty()) {
    return platform::NewError("spawn: no program");
  }
  // posix_spawn takes a path rather than searching PATH, so ip is looked up here once.
  auto ip = platform::LookPath("ip");
  if (!ip.Ok()) {
    return ip.GetError();
  }
  std::vector<std::string> args = {"ip", "netns", "exec", name};
  if (opts.privateEtc) {
    if (auto err = prepareEtc(); err.Failed()) {
      return err;
    }
    // The upper and work directories go before argv, in the order UPPER WORK PROGRAM that the
    // overlay program reads.
    args.insert(args.end(), {NETNS_ETC_OVERLAY, EtcDir(), privateEtcRoot(name) + "/work"});
  }
  args.insert(args.end(), argv.begin(), argv.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& o : opts.env) {
      // The key keeps the '=': for "PATH=/x" it is "PATH=", so an inherited "PATHX=..." is kept
      // while "PATH=..." is dropped and replaced by the given entry.
      std::string_view key = std::string_view(o).substr(0, o.find('=') + 1);
      if (platform::HasPrefix(entry, key)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  // The given entries come after the kept ones, so each one appears only once.
  env.insert(env.end(), opts.env.begin(), opts.env.end());

  FileActions fa;
  // Standard input is always /dev/null, so a child never reads the test's input.
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (!opts.outputPath.empty()) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, opts.outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The dup2 runs after the open, so standard error shares the descriptor just opened for the
    // output file.
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
  }
  // Tests may run with SIGINT and SIGTERM blocked or SIGPIPE ignored; the
  // child starts with the ordinary handling.
  SpawnAttr sa;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv = cStrings(args);
  std::vector<char*> cenv = cStrings(env);
  pid_t pid;
  // Unlike most calls, posix_spawn returns its error number instead of setting errno.
  int rc = ::posix_spawn(&pid, ip.Value().c_str(), &fa.fa, &sa.attr, cargv.data(), cenv.data());
  if (rc != 0) {
    return sysError("spawn " + ip.Value(), rc);
  }
  // The child is not reaped before this, so the PID still names it.
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Child(pid, std::move(pidfd));
}

// ---- Pair ----

platform::Result<std::unique_ptr<Pair>> Pair::Create() {
  // One number serves both namespace names and the subnet, so each of this process's pairs gets
  // all three from one Create.
  int id = nextID++;
  std::string base = fmt::format("{}{}-{}", prefix, ::getpid(), id);
  // p is made first: if a later step fails, its destructor removes the namespaces already created.
  std::unique_ptr<Pair> p(new Pair());
  auto cli = Namespace::createNamed(base + "-cli");
  if (!cli.Ok()) {
    return cli.GetError();
  }
  p->client = std::move(cli).Value();
  auto srv = Namespace::createNamed(base + "-srv");
  if (!srv.Ok()) {
    return srv.GetError();
  }
  p->server = std::move(srv).Value();

  // 512 /24 networks in 198.18.0.0/15; each pair of this process gets its
  // own, so that pairs a test joins further never clash.
  std::string net = fmt::format("198.{}.{}", 18 + (id / 256) % 2, id % 256);
  p->clientIP = net + ".1";
  p->serverIP = net + ".2";
  const std::string& c = p->client->Name();
  const std::string& s = p->server->Name();
  // The link is made inside the client namespace with its peer placed
  // straight into the server's: it never exists in the host's namespace.
  const std::vector<std::vector<std::string>> steps = {
      {"-n", c, "link", "add", p->clientDev, "type", "veth", "peer", "name", p->serverDev, "netns",
       s},
      {"-n", c, "addr", "add", p->clientIP + "/24", "dev", p->clientDev},
      {"-n", s, "addr", "add", p->serverIP + "/24", "dev", p->serverDev},
      {"-n", c, "link", "set", p->clientDev, "up"},
      {"-n", s, "link", "set", p->serverDev, "up"},
  };
  for (const auto& step : steps) {
    // The first failing step ends Create, and p's destructor deletes both namespaces together with
    // the link.
    if (auto err = runIP(step); err.Failed()) {
      return err;
    }
  }
  return p;
}

// False here because this process's own namespaces belong to a live creator and must survive.
void CleanStale() { cleanStale(false); }

}  // namespace netns
