// The voucher exchange: one voucher frame out, one answer frame in.

#include "platform/log.h"
#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace brisk1::mobile {

// Sends one voucher frame on the control stream and reads exactly one frame back within
// answerTimeout. A VoucherAck payload is returned as the server's session ID, and anything else
// becomes an error string. No path here closes or unregisters the session.
std::string sendVoucher(const std::string& sessionID, const std::string& voucher,
                        std::chrono::milliseconds answerTimeout) {
  // The voucher itself is never logged, only its length.
  platform::Logf("[zarnvpn] SendVoucher: session={} voucherLen={}", sessionID, voucher.size());
  auto h = lookupSession(sessionID);
  if (!h) {
    platform::LogLine("[zarnvpn] SendVoucher: session not found");
    return errorResult(errSessionNotFound);
  }
  // Checked after the lookup, so an unknown session is reported first, even when the voucher is
  // empty.
  if (voucher.empty()) {
    return errorResult(errVoucherEmpty);
  }
  platform::Error err =
      h->session->WriteFrame(*h->conn, TypeVoucher, ControlStreamID, platform::AsBytes(voucher));
  if (err.Failed()) {
    platform::Logf("[zarnvpn] SendVoucher: write error: {}", err);
    return errorResult(err);
  }
  // Left in place on return: the pump sets its own before each read.
  (void)h->conn->SetReadDeadline(std::chrono::steady_clock::now() + answerTimeout);
  auto answer = h->session->ReadFrame(*h->conn);
  if (!answer.Ok()) {
    platform::Logf("[zarnvpn] SendVoucher: read error: {}", answer.GetError());
    // A clean end of stream becomes "connection closed"; other read errors, timeouts included,
    // pass through unchanged.
    if (platform::Is(answer.GetError(), platform::ErrEOF)) {
      return errorResult(errConnectionClosed);
    }
    return errorResult(answer.GetError());
  }
  if (answer->Type == TypeVoucherAck) {
    std::string serverSessionID(answer->Payload.begin(), answer->Payload.end());
    platform::Logf("[zarnvpn] SendVoucher: voucher accepted, serverSessionId={}", serverSessionID);
    return serverSessionID;
  }
  platform::Logf("[zarnvpn] SendVoucher: unexpected type={} (expected VoucherAck)", answer->Type);
  return errorResult(errVoucherRejected);
}

// The public entry point waits up to 30 seconds for the answer.
std::string SendVoucher(const std::string& sessionID, const std::string& voucher) {
  return sendVoucher(sessionID, voucher, std::chrono::seconds(30));
}

}  // namespace brisk1::mobile
