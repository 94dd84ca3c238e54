#include "testing/hostns/hostns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/exec.h"
#include "testing/support/files.h"

namespace hostns {
namespace {

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// mountsAt returns the lines of this process's mount table whose mount point
// is one of dirs. Tests running beside this one add and remove mounts of
// their own (/run/netns/...), so only the points a test mounts on are
// compared.
std::string mountsAt(const std::set<std::string>& dirs) {
  std::istringstream table(support::ReadText("/proc/self/mountinfo"));
  std::string out, line;
  while (std::getline(table, line)) {
    // ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; i++) {
      point = field;
    }
    if (dirs.count(point) != 0) {
      out += line + "\n";
    }
  }
  return out;
}

TEST(HostnsRunTest, FreshNetworkNamespaceWithLoopbackUp) {
  if (!Available()) {
    GTEST_SKIP() << "needs root";
  }
  platform::Error err = hostns::Run([] {
    auto res = platform::Run("ip", {"-o", "link", "show"}, platform::RunMode::Output);
    EXPECT_TRUE(res.err.Ok()) << res.err.Message();
    // Only the namespace's own loopback interface, and it is up.
    EXPECT_EQ(res.output.find('\n'), res.output.size() - 1) << res.output;
    EXPECT_NE(res.output.find("lo: <LOOPBACK,UP"), std::string::npos) << res.output;
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
}

TEST(HostnsRunTest, EtcAndMountsStayPrivate) {
  if (!Available()) {
    GTEST_SKIP() << "needs root";
  }
  const std::string marker = "/etc/hostns-test-marker";
  ASSERT_FALSE(exists(marker));
  std::string passwd = support::ReadText("/etc/passwd");
  const std::set<std::string> mountedOn = {"/etc", "/mnt"};
  std::string mounts = mountsAt(mountedOn);
  platform::Error err = hostns::Run([&] {
    // The copy holds the host's files...
    EXPECT_EQ(support::ReadText("/etc/passwd"), passwd);
    // ...and takes writes that the host never sees.
    std::ofstream(marker) << "x";
    EXPECT_TRUE(exists(marker));
    platform::Error mounted = MountTmpfs("/mnt", "size=4k");
    EXPECT_TRUE(mounted.Ok()) << mounted.Message();
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(mountsAt(mountedOn), mounts);
}

TEST(HostnsRunTest, ReportsHowTheBodyEnded) {
  if (!Available()) {
    GTEST_SKIP() << "needs root";
  }
  struct Case {
    const char* name;
    std::function<bool()> body;
    std::string want;
  };
  const Case cases[] = {
      {"success", [] { return true; }, ""},
      {"failure", [] { return false; }, "test body failed"},
      {"crash", []() -> bool { std::abort(); }, "namespace child killed by signal 6 (Aborted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostns::Run(c.body).Message(), c.want);
  }
}

}  // namespace
}  // namespace hostns
