/*
 * Exercises the file helpers on real files in a temporary directory: private files written and
 * refused, the private-directory rules as a table, the lock across a forked child, and a stable
 * namespace cookie. Steps that change ownership run only when the effective user ID is 0.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using support::TempDir;

TEST(PrivateFileTest, WrittenWholeAndReadOnlyWhenPrivate) {
  TempDir dir;
  std::string path = dir.Sub("j.json");
  // A missing file reads as success holding nullopt, not as an error.
  auto none = ReadPrivateFile(path, 100);
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(WritePrivateFileAtomic(path, "one").Ok());
  // The second write replaces the first in place of appending to it.
  ASSERT_TRUE(WritePrivateFileAtomic(path, "two").Ok());
  auto got = ReadPrivateFile(path, 100);
  ASSERT_TRUE(got.Ok()) << got.GetError().Message();
  EXPECT_EQ(got->value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only j.json is listed, so no .tmp file remains after the renames.
  EXPECT_EQ(support::ListDir(dir.Path()), std::vector<std::string>{"j.json"});

  // maxSize 2 against the 3 bytes of "two".
  EXPECT_EQ(ReadPrivateFile(path, 2).GetError().Message(), "too large");
  ::chmod(path.c_str(), 0620);
  // 0620 adds group write, so the same file is now refused.
  EXPECT_EQ(ReadPrivateFile(path, 100).GetError().Message(), "not a private file of this user");
  ::chmod(path.c_str(), 0600);
  if (::geteuid() == 0) {
    // As root the owner can be changed; a file owned by user 1234 fails the owner check.
    ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
    EXPECT_EQ(ReadPrivateFile(path, 100).GetError().Message(), "not a private file of this user");
  }
  fs::create_symlink("/etc/hostname", dir.Sub("link"));
  // Only failure is checked: the message comes from open refusing the link.
  EXPECT_FALSE(ReadPrivateFile(dir.Sub("link"), 1 << 20).Ok());

  EXPECT_TRUE(RemoveFile(path).Ok());
  // The second removal finds nothing and still succeeds.
  EXPECT_TRUE(RemoveFile(path).Ok());
}

TEST(PrivateDirTest, OnlyOneOfThisUsersOwn) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      {"missing: made 0700", [](const std::string&) {}, ""},
      {"private", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
      {"readable by others", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, ""},
      {"group-writable",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "may be written by others (mode 0770); it must be 0700"},
      {"another user's",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         // An ASSERT failing here returns from the lambda only; the test records the failure and
         // goes on to EnsurePrivateDir.
         ASSERT_EQ(::chown(p.c_str(), 1234, 0), 0);
       },
       "belongs to user 1234"},
      {"a file", [](const std::string& p) { support::WriteText(p, ""); }, "is not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n grows before any skip, so each case keeps the directory dN of its position; d0 is the
    // "missing" case.
    std::string p = dir.Sub("d" + std::to_string(n++));
    if (::geteuid() != 0 && std::string(c.name) == "another user's") {
      continue;  // only root gives a directory away
    }
    c.make(p);
    Error err = EnsurePrivateDir(p);
    if (c.err.empty()) {
      EXPECT_TRUE(err.Ok()) << err.Message();
    } else {
      // A substring match, since the message begins with the full path.
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
  struct stat st;
  // d0 was created by EnsurePrivateDir itself; 07777 also rules out setuid, setgid and sticky
  // bits.
  ASSERT_EQ(::stat(dir.Sub("d0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(LockFileTest, OneHolderNamedByItsPID) {
  TempDir dir;
  std::string path = dir.Sub("x.lock");
  auto held = TryLockFile(path);
  ASSERT_TRUE(held.Ok()) << held.GetError().Message();
  // TryLockFile wrote this process's PID, which LockHolder reads back.
  EXPECT_EQ(LockHolder(path), ::getpid());
  // Another process is refused while this one holds it (a lock belongs to
  // the open file, so a second open here would be refused as well).
  pid_t pid = ::fork();
  // The child exits 0 only when refused with ErrLocked, and the parent checks that exit code.
  if (pid == 0) {
    auto again = TryLockFile(path);
    ::_exit(!again.Ok() && Is(again.GetError(), ErrLocked) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closing the descriptor drops the flock, so the same file can be locked again.
  held->Reset();
  EXPECT_TRUE(TryLockFile(path).Ok());
}

TEST(NetnsCookieTest, StableWithinTheNamespace) {
  auto a = NetnsCookie();
  auto b = NetnsCookie();
  ASSERT_TRUE(a.Ok()) << a.GetError().Message();
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(*a, *b);
  // A cookie of 0 would be indistinguishable from the unset value.
  EXPECT_NE(*a, 0u);
}

}  // namespace
}  // namespace platform
