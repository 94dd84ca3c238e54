/*
 * Tests SendVoucher against a test server set to acknowledge, reject, drop the connection, send
 * raw bytes or stay silent. Each case checks the returned string and the two log lines. Further
 * tests check the voucher frame's bytes as the server received them, along with the local failures
 * that occur before or during the write. Failed exchanges leave the session registered, so each
 * test closes it itself.
 */
#include <gtest/gtest.h>

#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "testing/support/log_capture.h"
#include "testing/support/session.h"

namespace brisk1::mobile {
namespace {

using support::Connect;
using support::LogCapture;
using support::StartServer;

using namespace std::chrono_literals;
using brisk1server::VoucherAnswer;

// Builds a byte string from integers, each narrowed to a char.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

TEST(SendVoucherTest, UnknownSessionComesFirst) {
  LogCapture log;
  // The session lookup comes before the empty-voucher check, so this reports an unknown session.
  EXPECT_EQ(SendVoucher("b1_0", ""), "error: session not found");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[zarnvpn] SendVoucher: session=b1_0 voucherLen=0",
                             "[zarnvpn] SendVoucher: session not found",
                         }));
}

TEST(SendVoucherTest, Answers) {
  struct Case {
    const char* name;
    VoucherAnswer answer;
    uint8_t rejectType;
    std::string ackID;
    uint32_t ackStream;
    std::string raw;
    std::string want;
    std::string wantLog;  // the last log line; empty: none after the first
  };
  const Case cases[] = {
      {"acknowledged", VoucherAnswer::Ack, 0, "abc", 0, "", "abc",
       "[zarnvpn] SendVoucher: voucher accepted, serverSessionId=abc"},
      {"empty acknowledgement", VoucherAnswer::Ack, 0, "", 0, "", "",
       "[zarnvpn] SendVoucher: voucher accepted, serverSessionId="},
      {"acknowledged on stream 5", VoucherAnswer::Ack, 0, "s5", 5, "", "s5",
       "[zarnvpn] SendVoucher: voucher accepted, serverSessionId=s5"},
      {"error frame", VoucherAnswer::Reject, TypeError, "", 0, "",
       "error: unexpected response (voucher rejected)",
       "[zarnvpn] SendVoucher: unexpected type=8 (expected VoucherAck)"},
      {"close frame", VoucherAnswer::Reject, TypeClose, "", 0, "",
       "error: unexpected response (voucher rejected)",
       "[zarnvpn] SendVoucher: unexpected type=3 (expected VoucherAck)"},
      {"server closes before answering", VoucherAnswer::Drop, 0, "", 0, "",
       "error: connection closed", "[zarnvpn] SendVoucher: read error: EOF"},
      {"stream ends inside the answer", VoucherAnswer::Raw, 0, "", 0,
       Bin({11, 0, 0, 0, 0, 0, 0, 0, 10}) + "abc", "error: unexpected EOF",
       "[zarnvpn] SendVoucher: read error: unexpected EOF"},
      {"answer announces too much", VoucherAnswer::Raw, 0, "", 0,
       Bin({11, 0, 0, 0, 0, 0, 0, 0x80, 1}),
       "error: brisk1: payload length exceeds MaxPayloadSize",
       "[zarnvpn] SendVoucher: read error: brisk1: payload length exceeds MaxPayloadSize"},
      {"data frame that fails to open", VoucherAnswer::Raw, 0, "", 0,
       Bin({2, 0, 0, 0, 1, 0, 0, 0, 20}) + std::string(20, 'z'), "error: aead: decryption failed",
       "[zarnvpn] SendVoucher: read error: aead: decryption failed"},
  };
  // Each case gets its own server configured with the answer to give, then one session and one
  // voucher.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    o.Answer = c.answer;
    o.RejectType = c.rejectType;
    o.AckSessionID = c.ackID;
    o.AckStreamID = c.ackStream;
    o.RawAnswer = c.raw;
    auto srv = StartServer(o);
    ASSERT_NE(srv, nullptr);
    std::string id = Connect(*srv);
    LogCapture log;
    // The voucher is 19 bytes (13 + line feed + 5), which is the voucherLen=19 checked below.
    EXPECT_EQ(SendVoucher(id, "rozozid/1.0.0\ntoken"), c.want);
    auto lines = log.Lines();
    // Exactly two lines are logged: the call's arguments and the single line for its outcome.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[zarnvpn] SendVoucher: session=" + id + " voucherLen=19");
    EXPECT_EQ(lines[1], c.wantLog);
    // A failure leaves the session registered for the caller to close.
    EXPECT_NE(lookupSession(id), nullptr);
    CloseSession(id);
  }
}

TEST(SendVoucherTest, VoucherFrameOnTheWire) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  std::string id = Connect(*srv);
  std::string voucher = "rozozid/1.0.0\neyJhbGciOi.x.y";
  ASSERT_EQ(SendVoucher(id, voucher), "srv-session");
  // Waits for the server to record the voucher frame before its records are read.
  ASSERT_TRUE(srv->WaitFrames(0, 1, 5s));
  auto rec = srv->Records();
  ASSERT_EQ(rec[0].RawFrames.size(), 1u);
  // The voucher appears as plain bytes after the header, whose last byte is set from
  // voucher.size().
  EXPECT_EQ(rec[0].RawFrames[0],
            Bin({10, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(voucher.size())}) + voucher);
  EXPECT_EQ(lookupSession(id)->session->AEAD().EncryptSeq(), 0u) << "vouchers are not sealed";
  CloseSession(id);
}

TEST(SendVoucherTest, LocalFailures) {
  auto srv = StartServer();
  ASSERT_NE(srv, nullptr);
  std::string id = Connect(*srv);
  {
    LogCapture log;
    // An empty voucher is refused before any write, after only the argument line.
    EXPECT_EQ(SendVoucher(id, ""), "error: voucher is empty");
    EXPECT_EQ(log.Lines().size(), 1u) << "nothing more is logged";
  }
  // The write fails on a connection closed under the session.
  auto h = lookupSession(id);
  // Closing the connection under the session makes WriteFrame fail. The error names both
  // addresses, which is why the expected text is built from the connection.
  h->conn->Close();
  LogCapture log;
  std::string got = SendVoucher(id, "v");
  std::string want = "error: write tcp " + h->conn->LocalAddr() + "->" + h->conn->RemoteAddr() +
                     ": use of closed network connection";
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.Lines().back(), "[zarnvpn] SendVoucher: write error: " + want.substr(7));
  CloseSession(id);
}

TEST(SendVoucherTest, NoAnswerInTime) {
  brisk1server::Options o;
  o.Answer = VoucherAnswer::Silent;
  auto srv = StartServer(o);
  ASSERT_NE(srv, nullptr);
  std::string id = Connect(*srv);
  auto h = lookupSession(id);
  LogCapture log;
  // The internal entry point takes a 200ms answer timeout, so the silent server produces an i/o
  // timeout quickly.
  std::string got = sendVoucher(id, "v", 200ms);
  std::string want = "error: read tcp " + h->conn->LocalAddr() + "->" + h->conn->RemoteAddr() +
                     ": i/o timeout";
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.Lines().back(), "[zarnvpn] SendVoucher: read error: " + want.substr(7));
  CloseSession(id);
}

}  // namespace
}  // namespace brisk1::mobile
