#include "cli/cmd/rozozid/servers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/rozozid/status.h"
#include "testing/support/log_capture.h"

namespace rozozid {
namespace {

using directory::ServerEntry;

ServerEntry entry(std::string id, std::string endpoint, std::string geo) {
  ServerEntry e;
  e.ID = std::move(id);
  e.Endpoint = std::move(endpoint);
  e.Geo = std::move(geo);
  return e;
}

// walk returns the endpoints Next moves through, n steps from chosen, with
// "-" where it stays.
std::vector<std::string> walk(serverCycle& c, int n, bool fetch) {
  std::vector<std::string> out;
  platform::Context ctx;
  for (int i = 0; i < n; ++i) {
    out.push_back(c.Next(ctx, fetch) ? c.Current().Endpoint : "-");
  }
  return out;
}

// Failover goes through the servers the selection could have given, fixed
// ones first, then the resolvers' (fetched only when allowed, and again on
// each round), and round again.
TEST(ServerCycleTest, GoesThroughWhatTheSelectionCouldGive) {
  voucher::Claims claims;
  claims.Servers = {entry("a", "a:1", "nl"), entry("b", "b:1", "de"), entry("c", "c:1", "NL")};
  claims.Resolvers = {"http://r"};
  int fetches = 0;
  std::vector<ServerEntry> listed = {entry("d", "d:1", "nl"), entry("a", "a:1", "nl")};
  fetchFunc fetch = [&](const platform::Context&, std::string_view, bool) {
    ++fetches;
    nlohmann::json servers = nlohmann::json::array();
    for (const ServerEntry& e : listed) {
      servers.push_back({{"id", e.ID}, {"endpoint", e.Endpoint}, {"geo", e.Geo}});
    }
    return platform::Result<std::string>(
        nlohmann::json{{"version", 1}, {"servers", servers}}.dump());
  };
  support::LogCapture quiet;

  {
    serverCycle byGeo(claims, "", "nl", false, claims.Servers[0], fetch);
    EXPECT_EQ(walk(byGeo, 3, false), (std::vector<std::string>{"c:1", "a:1", "c:1"}));
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(walk(byGeo, 3, true), (std::vector<std::string>{"d:1", "a:1", "c:1"}));
    EXPECT_EQ(fetches, 2) << "fetched again at each round";
  }
  {
    serverCycle any(claims, "", "", false, claims.Servers[1], fetch);
    EXPECT_EQ(walk(any, 3, true), (std::vector<std::string>{"c:1", "d:1", "a:1"}));
  }
  {
    // Only one server has the ID: there is nowhere else to go.
    serverCycle byID(claims, "b", "", false, claims.Servers[1], fetch);
    EXPECT_EQ(walk(byID, 2, true), (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(byID.Current().Endpoint, "b:1");
  }
  {
    // Chosen from a resolver, not yet fetched here: nothing to move to
    // without a fetch.
    voucher::Claims onlyResolvers;
    onlyResolvers.Resolvers = {"http://r"};
    serverCycle fromSnapshot(onlyResolvers, "", "", false, listed[0], fetch);
    EXPECT_EQ(walk(fromSnapshot, 1, false), (std::vector<std::string>{"-"}));
    EXPECT_EQ(walk(fromSnapshot, 2, true), (std::vector<std::string>{"a:1", "d:1"}));
  }
}

// The status file is one JSON object with every key; text from outside is
// escaped, and a frame never seen is null.
TEST(StatusTest, OneObjectWithEveryKey) {
  runStatus st;
  st.state = "reconnecting";
  st.serverEndpoint = "198.18.0.2:4433";
  st.serverID = "ams\n\"1\"";
  st.tun = "zodoriz0";
  st.vpnIP = "10.8.0.2";
  st.since = std::chrono::system_clock::from_time_t(1797552000);  // 2026-12-18T00:00:00Z
  st.rxBytes = 5;
  st.txBytes = 6;
  st.rxPackets = 1;
  st.txPackets = 2;
  st.reconnects = 3;
  st.lastReason = "connection lost or server closed (reason: \"\")";
  auto j = nlohmann::json::parse(statusJSON(st));
  EXPECT_EQ(j.size(), 13u);
  EXPECT_EQ(j["state"], "reconnecting");
  EXPECT_EQ(j["server_id"], "ams\n\"1\"");
  EXPECT_EQ(j["since"], "2026-12-18T00:00:00Z");
  EXPECT_EQ(j["tx_bytes"], 6);
  EXPECT_TRUE(j["last_frame_age_s"].is_null());
  EXPECT_EQ(j["reconnects"], 3);
  EXPECT_EQ(j["last_reason"], st.lastReason);
  st.lastFrameAgeS = 1.26;
  st.lastReason = std::string("bad \xff byte");
  j = nlohmann::json::parse(statusJSON(st));
  EXPECT_DOUBLE_EQ(j["last_frame_age_s"].get<double>(), 1.3);
  EXPECT_EQ(j["last_reason"], "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace rozozid
