/*
 * Turns a directory document into a Snapshot: parseSnapshotAt hands one reader per known key to
 * ReadJsonDocument, and each reader fills a field of a local Snapshot. The result is then rejected
 * if it has expired or lists no servers. Times go through parseRFC3339, a fixed-width reader that
 * builds seconds since 1970 from the calendar date and subtracts the zone offset. ParseSnapshot
 * only supplies the system clock as now.
 */
#include "cli/pkg/directory/snapshot.h"

#include <optional>

#include "cli/pkg/directory/json_read.h"
#include "cli/pkg/directory/snapshot_internal.h"
#include "platform/strings.h"

namespace directory {

namespace {

// digits reads s[at, at+n) as a decimal number; false unless all are digits.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // Bounds are checked first, so parseRFC3339 can test the year before it checks the length.
  if (at + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

platform::Error readTime(const Json& value, const std::string& path, Time& out) {
  // A null leaves out unchanged, so Expires keeps the zero time, which means never expires.
  if (value.is_null()) {
    return platform::Error();
  }
  if (!value.is_string()) {
    return JsonTypeError(value, path, "time");
  }
  const std::string& text = value.get_ref<const std::string&>();
  std::optional<Time> t = parseRFC3339(text);
  if (!t) {
    // The text comes from the server: quoted, and cut short so a hostile
    // document cannot flood the log line that reports it.
    return platform::Errorf("json: field {}: invalid RFC 3339 time {}", path,
                            platform::Quote(text.substr(0, 64)));
  }
  out = *t;
  return platform::Error();
}

}  // namespace

Time Time::FromSystemClock(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Time{secs.count(), static_cast<int32_t>((ns - secs).count())};
}

std::optional<Time> parseRFC3339(std::string_view s) {
  constexpr std::nullopt_t bad = std::nullopt;
  int year, month, day, hour, minute, second;
  // 2006-01-02T15:04:05 is fixed-width.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad;
  }
  // ok() rejects impossible dates such as 2023-02-29, which the digit checks alone let through.
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return bad;
  }
  size_t at = 19;
  int32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    at++;
    size_t first = at;
    // For ".25", nanos is 2*100000000 + 5*10000000 = 250000000; after the ninth digit scale is 0,
    // so later digits add nothing.
    int32_t scale = 100000000;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++) {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
    }
    if (at == first) {
      return bad;
    }
  }
  int offset = 0;
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // A zone of -07:30 gives offset -27000, and subtracting it below moves the instant 27000
    // seconds later.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') {
      offset = -offset;
    }
  }
  // sys_days counts days from 1970-01-01, and is negative before it.
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time{unix, nanos};
}

platform::Result<Snapshot> parseSnapshotAt(std::string_view data, const Time& now) {
  Snapshot s;
  // Each reader writes into s through the reference capture, and s is returned only after
  // ReadJsonDocument succeeds.
  const JsonField fields[] = {
      {"version",
       [&](const Json& v, const std::string& p) { return ReadJsonInt64(v, p, s.Version); }},
      {"expires", [&](const Json& v, const std::string& p) { return readTime(v, p, s.Expires); }},
      {"servers",
       [&](const Json& v, const std::string& p) { return ReadServerEntryList(v, p, s.Servers); }},
      {"signature",
       [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, s.Signature); }},
  };
  platform::Error err = ReadJsonDocument(data, "Snapshot", fields);
  if (err.Failed()) {
    return err;
  }
  // An expiry equal to now passes, since only one strictly before now is rejected; expiry is
  // checked first, so a document that fails both checks reports ErrExpired.
  if (!s.Expires.IsZero() && s.Expires < now) {
    return ErrExpired;
  }
  if (s.Servers.empty()) {
    return ErrNoServers;
  }
  return s;
}

platform::Result<Snapshot> ParseSnapshot(std::string_view data) {
  return parseSnapshotAt(data, Time::FromSystemClock(std::chrono::system_clock::now()));
}

}  // namespace directory
