#pragma once

// The session API's tests against the project's own server: starting it,
// opening a pinned session, counting the registry. Header-only; tests that
// link mobile and brisk1server only.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "testing/brisk1server/server.h"

namespace support {

// StartServer starts the test server with o, or fails the test.
inline std::unique_ptr<brisk1server::Server> StartServer(brisk1server::Options o = {}) {
  auto s = brisk1server::Server::Start(std::move(o));
  EXPECT_TRUE(s.Ok()) << s.GetError().Message();
  return s.Ok() ? std::move(s.Value()) : nullptr;
}

// Connect opens a pinned session to srv and returns its ID.
inline std::string Connect(brisk1server::Server& srv) {
  std::string id =
      brisk1::mobile::ConnectClient("127.0.0.1", srv.Port(), srv.PublicKeyBase64());
  EXPECT_EQ(id.rfind("b1_", 0), 0u) << id;
  return id;
}

// SessionCount is the number of sessions in the registry.
inline size_t SessionCount() {
  std::lock_guard<std::mutex> lock(brisk1::mobile::sessionsMu);
  return brisk1::mobile::sessions.size();
}

}  // namespace support
