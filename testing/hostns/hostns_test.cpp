#include "testing/hostns/hostns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/exec.h"

namespace hostns {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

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
  std::string passwd = readText("/etc/passwd");
  std::string mounts = readText("/proc/self/mountinfo");
  platform::Error err = hostns::Run([&] {
    // The copy holds the host's files...
    EXPECT_EQ(readText("/etc/passwd"), passwd);
    // ...and takes writes that the host never sees.
    std::ofstream(marker) << "x";
    EXPECT_TRUE(exists(marker));
    platform::Error mounted = MountTmpfs("/mnt", "size=4k");
    EXPECT_TRUE(mounted.Ok()) << mounted.Message();
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(readText("/proc/self/mountinfo"), mounts);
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
