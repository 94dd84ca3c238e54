#pragma once

// What ParseSnapshot's tests control: the current time, and the RFC 3339
// reader on its own.

#include <optional>
#include <string_view>

#include "cli/pkg/directory/snapshot.h"

namespace directory {

// parseSnapshotAt is ParseSnapshot with now as the current time.
platform::Result<Snapshot> parseSnapshotAt(std::string_view data, const Time& now);

// parseRFC3339 reads an RFC 3339 date-time (section 5.6): 4-digit year,
// "T" or "t", an optional fraction of any length (digits beyond the ninth are
// dropped), and a zone of "Z", "z" or +hh:mm / -hh:mm, which is required.
// Returns nothing for anything else, an impossible date (February 30) or a
// field out of range (a leap second of 60 included).
std::optional<Time> parseRFC3339(std::string_view s);

}  // namespace directory
