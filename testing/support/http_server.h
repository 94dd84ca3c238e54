#pragma once

// HTTPServer runs a cpp-httplib server (plain or TLS) on 127.0.0.1 and a port
// the kernel picks, for tests that fetch over real HTTP. StallingServer
// answers with the first bytes of a body and then holds the connection.
// Tests only; include it where cpp-httplib is linked.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/notify.h"
#include "testing/support/env.h"

namespace support {

// NoProxies unsets the proxy variables for its lifetime: the machine's own
// settings must not send a test's loopback requests elsewhere.
class NoProxies {
 public:
  NoProxies() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.Set(v, nullptr);
    }
  }

 private:
  ScopedEnv env;
};

// Start returns once the server answers, so that the destructor's stop()
// finds it running (stopping a server that has not yet entered its accept
// loop does nothing, and the loop would then never end). The destructor
// stops the server and joins its thread; handlers that block must be
// released first.
class HTTPServer {
 public:
  explicit HTTPServer(std::unique_ptr<httplib::Server> s, std::string scheme = "http")
      : svr(std::move(s)), scheme(std::move(scheme)) {
    port = svr->bind_to_any_port("127.0.0.1");
    svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/__ready") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  void Start() {
    thread = std::thread([this] { svr->listen_after_bind(); });
    httplib::Client probe(URL(""));
    probe.enable_server_certificate_verification(false);
    probe.set_connection_timeout(std::chrono::seconds(5));
    auto res = probe.Get("/__ready");
    ASSERT_TRUE(res && res->status == 204) << "test server did not start";
  }
  ~HTTPServer() {
    svr->stop();
    if (thread.joinable()) {
      thread.join();
    }
  }
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  std::string URL(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
  }
  httplib::Server& Server() { return *svr; }
  int Port() const { return port; }

 private:
  std::unique_ptr<httplib::Server> svr;
  std::string scheme;
  int port = 0;
  std::thread thread;
};

// StallingServer's answers stop after a few bytes until Release fires (or
// 10 s pass, which only bounds a failed test); started fires once a body has
// begun.
struct StallingServer {
  StallingServer() : srv(std::make_unique<httplib::Server>()) {
    srv.Server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        sink.write("{\"servers\":", 11);
        started->Fire();
        release->WaitFor(std::chrono::seconds(10));
        sink.done();
        return true;
      });
    });
    srv.Start();
  }
  ~StallingServer() { release->Fire(); }
  std::shared_ptr<platform::Notification> started = platform::Notification::Create();
  std::shared_ptr<platform::Notification> release = platform::Notification::Create();
  HTTPServer srv;
};

}  // namespace support
