#pragma once

// What only the tunnel package and its tests see: the session API as a set
// of calls (so tests can script its answers and failures), the bring-up and
// teardown that take it, and the pieces of bring-up with rules of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/pkg/tunnel/tunnel.h"
#include "platform/error.h"
#include "protocol/brisk1/mobile/session.h"

namespace tunnel {

// errVoucherRequired: the voucher was empty once trimmed.
inline const platform::Error errVoucherRequired = platform::NewError("voucher is required");
// errTunNameUnknown: the pump started but the session reports no interface.
inline const platform::Error errTunNameUnknown = platform::NewError("TUN interface name unknown");

// defaultGateway is the tunnel gateway when the policy names none.
inline constexpr const char* defaultGateway = "10.8.0.1";

// sessionAPI is the part of the session API that bring-up and teardown call,
// with the session API's own signatures and text results.
struct sessionAPI {
  std::function<std::string(const std::string& host, int64_t port, const std::string& pubKey)>
      ConnectClient;
  std::function<std::string(const std::string& id, const std::string& voucher)> SendVoucher;
  std::function<std::string(const std::string& id)> StartTun;
  std::function<void(const std::string& id)> StopTun;
  std::function<void(const std::string& id)> CloseSession;
  std::function<std::string(const std::string& id)> GetTunName;
  // GetServerAddress is the address the connection reached; may be unset.
  std::function<std::string(const std::string& id)> GetServerAddress;
  std::function<std::string(const std::string& id)> GetTunGateway;
  std::function<std::string(const std::string& id)> GetVpnPolicyVpnIP;
  std::function<bool(const std::string& id)> GetVpnPolicyRoutesSet;
  std::function<std::string(const std::string& id)> GetVpnPolicyRoutes;
  std::function<bool(const std::string& id)> GetVpnPolicyDNSSet;
  std::function<std::string(const std::string& id)> GetVpnPolicyDNS;
  // For Options::StayConnected; may be unset otherwise.
  std::function<std::string(const std::string& host, int64_t port, const std::string& pubKey,
                            const brisk1::mobile::ConnectControl& control)>
      ConnectClientWith;
  std::function<std::string(const std::string& id)> StartKeptTun;
  std::function<std::string(const std::string& id, const std::string& from)> ResumeTun;
};

// mobileSessionAPI is the real session API.
const sessionAPI& mobileSessionAPI();

// connectWith is Connect over api.
platform::Result<std::unique_ptr<Tunnel>> connectWith(
    const sessionAPI& api, const directory::ServerEntry& server, const std::string& voucher,
    const std::string& clientType, const std::string& clientVersion, const Options& opts);

// disconnectWith is Disconnect over api.
void disconnectWith(const sessionAPI& api, const Tunnel* t);

// teardownRoutes undoes the host changes t records (undoHostChanges): DNS, user routes,
// the tunnel's default and gateway routes or its split routes, the host
// routes, and the previous default routes last. Logs as it goes; returns
// what is left to undo.
routeState teardownRoutes(const Tunnel& t);

// endpointParts is a server endpoint split for dialling.
struct endpointParts {
  std::string host;
  int64_t port = 443;

  bool operator==(const endpointParts&) const = default;
};

// splitEndpoint splits endpoint at its first ":". The port is 443 when there
// is no ":" or the rest is not a decimal integer (a sign is allowed); any
// integer is kept unchecked, for the session API to refuse.
endpointParts splitEndpoint(const std::string& endpoint);

// voucherPayload is what goes in the voucher frame: "<type>/<version>\n"
// ahead of the voucher when both are set, else the voucher alone.
std::string voucherPayload(const std::string& clientType, const std::string& clientVersion,
                           const std::string& voucher);

// serverPolicy is the routes and DNS servers the policy sets. Absent and
// present-but-empty differ: absent routes mean a full tunnel, present empty
// routes a tunnel that carries nothing; absent DNS pins the host's own
// nameservers outside the tunnel, present DNS (even empty) does not.
struct serverPolicy {
  std::optional<std::vector<std::string>> routes;
  std::optional<std::vector<std::string>> dns;
};

// sessionError turns a session API result into an error when it is a failure
// text ("error: " and the message): the message alone, else nothing.
std::optional<std::string> sessionError(const std::string& result);

}  // namespace tunnel
