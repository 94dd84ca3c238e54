/*
 * Tests server selection against a fake fetch table and against a real local HTTP server. runCases
 * builds claims for each case and runs resolveServer with insecure set and the log captured. It
 * then checks the chosen endpoint (or the error text and cause), the exact URLs fetched in order,
 * that each fetch saw insecure, and every log line. fetchAllResolvers is tested on its own for its
 * duplicate and error rules. The HTTP fixture drives the default directory::FetchSnapshot through
 * good snapshots, a 500 answer and a cancelled context.
 */
#include "cli/cmd/rozozid/select.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/pkg/directory/snapshot.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "testing/support/log_capture.h"

namespace rozozid {
namespace {

using directory::ServerEntry;
using namespace std::chrono_literals;

// The geo defaults to empty because the ID and fetchAllResolvers tests do not care about it.
ServerEntry entry(std::string id, std::string endpoint, std::string geo = "") {
  ServerEntry e;
  e.ID = std::move(id);
  e.Endpoint = std::move(endpoint);
  e.Geo = std::move(geo);
  return e;
}

// snapshot writes a snapshot document listing entries.
std::string snapshot(const std::vector<ServerEntry>& entries) {
  // Every entry is written with all three fields, empty strings included, so an empty ID reaches
  // the dedup key as "".
  nlohmann::json servers = nlohmann::json::array();
  for (const ServerEntry& e : entries) {
    servers.push_back({{"id", e.ID}, {"endpoint", e.Endpoint}, {"geo", e.Geo}});
  }
  return nlohmann::json{{"version", 1}, {"servers", servers}}.dump();
}

// fakeResolvers answers fetches from a table of URL -> document or error,
// and records each call.
struct fakeResolvers {
  std::map<std::string, platform::Result<std::string>> answers;
  std::vector<std::string> fetched;
  std::vector<bool> insecureSeen;

  // The lambda captures this, so the fakeResolvers object must outlive every call of the returned
  // function. Each URL is recorded before lookup, so an unexpected fetch still shows up in
  // fetched.
  fetchFunc Fetch() {
    return [this](const platform::Context&, std::string_view url, bool insecure) {
      fetched.emplace_back(url);
      insecureSeen.push_back(insecure);
      auto it = answers.find(std::string(url));
      if (it == answers.end()) {
        // An unlisted URL yields an error rather than a crash, which makes the fetched comparison
        // fail visibly.
        return platform::Result<std::string>(platform::Errorf("unexpected fetch of {}", url));
      }
      return it->second;
    };
  }
};

// garbageErr is the JSON reader's own text for the "http://garbage" document.
std::string garbageErr() { return directory::ParseSnapshot("not json").GetError().Message(); }

// errDown is checked by identity with platform::Is in the cases where the last failing resolver
// failed at fetch.
const platform::Error errDown = platform::NewError("directory fetch: Couldn't connect to server");

// The resolvers every selection case can use.
std::map<std::string, platform::Result<std::string>> resolverTable() {
  // The table gives one resolver failing at fetch, two failing at parse (bad JSON and an expired
  // snapshot), and fr with geos "fr" and "FR". It also gives ID "x" under two resolvers with
  // different endpoints, to show that the first one wins.
  return {
      {"http://down", errDown},
      {"http://garbage", std::string("not json")},
      {"http://expired",
       std::string(R"({"expires":"2001-01-01T00:00:00Z","servers":[{"endpoint":"old:1"}]})")},
      {"http://fr", snapshot({entry("fr-1", "fr1:443", "fr"), entry("fr-2", "fr2:443", "FR")})},
      {"http://fr-too", snapshot({entry("fr-3", "fr3:443", "fr")})},
      {"http://us", snapshot({entry("us-1", "us1:443", "us"), entry("x", "us-x:443", "us")})},
      {"http://x-again", snapshot({entry("x", "other-x:443", "de")})},
  };
}

// The cases are written positionally, so the order of these fields is the order of every case
// literal below.
struct selectCase {
  const char* name;
  std::vector<ServerEntry> fixed;
  std::vector<std::string> resolvers;
  std::string id;
  std::string geo;
  // Success: the endpoint chosen. Failure: the error text and its cause.
  std::string wantEndpoint;
  std::string wantErr;
  // wantCause stays nullptr for success cases; failure cases must set it, as runCases asserts.
  const platform::Error* wantCause = nullptr;
  std::vector<std::string> wantFetched;
  std::vector<std::string> wantLog;
};

void runCases(const std::vector<selectCase>& cases) {
  for (const selectCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeResolvers fake;
    fake.answers = resolverTable();
    voucher::Claims claims;
    claims.Servers = c.fixed;
    claims.Resolvers = c.resolvers;
    platform::Context ctx;
    std::vector<std::string> logged;
    // The capture lives only inside this lambda, so logged holds just the lines resolveServer
    // wrote.
    auto got = [&] {
      support::LogCapture log;
      auto r = resolveServer(ctx, claims, c.id, c.geo, true, fake.Fetch());
      logged = log.Lines();
      return r;
    }();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got->Endpoint, c.wantEndpoint);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(), c.wantErr);
      ASSERT_NE(c.wantCause, nullptr);
      EXPECT_TRUE(platform::Is(got.GetError(), *c.wantCause));
    }
    EXPECT_EQ(fake.fetched, c.wantFetched);
    // true is passed to resolveServer above, so every recorded fetch must have received
    // insecure=true.
    EXPECT_EQ(fake.insecureSeen, std::vector<bool>(c.wantFetched.size(), true));
    EXPECT_EQ(logged, c.wantLog);
  }
}

// deUs are fixed servers with geos de and us, and they hold no fr entry.
const std::vector<ServerEntry> deUs = {entry("de-1", "de1:443", "de"),
                                       entry("us-1", "us1:443", "us")};

// These cases cover geo winning over ID, case-insensitive fixed matches, skipping of failing and
// non-matching resolvers, and the error when nothing matches.
TEST(ResolveServerTest, ByGeo) {
  runCases({
      {"geo wins over ID",
       deUs,
       {"http://fr"},
       "de-1",
       "us",
       "us1:443",
       "",
       nullptr,
       {},
       {"[zarnvpn] server selected by geo=us: us1:443 (fixed)"}},
      {"capitals match a fixed server, no resolver contacted",
       deUs,
       {"http://fr"},
       "",
       "DE",
       "de1:443",
       "",
       nullptr,
       {},
       {"[zarnvpn] server selected by geo=DE: de1:443 (fixed)"}},
      {"first resolver down, second has it, third untouched",
       deUs,
       {"http://down", "http://fr", "http://fr-too"},
       "",
       "fr",
       "fr1:443",
       "",
       nullptr,
       {"http://down", "http://fr"},
       {"[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to server",
        "[zarnvpn] resolver http://fr: ok, got 2 servers",
        "[zarnvpn] server selected by geo=fr: fr1:443 (resolver http://fr)"}},
      {"resolver without a match is passed over silently",
       {},
       {"http://us", "http://fr"},
       "",
       "Fr",
       "fr1:443",
       "",
       nullptr,
       {"http://us", "http://fr"},
       {"[zarnvpn] resolver http://us: ok, got 2 servers",
        "[zarnvpn] resolver http://fr: ok, got 2 servers",
        "[zarnvpn] server selected by geo=Fr: fr1:443 (resolver http://fr)"}},
      {"found nowhere, every resolver failing",
       deUs,
       {"http://down", "http://garbage", "http://expired"},
       "",
       "fr",
       "",
       R"(no server selected: geo "fr": geo not found in voucher or resolvers)",
       &errGeoNotFound,
       {"http://down", "http://garbage", "http://expired"},
       {"[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to server",
        "[zarnvpn] resolver http://garbage: parse error: " + garbageErr(),
        "[zarnvpn] resolver http://expired: parse error: directory: snapshot expired"}},
      {"blanks around the geo prevent a match",
       deUs,
       {},
       "",
       " de",
       "",
       R"(no server selected: geo " de": geo not found in voucher or resolvers)",
       &errGeoNotFound,
       {},
       {}},
  });
}

// These cases cover the exact-case fixed match, first-wins across resolvers, and the last resolver
// error versus errServerIDNotFound.
TEST(ResolveServerTest, ByID) {
  runCases({
      {"fixed server, no resolver contacted",
       deUs,
       {"http://us"},
       "us-1",
       "",
       "us1:443",
       "",
       nullptr,
       {},
       {}},
      {"case differs: no fixed match, none gathered",
       deUs,
       {},
       "US-1",
       "",
       "",
       R"(server with ID "US-1": server ID not found in voucher or any resolver)",
       &errServerIDNotFound,
       {},
       {}},
      {"listed by two resolvers: the first one's entry, both fetched",
       deUs,
       {"http://us", "http://x-again"},
       "x",
       "",
       "us-x:443",
       "",
       nullptr,
       {"http://us", "http://x-again"},
       {"[zarnvpn] resolver http://us: ok, got 2 servers",
        "[zarnvpn] resolver http://x-again: ok, got 1 servers"}},
      {"a failing resolver does not hide the others",
       {},
       {"http://down", "http://fr"},
       "fr-2",
       "",
       "fr2:443",
       "",
       nullptr,
       {"http://down", "http://fr"},
       {"[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to server",
        "[zarnvpn] resolver http://fr: ok, got 2 servers"}},
      {"every resolver failing: the last error",
       deUs,
       {"http://garbage", "http://expired"},
       "nope",
       "",
       "",
       R"(server "nope" not found in voucher; resolver fetch failed: directory: snapshot expired)",
       &directory::ErrExpired,
       {"http://garbage", "http://expired"},
       {"[zarnvpn] resolver http://garbage: parse error: " + garbageErr(),
        "[zarnvpn] resolver http://expired: parse error: directory: snapshot expired"}},
      {"gathered without it, one resolver failing",
       {},
       {"http://fr", "http://down"},
       "nope",
       "",
       "",
       R"(server with ID "nope": server ID not found in voucher or any resolver)",
       &errServerIDNotFound,
       {"http://fr", "http://down"},
       {"[zarnvpn] resolver http://fr: ok, got 2 servers",
        "[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to "
        "server"}},
  });
}

// These cases show that the first way also fetches every resolver, even after one has answered.
TEST(ResolveServerTest, First) {
  runCases({
      {"first fixed server, no resolver contacted",
       deUs,
       {"http://fr"},
       "",
       "",
       "de1:443",
       "",
       nullptr,
       {},
       {}},
      {"first entry of the first resolver that answered",
       {},
       {"http://down", "http://us", "http://fr"},
       "",
       "",
       "us1:443",
       "",
       nullptr,
       {"http://down", "http://us", "http://fr"},
       {"[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to server",
        "[zarnvpn] resolver http://us: ok, got 2 servers",
        "[zarnvpn] resolver http://fr: ok, got 2 servers"}},
      {"every resolver failing: the last one's error",
       {},
       {"http://expired", "http://down"},
       "",
       "",
       "",
       "no fixed servers in voucher; resolver fetch failed: directory fetch: Couldn't connect to "
       "server",
       &errDown,
       {"http://expired", "http://down"},
       {"[zarnvpn] resolver http://expired: parse error: directory: snapshot expired",
        "[zarnvpn] resolver http://down: fetch error: directory fetch: Couldn't connect to "
        "server"}},
      {"no servers and no resolvers",
       {},
       {},
       "",
       "",
       "",
       "voucher contains no servers and resolvers returned no results",
       &errNoServerFound,
       {},
       {}},
  });
}

// Traced with first key winning: "one" adds a, ep2, "", ep3 and drops the repeated ep2 and "".
// "two" drops a, ("", "a"), ("ep3", …) and ("ep2", …), and adds only b.
TEST(FetchAllResolversTest, GathersWithoutDuplicates) {
  fakeResolvers fake;
  fake.answers = {
      {"http://one", snapshot({entry("a", "ep1"), entry("", "ep2"), entry("", "ep2"), entry("", ""),
                               entry("", "ep3"), entry("", "")})},
      {"http://two", snapshot({entry("a", "ep9"), entry("", "a"), entry("ep3", "ep4"),
                               entry("b", "ep2"), entry("ep2", "ep5")})},
  };
  platform::Context ctx;
  support::LogCapture log;
  auto got = fetchAllResolvers(ctx, {"http://one", "http://two"}, false, fake.Fetch());
  ASSERT_TRUE(got.Ok()) << got.GetError().Message();
  // One key space for IDs and endpoints; the empty key counts like any other.
  std::vector<ServerEntry> want = {entry("a", "ep1"), entry("", "ep2"), entry("", ""),
                                   entry("", "ep3"), entry("b", "ep2")};
  EXPECT_EQ(got.Value(), want);
  // false was passed, and each fetch must see it unchanged.
  EXPECT_EQ(fake.insecureSeen, (std::vector<bool>{false, false}));
  // The count is the snapshot's own, duplicates included.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[zarnvpn] resolver http://one: ok, got 6 servers",
                                      "[zarnvpn] resolver http://two: ok, got 5 servers"}));
}

// The two all-failing cases differ only in order, which shows that the error kept is the last one.
TEST(FetchAllResolversTest, ErrorOnlyWhenNothingGathered) {
  struct Case {
    const char* name;
    std::vector<std::string> resolvers;
    size_t wantCount;
    const platform::Error* wantErr;
  };
  const Case cases[] = {
      {"no resolvers", {}, 0, nullptr},
      {"failure after success", {"http://one", "http://down"}, 1, nullptr},
      {"all failing: the last", {"http://down", "http://expired"}, 0, &directory::ErrExpired},
      {"all failing: the last, fetch", {"http://expired", "http://down"}, 0, &errDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeResolvers fake;
    fake.answers = resolverTable();
    fake.answers.emplace("http://one", snapshot({entry("a", "ep1")}));
    platform::Context ctx;
    support::LogCapture log;
    auto got = fetchAllResolvers(ctx, c.resolvers, false, fake.Fetch());
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got->size(), c.wantCount);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_TRUE(platform::Is(got.GetError(), *c.wantErr));
      // The message matches the cause's own text, which shows the error is returned unwrapped.
      EXPECT_EQ(got.GetError().Message(), c.wantErr->Message());
    }
  }
}

// The real fetch against a real local server: snapshots, a server error,
// and a cancelled context.
class ResolveServerHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.Get("/fr.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(snapshot({entry("fr-1", "fr1:443", "fr")}), "application/json");
    });
    svr.Get("/us.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(snapshot({entry("us-1", "us1:443", "us")}), "application/json");
    });
    svr.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // /__ready is answered with 204 before routing, so the probe below needs no registered route.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/__ready") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding to a free port on loopback keeps parallel test runs from colliding.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    // The destructor's stop() only works once the accept loop runs.
    httplib::Client probe("127.0.0.1", port);
    auto res = probe.Get("/__ready");
    // A failed readiness probe aborts SetUp, and TearDown still stops and joins the thread.
    ASSERT_TRUE(res && res->status == 204);
  }
  void TearDown() override {
    // stop() ends listen_after_bind, and join waits for the server thread before svr is destroyed.
    svr.stop();
    thread.join();
  }
  std::string URL(const char* path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }

  httplib::Server svr;
  int port = 0;
  std::thread thread;
  platform::Context ctx;
};

// /broken is logged as a fetch error and /fr.json holds no "US" entry, so /us.json's "us" entry is
// selected by a case-insensitive match.
TEST_F(ResolveServerHTTPTest, ByGeoOverHTTP) {
  voucher::Claims claims;
  claims.Resolvers = {URL("/broken"), URL("/fr.json"), URL("/us.json")};
  support::LogCapture log;
  auto got = resolveServer(ctx, claims, "", "US", false);
  ASSERT_TRUE(got.Ok()) << got.GetError().Message();
  EXPECT_EQ(got->ID, "us-1");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                fmt::format("[zarnvpn] resolver {}: fetch error: directory fetch: HTTP 500",
                            URL("/broken")),
                fmt::format("[zarnvpn] resolver {}: ok, got 1 servers", URL("/fr.json")),
                fmt::format("[zarnvpn] resolver {}: ok, got 1 servers", URL("/us.json")),
                fmt::format("[zarnvpn] server selected by geo=US: us1:443 (resolver {})",
                            URL("/us.json"))}));
}

// The context is cancelled before the call, so each resolver fetch fails with ErrCanceled and the
// last one's error is wrapped.
TEST_F(ResolveServerHTTPTest, CancelledContextFailsEveryFetch) {
  voucher::Claims claims;
  claims.Resolvers = {URL("/fr.json"), URL("/us.json")};
  ctx.Cancel();
  support::LogCapture log;
  auto got = resolveServer(ctx, claims, "", "", false);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(platform::Is(got.GetError(), platform::ErrCanceled));
  EXPECT_EQ(
      got.GetError().Message(),
      "no fixed servers in voucher; resolver fetch failed: directory fetch: context canceled");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                fmt::format("[zarnvpn] resolver {}: fetch error: directory fetch: context canceled",
                            URL("/fr.json")),
                fmt::format("[zarnvpn] resolver {}: fetch error: directory fetch: context canceled",
                            URL("/us.json"))}));
  // A fixed server still settles the choice.
  claims.Servers = {entry("f", "fixed:443")};
  // The same cancelled context succeeds here because a fixed server is returned before any fetch.
  auto fixed = resolveServer(ctx, claims, "", "", false);
  ASSERT_TRUE(fixed.Ok()) << fixed.GetError().Message();
  EXPECT_EQ(fixed->Endpoint, "fixed:443");
}

}  // namespace
}  // namespace rozozid
