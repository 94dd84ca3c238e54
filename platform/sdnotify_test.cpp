/*
 * Tests NotifyServiceManager against a real datagram socket bound to a temporary path or to an
 * abstract name. They check the exact datagram received, that an absent or empty variable is a
 * silent success, and that a relative name or an unbound path fails.
 */
#include "platform/sdnotify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "testing/support/env.h"
#include "testing/support/files.h"

namespace platform {
namespace {

// A datagram socket bound to name (a path, or "@..." for an abstract one)
// stands in for the service manager.
UniqueFd listenOn(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // Mirrors the sender's rule so that the bound address matches the one NotifyServiceManager
  // builds.
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
  }
  return fd;
}

std::optional<std::string> receive(int fd) {
  char buf[512];
  // MSG_DONTWAIT makes a missing datagram show up at once as nullopt instead of hanging the test.
  // A local datagram is already queued when sendto returns.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) {
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// envGuard sets NOTIFY_SOCKET while it lives.
struct envGuard : support::ScopedEnv {
  explicit envGuard(const std::string& value) : support::ScopedEnv("NOTIFY_SOCKET", value) {}
};

TEST(NotifyServiceManagerTest, SendsOneDatagramToAPathOrAnAbstractName) {
  support::TempDir dir("sdnotify-test");
  // The pid keeps parallel test runs apart, since an abstract name has no file that removing a
  // directory would clear.
  std::string abstract = "@rozozid-sdnotify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.Sub("notify"), abstract}) {
    SCOPED_TRACE(name);
    UniqueFd sock = listenOn(name);
    envGuard env(name);
    ASSERT_TRUE(NotifyServiceManager("READY=1\nSTATUS=tunnel up").Ok());
    EXPECT_EQ(receive(sock.Get()), "READY=1\nSTATUS=tunnel up");
  }
}

// Covers both early returns: the variable absent, then set but empty.
TEST(NotifyServiceManagerTest, WithoutTheVariableNothingIsSent) {
  support::ScopedEnv unset("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(NotifyServiceManager("READY=1").Ok());
  envGuard env("");
  EXPECT_TRUE(NotifyServiceManager("READY=1").Ok());
}

TEST(NotifyServiceManagerTest, ABadOrAbsentSocketIsAnError) {
  support::TempDir dir("sdnotify-test");
  {
    envGuard env("relative/name");
    EXPECT_FALSE(NotifyServiceManager("READY=1").Ok());
  }
  // The temporary directory holds no socket of this name, so the send itself fails.
  envGuard env(dir.Sub("nobody-listens"));
  EXPECT_FALSE(NotifyServiceManager("READY=1").Ok());
}

}  // namespace
}  // namespace platform
