#include "platform/path_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// How a path is reached matters as much as the file: symbolic links on the
// way and odd names. Owners and modes of plain files and directories are
// tried, with the fetcher that runs as root, in directory's fetch tests.
TEST(CheckTrustedFileTest, FollowsTheWayToTheFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give files to another user";
  }
  support::TempDir tmp("trust-test");
  const std::string t = tmp.Path();
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
  support::WriteText(t + "/probe", "x");
  if (Error err = CheckTrustedFile(t + "/probe"); err.Failed()) {
    GTEST_SKIP() << "the scratch directory is not root's alone: " << err.Message();
  }
  fs::create_directories(t + "/safe");
  fs::create_directories(t + "/theirs");
  ASSERT_EQ(::chown((t + "/theirs").c_str(), nobody, nobody), 0);
  support::WriteText(t + "/safe/f", "x");
  support::WriteText(t + "/theirs/f", "x");
  ASSERT_EQ(::chmod((t + "/safe/f").c_str(), 0755), 0);
  fs::create_symlink(t + "/safe/f", t + "/to-safe");
  fs::create_symlink("safe/../safe/f", t + "/relative");
  fs::create_symlink(t + "/theirs/f", t + "/to-theirs");
  fs::create_symlink(t + "/safe/f", t + "/their-link");
  ASSERT_EQ(::lchown((t + "/their-link").c_str(), nobody, nobody), 0);
  fs::create_symlink(t + "/safe", t + "/dir-link");
  fs::create_symlink(t + "/loop", t + "/loop");

  struct Case {
    std::string path;
    std::string want;  // the error, "" when trusted
  };
  const Case cases[] = {
      {t + "/safe/f", ""},
      {t + "/safe/./../safe//f", ""},
      {t + "/to-safe", ""},
      {t + "/relative", ""},
      {t + "/dir-link/f", ""},
      {t + "/to-theirs", t + "/theirs is owned by uid 65534, not root"},
      {t + "/their-link", t + "/their-link is owned by uid 65534, not root"},
      {t + "/safe", t + "/safe is not a regular file"},
      {t + "/safe/f/x", t + "/safe/f is not a directory"},
      {t + "/missing", t + "/missing: No such file or directory"},
      {t + "/loop", t + "/loop: too many levels of symbolic links"},
      {"safe/f", "safe/f: not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckTrustedFile(c.path).Message(), c.want);
  }
}

}  // namespace
}  // namespace platform
