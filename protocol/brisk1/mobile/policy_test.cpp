/*
 * Tests parsePolicy against a table of policy texts, and checks that every policy getter gives an
 * empty string, an empty pair or false for a session ID this test never registers.
 */
#include <gtest/gtest.h>

#include "platform/strings.h"
#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace brisk1::mobile {
namespace {

// Copies the text byte for byte into the vector form that parsePolicy takes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ParsePolicyTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::string vpnIP, gateway;
    V routes;
    bool routesSet;
    V dns;
    bool dnsSet;
  };
  const Case cases[] = {
      {"empty", "", "10.8.0.2", "10.8.0.1", {}, false, {}, false},
      {"only white space", " \t\n\r\n \xC2\xA0", "10.8.0.2", "10.8.0.1", {}, false, {}, false},
      {"worked example",
       "VPN_IP=10.8.0.6\nGATEWAY=10.8.0.1\nROUTES_SET=1\nROUTE=192.168.50.0/24\nROUTE= "
       "10.0.0.0/8\nDNS_SET=1\nDNS=10.8.0.1",
       "10.8.0.6", "10.8.0.1", V{"192.168.50.0/24", "10.0.0.0/8"}, true, V{"10.8.0.1"}, true},
      {"routes set alone", "ROUTES_SET=1", "10.8.0.2", "10.8.0.1", {}, true, {}, false},
      {"routes without the flag", "ROUTE=10.0.0.0/8\nDNS=1.1.1.1", "10.8.0.2", "10.8.0.1",
       V{"10.0.0.0/8"}, false, V{"1.1.1.1"}, false},
      {"empty values", "VPN_IP=\nGATEWAY=   \nROUTE=\nDNS= ", "", "", {}, false, {}, false},
      {"case and spacing of keys", "vpn_ip=10.8.0.9\nVPN_IP = 10.8.0.9", "10.8.0.2", "10.8.0.1",
       {}, false, {}, false},
      {"leading blanks and tabs", "  DNS=10.8.0.1\n\t\tDNS_SET=1", "10.8.0.2", "10.8.0.1", {},
       false, V{"10.8.0.1"}, true},
      {"a comma stays in one entry", "ROUTES_SET=1\nROUTE=10.1.0.0/16,10.2.0.0/16", "10.8.0.2",
       "10.8.0.1", V{"10.1.0.0/16,10.2.0.0/16"}, true, {}, false},
      {"last VPN_IP wins, duplicates stay", "VPN_IP=1.1.1.1\nVPN_IP=2.2.2.2\nDNS=9.9.9.9\nDNS=9.9.9.9",
       "2.2.2.2", "10.8.0.1", {}, false, V{"9.9.9.9", "9.9.9.9"}, false},
      {"flags need exactly 1", "ROUTES_SET=0\nROUTES_SET=true\nDNS_SET=yes\nDNS_SET= 1", "10.8.0.2",
       "10.8.0.1", {}, false, {}, false},
      {"flags after the lists", "DNS=8.8.8.8\nROUTE=0.0.0.0/1\nDNS_SET=1\nROUTES_SET=1", "10.8.0.2",
       "10.8.0.1", V{"0.0.0.0/1"}, true, V{"8.8.8.8"}, true},
      {"CR LF line ends", "VPN_IP=10.8.0.7\r\nROUTES_SET=1\r\nROUTE=10.0.0.0/8\r\n", "10.8.0.7",
       "10.8.0.1", V{"10.0.0.0/8"}, true, {}, false},
      {"lone CRs make one line", "VPN_IP=10.8.0.7\rGATEWAY=10.8.0.9\rDNS=1.1.1.1",
       "10.8.0.7\rGATEWAY=10.8.0.9\rDNS=1.1.1.1", "10.8.0.1", {}, false, {}, false},
      {"unicode spaces trimmed", "VPN_IP=\xE2\x80\x8A" "10.8.0.3\xE3\x80\x80", "10.8.0.3",
       "10.8.0.1", {}, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text goes in with no terminating zero, since parsePolicy reads exactly policy.size()
    // bytes.
    Policy p = parsePolicy(Bytes(c.text));
    EXPECT_EQ(p.VpnIP, c.vpnIP);
    EXPECT_EQ(p.Gateway, c.gateway);
    EXPECT_EQ(p.Routes, c.routes);
    EXPECT_EQ(p.RoutesSet, c.routesSet);
    EXPECT_EQ(p.DNS, c.dns);
    EXPECT_EQ(p.DNSSet, c.dnsSet);
  }
}

// No session is registered in this test, so each getter takes its not-found path and both flag
// getters return false.
TEST(PolicyGettersTest, UnknownSession) {
  const std::string id = "b1_999999";
  EXPECT_EQ(GetTunName(id), "");
  EXPECT_EQ(GetTunGateway(id), "");
  EXPECT_EQ(GetVpnPolicy(id), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(GetVpnPolicyVpnIP(id), "");
  EXPECT_EQ(GetVpnPolicyRoutes(id), "");
  EXPECT_FALSE(GetVpnPolicyRoutesSet(id));
  EXPECT_EQ(GetVpnPolicyDNS(id), "");
  EXPECT_FALSE(GetVpnPolicyDNSSet(id));
}

}  // namespace
}  // namespace brisk1::mobile
