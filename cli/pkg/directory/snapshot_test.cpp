/*
 * Checks the RFC 3339 reader against fixed inputs, the conversion and ordering of Time, and
 * parseSnapshotAt against a fixed now of 2030-01-01, so expiry results do not depend on when the
 * tests run. The snapshot tables share one two-server list. Each failure is compared either to a
 * named error or to a JSON error, by its prefix and, where given, its exact text. Only the last
 * test calls ParseSnapshot, and so the real clock.
 */
#include "cli/pkg/directory/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/pkg/directory/snapshot_internal.h"
#include "platform/strings.h"

namespace directory {
namespace {

constexpr int64_t refUnix = 1136214245;  // 2006-01-02T15:04:05Z

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    const char* in;
    Time want;
  };
  // A positive offset means local time is ahead of UTC, so it lowers Unix: +07:00 gives refUnix -
  // 25200 and -07:30 gives refUnix + 27000. The twelve-digit fraction keeps only its first nine
  // digits, and 1969-12-31T23:59:59.5Z shows negative seconds paired with positive nanoseconds.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", {refUnix, 0}},
      {"2006-01-02t15:04:05z", {refUnix, 0}},
      {"2006-01-02T15:04:05.5Z", {refUnix, 500000000}},
      {"2006-01-02T15:04:05.000000001Z", {refUnix, 1}},
      {"2006-01-02T15:04:05.123456789987Z", {refUnix, 123456789}},
      {"2006-01-02T15:04:05+07:00", {refUnix - 7 * 3600, 0}},
      {"2006-01-02T15:04:05-07:30", {refUnix + 7 * 3600 + 30 * 60, 0}},
      {"2006-01-02T15:04:05+00:00", {refUnix, 0}},
      {"2006-01-02T15:04:05-00:00", {refUnix, 0}},
      {"2006-01-02T15:04:05.25+23:59", {refUnix - 23 * 3600 - 59 * 60, 250000000}},
      {"0001-01-01T00:00:00Z", {ZeroTimeUnix, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500000000}},
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
      {"2024-02-29T12:00:00Z", {1709208000, 0}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
  };
  // ASSERT_TRUE ends the whole test at the first input that fails to parse, and SCOPED_TRACE names
  // that input in the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<Time> got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Unix, c.want.Unix);
    EXPECT_EQ(got->Nanos, c.want.Nanos);
  }
}

TEST(ParseRFC3339Test, Rejects) {
  // Each input breaks one rule: field widths, separators, a missing or malformed zone, field
  // ranges including impossible dates and a leap second, or extra characters before, after or
  // inside the text.
  const char* cases[] = {
      "",
      "2006-01-02T15:04:05",    // no zone
      "2006-01-02T15:04:05.5",  // no zone after a fraction
      "2006-01-02 15:04:05Z",   // blank for T
      "2006-01-02X15:04:05Z",
      "2006-01-02T15:04:05.Z",   // fraction without digits
      "2006-01-02T15:04:05,5Z",  // comma for the point
      "2006-1-02T15:04:05Z",     // short month
      "2006-01-02T5:04:05Z",     // short hour
      "06-01-02T15:04:05Z",      // short year
      "12006-01-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-01-32T15:04:05Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2006-04-31T00:00:00Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",  // leap second
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05 +07:00",
      "2006-01-02T15:04:05ZZ",
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05UTC",
      "-006-01-02T15:04:05Z",
      "+2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05\xEF\xBC\xBA",  // fullwidth Z
  };
  for (const char* c : cases) {
    // Quote keeps inputs that hold blanks or non-ASCII bytes readable in the failure trace.
    SCOPED_TRACE(platform::Quote(c));
    EXPECT_FALSE(parseRFC3339(c).has_value());
  }
}

TEST(TimeTest, FromSystemClockAndOrder) {
  using namespace std::chrono;
  Time t = Time::FromSystemClock(system_clock::time_point(seconds(refUnix) + nanoseconds(7)));
  EXPECT_EQ(t.Unix, refUnix);
  EXPECT_EQ(t.Nanos, 7);
  // One nanosecond before 1970 floors to second -1 with 999999999 nanoseconds, not to second 0
  // with a negative remainder.
  Time before = Time::FromSystemClock(system_clock::time_point(-nanoseconds(1)));
  EXPECT_EQ(before.Unix, -1);
  EXPECT_EQ(before.Nanos, 999999999);
  EXPECT_TRUE(Time{}.IsZero());
  // The defaulted comparison orders by Unix first and Nanos second, so the zero time sorts before
  // any later instant and nanoseconds only break ties.
  EXPECT_LT(Time{}, before);
  EXPECT_LT((Time{5, 1}), (Time{5, 2}));
  EXPECT_LT((Time{4, 999999999}), (Time{5, 0}));
}

// now for the tables: 2030-01-01T00:00:00Z.
const Time now{1893456000, 0};
// The second entry gives only an endpoint, so its expected ServerEntry keeps every other field at
// its default.
const std::string twoServers =
    R"([{"id":"a","endpoint":"a.example:443","geo":"de"},{"endpoint":"b.example:8443"}])";

TEST(ParseSnapshotTest, Accepts) {
  struct Case {
    const char* name;
    std::string json;
    Time expires;
  };
  // The "offset moves it past now" expiry, 23:30 at -01:00, is 00:30 UTC on 2030-01-01, which is
  // now + 1800. "expiring exactly now" passes because only an expiry strictly before now is
  // rejected. Key names match in any case, and unknown keys are ignored.
  const Case cases[] = {
      {"future expiry",
       R"({"expires":"2031-06-01T00:00:00Z","servers":)" + twoServers + "}",
       {1938038400, 0}},
      {"no expiry", R"({"servers":)" + twoServers + "}", Time{}},
      {"null expiry", R"({"expires":null,"servers":)" + twoServers + "}", Time{}},
      {"zero time never expires",
       R"({"expires":"0001-01-01T00:00:00Z","servers":)" + twoServers + "}", Time{}},
      {"expiring exactly now", R"({"expires":"2030-01-01T00:00:00Z","servers":)" + twoServers + "}",
       now},
      {"offset moves it past now",
       R"({"expires":"2029-12-31T23:30:00-01:00","servers":)" + twoServers + "}",
       {1893456000 + 1800, 0}},
      {"keys in other case, unknown keys",
       R"({"Servers":)" + twoServers + R"(,"EXPIRES":"2031-06-01T00:00:00Z","publisher":"x"})",
       {1938038400, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSnapshotAt(c.json, now);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got->Expires, c.expires);
    ASSERT_EQ(got->Servers.size(), 2u);
    EXPECT_EQ(got->Servers[0], (ServerEntry{"a", "a.example:443", "", {}, "de", 0}));
    EXPECT_EQ(got->Servers[1], (ServerEntry{"", "b.example:8443", "", {}, "", 0}));
  }
}

TEST(ParseSnapshotTest, ReadsEveryField) {
  auto got = parseSnapshotAt(R"({"version":-7,"expires":"2031-06-01T00:00:00.5+02:00",)"
                             R"("servers":[{"endpoint":"e:1"}],"signature":"c2ln"})",
                             now);
  ASSERT_TRUE(got.Ok()) << got.GetError().Message();
  EXPECT_EQ(got->Version, -7);
  // 00:00:00.5 at +02:00 is 2031-05-31T22:00:00.5Z: the offset takes 7200 seconds off, and the
  // fraction becomes 500000000 nanoseconds.
  EXPECT_EQ(got->Expires, (Time{1938038400 - 7200, 500000000}));
  EXPECT_EQ(got->Servers, (std::vector<ServerEntry>{ServerEntry{"", "e:1", "", {}, "", 0}}));
  EXPECT_EQ(got->Signature, "c2ln");
}

TEST(ParseSnapshotTest, Rejects) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<platform::Error> want;  // a named error, else a JSON error
    std::string wantText;                 // when not empty, the exact JSON error text
  };
  // "offset moves it before now" is 2029-12-31T23:30:00Z, which is now - 1800. "expired and no
  // servers" shows that expiry is checked before the server list. "long bad expiry is cut" shows
  // the 100-character value cut to 64 in the message, and its missing servers key is never reached
  // because reading fails first.
  const Case cases[] = {
      {"expired", R"({"expires":"2029-12-31T00:00:00Z","servers":)" + twoServers + "}", ErrExpired,
       ""},
      {"expired a nanosecond ago",
       R"({"expires":"2029-12-31T23:59:59.999999999Z","servers":)" + twoServers + "}", ErrExpired,
       ""},
      {"offset moves it before now",
       R"({"expires":"2030-01-01T00:30:00+01:00","servers":)" + twoServers + "}", ErrExpired, ""},
      {"expired and no servers", R"({"expires":"2020-01-01T00:00:00Z","servers":[]})", ErrExpired,
       ""},
      {"empty servers", R"({"expires":"2031-01-01T00:00:00Z","servers":[]})", ErrNoServers, ""},
      {"no servers key", R"({"version":1})", ErrNoServers, ""},
      {"null servers", R"({"servers":null})", ErrNoServers, ""},
      {"null document", "null", ErrNoServers, ""},
      {"empty expiry", R"({"expires":"","servers":[{"endpoint":"e:1"}]})", std::nullopt,
       R"(json: field Snapshot.expires: invalid RFC 3339 time "")"},
      {"expiry without zone", R"({"expires":"2031-01-01T00:00:00","servers":[{"endpoint":"e:1"}]})",
       std::nullopt,
       R"(json: field Snapshot.expires: invalid RFC 3339 time "2031-01-01T00:00:00")"},
      {"expiry as a number", R"({"expires":5,"servers":[{"endpoint":"e:1"}]})", std::nullopt,
       "json: cannot unmarshal number 5 into field Snapshot.expires of type time"},
      {"long bad expiry is cut", R"({"expires":")" + std::string(100, 'x') + R"("})", std::nullopt,
       "json: field Snapshot.expires: invalid RFC 3339 time \"" + std::string(64, 'x') + "\""},
      {"version as a string", R"({"version":"1","servers":[{"endpoint":"e:1"}]})", std::nullopt,
       ""},
      {"version with a fraction", R"({"version":1.5,"servers":[{"endpoint":"e:1"}]})", std::nullopt,
       ""},
      {"signature as a number", R"({"signature":1,"servers":[{"endpoint":"e:1"}]})", std::nullopt,
       ""},
      {"servers as an object", R"({"servers":{"endpoint":"e:1"}})", std::nullopt, ""},
      {"entry weight as a string", R"({"servers":[{"endpoint":"e:1","weight":"2"}]})", std::nullopt,
       ""},
      {"array document", "[]", std::nullopt, ""},
      {"not JSON", "zstd?", std::nullopt, ""},
      {"text after the document", R"({"servers":[{"endpoint":"e:1"}]} x)", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSnapshotAt(c.json, now);
    ASSERT_FALSE(got.Ok());
    const platform::Error& err = got.GetError();
    // A named error must match both by Is and by its exact message, so a copy wrapped with extra
    // text fails. Every other case must be a JSON reading error and neither named one.
    if (c.want) {
      EXPECT_TRUE(platform::Is(err, *c.want)) << err.Message();
      EXPECT_EQ(err.Message(), c.want->Message());
    } else {
      EXPECT_FALSE(platform::Is(err, ErrExpired) || platform::Is(err, ErrNoServers));
      EXPECT_TRUE(platform::HasPrefix(err.Message(), "json: ")) << err.Message();
      if (!c.wantText.empty()) {
        EXPECT_EQ(err.Message(), c.wantText);
      }
    }
  }
}

TEST(ParseSnapshotTest, ServerLimit) {
  // withServers builds a document with n identical entries separated by commas. The expected
  // message fixes maxServerEntries at 10000, so exactly the limit is kept and one entry more is
  // refused by the JSON reader.
  auto withServers = [](size_t n) {
    std::string s = R"({"servers":[)";
    for (size_t i = 0; i < n; i++) {
      s += i > 0 ? R"(,{"endpoint":"e:1"})" : R"({"endpoint":"e:1"})";
    }
    return s + "]}";
  };
  auto atLimit = parseSnapshotAt(withServers(maxServerEntries), now);
  ASSERT_TRUE(atLimit.Ok()) << atLimit.GetError().Message();
  EXPECT_EQ(atLimit->Servers.size(), maxServerEntries);
  auto beyond = parseSnapshotAt(withServers(maxServerEntries + 1), now);
  ASSERT_FALSE(beyond.Ok());
  EXPECT_EQ(beyond.GetError().Message(),
            "json: field Snapshot.servers lists 10001 servers, more than 10000");
}

TEST(ParseSnapshotTest, UsesTheSystemClock) {
  // Relies on the real clock lying between 2001 and 9999, so the first document is expired and the
  // second is not.
  auto past = ParseSnapshot(R"({"expires":"2001-01-01T00:00:00Z","servers":[{"endpoint":"e:1"}]})");
  EXPECT_TRUE(platform::Is(past.GetError(), ErrExpired));
  auto future =
      ParseSnapshot(R"({"expires":"9999-01-01T00:00:00Z","servers":[{"endpoint":"e:1"}]})");
  EXPECT_TRUE(future.Ok()) << future.GetError().Message();
}

}  // namespace
}  // namespace directory
