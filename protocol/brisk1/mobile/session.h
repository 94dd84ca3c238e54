#pragma once

// The session API: a handle-based interface over the brisk1 protocol.
// ConnectClient returns a session ID text ("b1_1", "b1_2", ...) that every
// other call takes. Results are plain text: a failure is "error: " followed
// by the message; getters answer an unknown session with empty text or
// false. Every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/notify.h"

namespace brisk1::mobile {

// ConnectClient dials host:port (10 s, name resolution included), runs TLS
// (15 s) and the tunnel handshake (15 s), and registers the session. With
// serverPubKeyBase64 (standard base64 of 32 bytes, white space around it
// ignored) the server is authenticated by its signed hello and the
// certificate is not checked; without it the certificate must chain to the
// system's trusted roots and be valid for host. Returns the new session ID,
// or "error: invalid host or port", "error: invalid server public key", or
// "error: " and the dial, TLS or handshake error. A failure leaves no
// connection open and the registry unchanged.
std::string ConnectClient(const std::string& host, int64_t port,
                          const std::string& serverPubKeyBase64);

// ConnectControl is what a client that reconnects by itself adds to a
// connection: a shorter dial, a cancellation that ends the dial and every
// later wait of the connection at once (the handshakes, the voucher's
// answer, the pump's reads and writes), and a TCP user timeout.
struct ConnectControl {
  // dialAddress, when set, is the address dialled instead of host's (which
  // the TLS handshake still checks the certificate against).
  std::string dialAddress;
  std::chrono::milliseconds dialTimeout{10000};
  std::optional<platform::Context> cancel;
  std::chrono::milliseconds userTimeout{0};
};

// ConnectClientWith is ConnectClient under control.
std::string ConnectClientWith(const std::string& host, int64_t port,
                              const std::string& serverPubKeyBase64,
                              const ConnectControl& control);

// DropConnection closes the session's connection and nothing else: a
// running pump ends as it does when the connection is lost (keeping the
// interface of StartKeptTun), and the session stays registered. For a
// client that has seen its path to the server go.
void DropConnection(const std::string& sessionID);

// CloseSession removes the session from the registry and ends everything
// it holds: a running packet pump is cancelled, its connection and TUN
// device closed, and its three I/O workers waited for. Unknown IDs only log.
void CloseSession(const std::string& sessionID);

// SendVoucher presents voucher as one voucher frame and waits up to 30 s
// for the answer. Returns the server's session ID text from the
// acknowledgement (possibly empty), or "error: session not found",
// "error: voucher is empty", "error: connection closed",
// "error: unexpected response (voucher rejected)" or "error: " and the
// write or read error. The read deadline is left in place.
std::string SendVoucher(const std::string& sessionID, const std::string& voucher);

// Policy getters: decode the server's policy afresh on each call. Unknown
// sessions give empty text (two for GetVpnPolicy) or false.
std::string GetTunGateway(const std::string& sessionID);
std::pair<std::string, std::string> GetVpnPolicy(const std::string& sessionID);  // VpnIP, Gateway
std::string GetVpnPolicyVpnIP(const std::string& sessionID);
// GetVpnPolicyRoutes joins the routes with "," when the policy states them
// (ROUTES_SET=1), else returns empty text; GetVpnPolicyRoutesSet tells a
// stated empty list from none.
std::string GetVpnPolicyRoutes(const std::string& sessionID);
bool GetVpnPolicyRoutesSet(const std::string& sessionID);
std::string GetVpnPolicyDNS(const std::string& sessionID);
bool GetVpnPolicyDNSSet(const std::string& sessionID);

// GetServerAddress returns the address the session's connection reached
// (the socket's peer, without its port), empty for an unknown session.
std::string GetServerAddress(const std::string& sessionID);

// GetTunName returns the TUN interface name of the session's pump, empty
// while none is started and after StopTun.
std::string GetTunName(const std::string& sessionID);

// The packet pump (pump.cpp).

// StartTun creates the TUN interface from the policy and starts the pump.
// Returns empty text, "error: session not found", "error: TUN already
// started" or "error: " and the TUN creation error.
std::string StartTun(const std::string& sessionID);
// StartKeptTun is StartTun for a tunnel that may resume on its interface:
// when the pump ends on its own, the interface stays with its address and
// routes (packets the host sends meanwhile wait in the device's queue,
// bounded, or are dropped), until StopTun or CloseSession of the session
// that holds it, or until ResumeTun hands it on.
std::string StartKeptTun(const std::string& sessionID);
// ResumeTun starts the pump of sessionID on the interface that
// fromSessionID holds (from StartKeptTun or ResumeTun), whose pump must
// have been started: it stops that pump, closes that session and moves the
// interface over, with its counters. When the new policy gives another
// address, the interface gets it. Returns empty text, "error: session not
// found", "error: TUN already started", "error: no TUN interface to resume"
// (the other session is gone or holds none; it is left as it was), or
// "error: " and the readdressing or start error, in which case the
// interface has gone with the other session.
std::string ResumeTun(const std::string& sessionID, const std::string& fromSessionID);

// TunStats are what the pump carried, counted across resumes: packets and
// bytes read from the interface and sent (tx), and received and written to
// it (rx), and how long ago the last frame came from the server (-1: none
// yet or no pump).
struct TunStats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t rxPackets = 0;
  uint64_t txPackets = 0;
  int64_t lastFrameAgeMs = -1;
};
TunStats GetTunStats(const std::string& sessionID);

// GetUnansweredMillis is how long the server has acknowledged nothing at
// the TCP level while data of ours was outstanding, as seen by this and the
// earlier calls (call it every second or more often); 0 when the last call
// saw progress or nothing outstanding, or for an unknown session.
int64_t GetUnansweredMillis(const std::string& sessionID);

// StopTun cancels the pump, closes the connection and the TUN device and
// waits for the workers; does nothing without a started pump.
void StopTun(const std::string& sessionID);
// TunnelDone returns the notification that fires once the pump's workers
// have ended; an already fired one when no pump is started.
std::shared_ptr<platform::Notification> TunnelDone(const std::string& sessionID);
// GetDisconnectReason returns why the server ended the tunnel: empty,
// "keepalive_timeout" or the text of its close frame.
std::string GetDisconnectReason(const std::string& sessionID);

}  // namespace brisk1::mobile
