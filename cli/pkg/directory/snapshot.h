#pragma once

// Directory snapshots: the JSON documents at a voucher's resolver URLs that
// list VPN servers. FetchSnapshot (fetch.h) downloads one; ParseSnapshot
// reads and checks it.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/directory/server_entry.h"
#include "platform/error.h"

namespace directory {

// ErrExpired: the snapshot's "expires" lies in the past.
inline const platform::Error ErrExpired = platform::NewError("directory: snapshot expired");
// ErrNoServers: the snapshot lists no servers.
inline const platform::Error ErrNoServers = platform::NewError("directory: no servers in snapshot");

// ZeroTimeUnix is 0001-01-01T00:00:00Z in seconds since 1970: the zero time,
// which an absent "expires" leaves and which means "never expires".
inline constexpr int64_t ZeroTimeUnix = -62135596800;

// Time is an instant in UTC: whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds into that second. It spans the years 0001 to 9999 that RFC 3339
// can write, which std::chrono::system_clock's nanosecond ticks cannot.
// The default value is the zero time.
struct Time {
  int64_t Unix = ZeroTimeUnix;
  int32_t Nanos = 0;  // 0 to 999999999

  bool IsZero() const { return Unix == ZeroTimeUnix && Nanos == 0; }
  auto operator<=>(const Time&) const = default;

  // FromSystemClock returns the instant t of the system clock.
  static Time FromSystemClock(std::chrono::system_clock::time_point t);
};

// Snapshot is one directory document.
struct Snapshot {
  int64_t Version = 0;               // "version": carried only
  Time Expires;                      // "expires": RFC 3339; zero time = never expires
  std::vector<ServerEntry> Servers;  // "servers": in the publisher's order
  std::string Signature;             // "signature": carried only, never verified
};

// ParseSnapshot reads data as one JSON document by the JSON reading rules of
// json_read.h ("expires" a string holding an RFC 3339 date and time with a
// zone, or null or absent) and checks it against the system clock. Returns
// the new Snapshot, owned by the caller; or the JSON reading error unchanged;
// or ErrExpired when Expires is not the zero time and lies before now
// (checked first); or ErrNoServers when Servers is empty. The entries
// themselves are not checked. Pure; safe from any thread.
platform::Result<Snapshot> ParseSnapshot(std::string_view data);

}  // namespace directory
