// The server policy: its decoding and the getters of the session API.

#include "platform/strings.h"
#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace brisk1::mobile {

namespace {

// rest returns the trimmed text after key when line starts with it.
bool after(std::string_view line, std::string_view key, std::string& out) {
  if (!platform::HasPrefix(line, key)) {
    return false;
  }
  out = std::string(platform::TrimSpace(line.substr(key.size())));
  return true;
}

// withPolicy decodes the policy of a registered session; false for an
// unknown one. The bytes are never written after the handshake, so the
// decoding needs no lock.
bool withPolicy(const std::string& sessionID, Policy& out) {
  auto h = lookupSession(sessionID);
  if (!h) {
    return false;
  }
  out = parsePolicy(h->session->Policy());
  return true;
}

}  // namespace

Policy parsePolicy(const std::vector<uint8_t>& policy) {
  Policy p;
  if (policy.empty()) {
    return p;
  }
  std::string_view text(reinterpret_cast<const char*>(policy.data()), policy.size());
  // Only line feeds separate lines; a carriage return before one goes with
  // the trimming.
  for (const std::string& raw : platform::SplitString(platform::TrimSpace(text), "\n")) {
    std::string_view line = platform::TrimSpace(raw);
    std::string value;
    if (after(line, "VPN_IP=", value)) {
      p.VpnIP = value;
    } else if (after(line, "GATEWAY=", value)) {
      p.Gateway = value;
    } else if (line == "ROUTES_SET=1") {
      p.RoutesSet = true;
    } else if (after(line, "ROUTE=", value)) {
      if (!value.empty()) {
        p.Routes.push_back(value);
      }
    } else if (line == "DNS_SET=1") {
      p.DNSSet = true;
    } else if (after(line, "DNS=", value)) {
      if (!value.empty()) {
        p.DNS.push_back(value);
      }
    }
  }
  return p;
}

std::string GetTunName(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(sessionsMu);
  auto h = lookupSessionLocked(sessionID);
  return h ? h->tunName : "";
}

std::string GetServerAddress(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(sessionsMu);
  auto h = lookupSessionLocked(sessionID);
  if (!h || !h->conn) {
    return "";
  }
  // "ip:port", or "[ip]:port" for IPv6.
  std::string_view addr = h->conn->RemoteAddr();
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return "";
  }
  addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return std::string(addr);
}

std::string GetTunGateway(const std::string& sessionID) {
  Policy p;
  return withPolicy(sessionID, p) ? p.Gateway : "";
}

std::pair<std::string, std::string> GetVpnPolicy(const std::string& sessionID) {
  Policy p;
  if (!withPolicy(sessionID, p)) {
    return {"", ""};
  }
  return {p.VpnIP, p.Gateway};
}

std::string GetVpnPolicyVpnIP(const std::string& sessionID) {
  return GetVpnPolicy(sessionID).first;
}

std::string GetVpnPolicyRoutes(const std::string& sessionID) {
  Policy p;
  if (!withPolicy(sessionID, p) || !p.RoutesSet) {
    return "";
  }
  return platform::JoinStrings(p.Routes, ",");
}

bool GetVpnPolicyRoutesSet(const std::string& sessionID) {
  Policy p;
  return withPolicy(sessionID, p) && p.RoutesSet;
}

std::string GetVpnPolicyDNS(const std::string& sessionID) {
  Policy p;
  if (!withPolicy(sessionID, p) || !p.DNSSet) {
    return "";
  }
  return platform::JoinStrings(p.DNS, ",");
}

bool GetVpnPolicyDNSSet(const std::string& sessionID) {
  Policy p;
  return withPolicy(sessionID, p) && p.DNSSet;
}

}  // namespace brisk1::mobile
