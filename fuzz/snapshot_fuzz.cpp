// Fuzzes the directory snapshot reader with the input as a snapshot
// document (parseSnapshotAt at a fixed and at a far-past now, and
// ParseSnapshot at the real clock), and the RFC 3339 reader with the input
// as a time.
//
// Properties: a snapshot that reads lists servers and has not expired;
// ErrExpired comes exactly when "expires" is set and lies before now, and
// moving now into the far past changes nothing else; a snapshot that reads,
// written back as JSON under the exact keys with "expires" in UTC, reads
// to the same record. A time that reads has its nanoseconds in range and,
// written back in UTC with nine fraction digits, reads to the same instant.

#include <chrono>
#include <cstdio>

#include "cli/pkg/directory/snapshot.h"
#include "cli/pkg/directory/snapshot_internal.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_encode.h"

namespace {

using directory::Time;

// fixedNow is 2026-06-01T00:00:00Z; the seed corpus has snapshots on both
// sides of it.
constexpr Time fixedNow{1780272000, 0};
// farPast lies before every time RFC 3339 can write.
constexpr Time farPast{INT64_MIN / 2, 0};

// formatUTC writes t as RFC 3339 in UTC with nine fraction digits, or
// nothing when its UTC year has no four-digit form.
std::optional<std::string> formatUTC(const Time& t) {
  int64_t days = t.Unix / 86400;
  int64_t secs = t.Unix % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    return std::nullopt;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09dZ", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60), static_cast<int>(t.Nanos));
  return std::string(buf);
}

bool sameSnapshot(const directory::Snapshot& a, const directory::Snapshot& b) {
  return a.Version == b.Version && a.Expires == b.Expires && a.Servers == b.Servers &&
         a.Signature == b.Signature;
}

void checkTime(std::string_view text) {
  auto t = directory::parseRFC3339(text);
  if (!t) {
    return;
  }
  fuzz::check(t->Nanos >= 0 && t->Nanos < 1000000000, "nanoseconds out of range");
  auto again = formatUTC(*t);
  if (!again) {
    return;
  }
  auto back = directory::parseRFC3339(*again);
  fuzz::check(back.has_value() && *back == *t,
              "a time written back in UTC reads differently: " + *again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc = fuzz::text(data, size);
  checkTime(doc);

  auto past = directory::parseSnapshotAt(doc, farPast);
  auto atNow = directory::parseSnapshotAt(doc, fixedNow);
  if (!past.Ok()) {
    fuzz::check(!platform::Is(past.GetError(), directory::ErrExpired),
                "a snapshot expired before every time");
    fuzz::check(!atNow.Ok(), "a later now made a snapshot read");
    if (!platform::Is(past.GetError(), directory::ErrNoServers)) {
      fuzz::check(atNow.GetError().Message() == past.GetError().Message(),
                  "the error of a document that does not read depends on now");
    }
    return 0;
  }

  const directory::Snapshot& s = *past;
  fuzz::check(!s.Servers.empty(), "a snapshot without servers read");
  bool expired = !s.Expires.IsZero() && s.Expires < fixedNow;
  if (expired) {
    fuzz::check(!atNow.Ok() && platform::Is(atNow.GetError(), directory::ErrExpired),
                "an expired snapshot read");
  } else {
    fuzz::check(atNow.Ok() && sameSnapshot(*atNow, s), "a snapshot that has not expired failed");
  }
  auto realNow = Time::FromSystemClock(std::chrono::system_clock::now());
  if (s.Expires.IsZero() || s.Expires.Unix > realNow.Unix + 3600) {
    fuzz::check(directory::ParseSnapshot(doc).Ok(), "ParseSnapshot failed on a valid snapshot");
  }

  directory::Json j = directory::Json::object();
  j["version"] = s.Version;
  if (s.Expires.IsZero()) {
    j["expires"] = nullptr;
  } else {
    auto text = formatUTC(s.Expires);
    if (!text) {
      return 0;
    }
    j["expires"] = *text;
  }
  j["servers"] = fuzz::serverListJson(s.Servers);
  j["signature"] = s.Signature;
  std::string again = fuzz::dumpJson(j);
  auto back = directory::parseSnapshotAt(again, farPast);
  fuzz::check(back.Ok(), "a snapshot written back does not read: " + back.GetError().Message());
  fuzz::check(sameSnapshot(*back, s), "a snapshot written back reads differently:\n" + again);
  return 0;
}
