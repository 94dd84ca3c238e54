// One connection used by three threads (a reader that also moves its read
// deadline, and two writers) while a fourth closes it, against an echoing
// TLS server. Run under ThreadSanitizer, it proves the locking of
// platform::Conn; in every build it proves that Close ends all three calls.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/conn.h"
#include "platform/conn_testcerts.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// echoServer accepts connections and sends every byte back until the
// client goes away.
class echoServer {
 public:
  echoServer() {
    TLSServerConfig cfg;
    cfg.CertificatePEM = testcerts::serverCert;
    cfg.PrivateKeyPEM = testcerts::serverKey;
    auto c = TLSServerContext::Create(cfg);
    EXPECT_TRUE(c.Ok());
    ctx = c.Value();
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok());
    ln = std::move(l.Value());
    acceptor = std::thread([this] {
      while (true) {
        auto c = ln->Accept();
        if (!c.Ok()) {
          return;
        }
        std::shared_ptr<Conn> conn = std::move(c.Value());
        {
          std::lock_guard<std::mutex> lock(mu);
          conns.push_back(conn);
        }
        echoers.emplace_back([this, conn] {
          if (conn->ServerHandshake(*ctx).Failed()) {
            return;
          }
          std::vector<uint8_t> buf(16384);
          while (true) {
            auto n = conn->Read(buf);
            if (!n.Ok() || conn->Write(std::span(buf).first(*n)).Failed()) {
              return;
            }
          }
        });
      }
    });
  }
  ~echoServer() {
    ln->Close();
    acceptor.join();
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& c : conns) {
        c->Close();
      }
    }
    for (auto& t : echoers) {
      t.join();
    }
  }
  std::string Addr() const { return ln->Addr(); }

 private:
  std::shared_ptr<TLSServerContext> ctx;
  std::unique_ptr<Listener> ln;
  std::thread acceptor;
  std::vector<std::thread> echoers;  // touched by the acceptor only, joined after it
  std::mutex mu;                     // guards conns
  std::vector<std::shared_ptr<Conn>> conns;
};

TEST(ConnConcurrencyTest, ThreeUsersAndACloser) {
  echoServer srv;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto dialed = DialTCP(srv.Addr(), 5s);
    ASSERT_TRUE(dialed.Ok()) << dialed.GetError().Message();
    std::unique_ptr<Conn> conn = std::move(dialed.Value());
    ASSERT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() + 10s).Ok());
    ASSERT_TRUE(conn->ClientHandshake({"", true, ""}).Ok());
    ASSERT_TRUE(conn->SetDeadline(std::nullopt).Ok());

    std::mutex mu;  // guards received
    std::condition_variable cv;
    size_t received = 0;
    std::promise<Error> readEnd;
    std::promise<Error> writeEnd[2];

    std::thread reader([&] {
      std::vector<uint8_t> buf(4096);
      while (true) {
        (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
        auto n = conn->Read(buf);
        if (!n.Ok()) {
          readEnd.set_value(n.GetError());
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        received += *n;
        cv.notify_all();
      }
    });
    std::thread writers[2];
    for (int w = 0; w < 2; w++) {
      writers[w] = std::thread([&, w] {
        std::vector<uint8_t> chunk(1000 + 500 * static_cast<size_t>(w), static_cast<uint8_t>(w));
        while (true) {
          Error err = conn->Write(chunk);
          if (err.Failed()) {
            writeEnd[w].set_value(err);
            return;
          }
        }
      });
    }
    // The closer acts once traffic flows both ways, twice to show that a
    // second Close from another thread does nothing.
    std::thread closer([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 10s, [&] { return received >= 64 * 1024; });
      lock.unlock();
      conn->Close();
    });
    closer.join();
    conn->Close();

    auto readFut = readEnd.get_future();
    ASSERT_EQ(readFut.wait_for(1s), std::future_status::ready);
    Error readErr = readFut.get();
    EXPECT_TRUE(Is(readErr, ErrClosed)) << readErr.Message();
    for (auto& we : writeEnd) {
      auto f = we.get_future();
      ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
      Error err = f.get();
      EXPECT_TRUE(Is(err, ErrClosed)) << err.Message();
    }
    reader.join();
    for (auto& t : writers) {
      t.join();
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_GE(received, 64u * 1024);
  }
}

}  // namespace
}  // namespace platform
