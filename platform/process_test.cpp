#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/support/files.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, StartTimeNamesOneProcess) {
  auto self = ProcessStartTime(::getpid());
  ASSERT_TRUE(self.Ok()) << self.GetError().Message();
  EXPECT_TRUE(ProcessAlive(::getpid(), *self));
  // The same PID with another start time is a later process, not this one.
  EXPECT_FALSE(ProcessAlive(::getpid(), *self + 1));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  auto started = ProcessStartTime(child);
  int status;
  // Until it is reaped the ended child is a zombie, which counts as gone.
  std::this_thread::sleep_for(100ms);
  if (started.Ok()) {
    EXPECT_FALSE(ProcessAlive(child, *started));
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessStartTime(child).Ok());
  EXPECT_FALSE(ProcessAlive(-1, 0));
}

// fileExists waits up to timeout for path to appear.
bool appears(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// How the guarded process ends in each case, and whether the guardian must
// repair.
enum class ending { Release, Return, SigKill, SigSegv, StopSignals };

struct guardianCase {
  const char* name;
  ending how;
  bool repairs;
};

class GuardianTest : public ::testing::TestWithParam<guardianCase> {};

TEST_P(GuardianTest, RepairsOnlyWhenTheProcessEndsUnreleased) {
  const guardianCase& c = GetParam();
  support::TempDir dir("guardian-test");
  std::string marker = dir.Sub("repaired");
  std::string guardianPidFile = dir.Sub("guardian");

  // The guarded process is a child of the test, so that it can die in every
  // way a run can without taking the test with it.
  pid_t guarded = ::fork();
  ASSERT_GE(guarded, 0);
  if (guarded == 0) {
    auto g = Guardian::Start([&] { std::ofstream(marker) << "repaired"; });
    if (!g.Ok()) {
      ::_exit(2);
    }
    std::ofstream(guardianPidFile) << g.Value()->Pid();
    switch (c.how) {
      case ending::Release:
        g.Value()->Release();
        g.Value().reset();
        ::_exit(0);
      case ending::Return:
        // Dropped unreleased: the destructor waits for the repair.
        g.Value().reset();
        ::_exit(::access(marker.c_str(), F_OK) == 0 ? 0 : 3);
      case ending::SigKill:
        ::raise(SIGKILL);
        break;
      case ending::SigSegv:
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        break;
      case ending::StopSignals: {
        // The stop signals reach the whole process group; the guardian
        // stays, and repairs once this process dies.
        pid_t gp = g.Value()->Pid();
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
          ::kill(gp, sig);
        }
        std::this_thread::sleep_for(200ms);
        ::raise(SIGKILL);
        break;
      }
    }
    ::_exit(4);
  }
  int status;
  ASSERT_EQ(::waitpid(guarded, &status, 0), guarded);
  if (c.how == ending::Release || c.how == ending::Return) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  if (c.repairs) {
    EXPECT_TRUE(appears(marker, 5s));
  } else {
    EXPECT_FALSE(appears(marker, 300ms));
  }
  // Whatever happened, the guardian is gone soon after.
  std::string gp;
  std::ifstream(guardianPidFile) >> gp;
  ASSERT_FALSE(gp.empty());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (::kill(std::stoi(gp), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::kill(std::stoi(gp), 0), 0) << "guardian still running";
}

INSTANTIATE_TEST_SUITE_P(Endings, GuardianTest,
                         ::testing::Values(guardianCase{"Release", ending::Release, false},
                                           guardianCase{"Return", ending::Return, true},
                                           guardianCase{"SigKill", ending::SigKill, true},
                                           guardianCase{"SigSegv", ending::SigSegv, true},
                                           guardianCase{"StopSignals", ending::StopSignals, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
