#pragma once

// Server selection: the run picks one ServerEntry from the voucher's fixed
// servers or, when those do not settle it, from the snapshots of the
// voucher's resolvers, fetched one at a time in the voucher's order. The
// user steers it with --server-geo (wins when both are given) or
// --server-id; without either the first available server is taken.
//
// Everything runs on the caller's thread and keeps no state. A failing
// resolver is logged and skipped, never fatal by itself; nothing is retried.
// Cancelling ctx makes the fetch in progress and every later one fail at
// once, each logged as a fetch error.
//
// Each function takes the fetch as its last parameter, FetchSnapshot unless
// a test hands in its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/directory/fetch.h"
#include "cli/pkg/directory/server_entry.h"
#include "cli/pkg/voucher/jwt.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace rozozid {

// errGeoNotFound: no fixed server and no snapshot entry has the wanted geo.
inline const platform::Error errGeoNotFound =
    platform::NewError("geo not found in voucher or resolvers");
// errServerIDNotFound: no fixed server and no gathered entry has the wanted ID.
inline const platform::Error errServerIDNotFound =
    platform::NewError("server ID not found in voucher or any resolver");
// errNoServerFound: no fixed server, and the resolvers gave nothing without failing.
inline const platform::Error errNoServerFound =
    platform::NewError("voucher contains no servers and resolvers returned no results");

// fetchFunc fetches one resolver's document; directory::FetchSnapshot.
using fetchFunc = std::function<platform::Result<std::string>(const platform::Context& ctx,
                                                              std::string_view url, bool insecure)>;

// resolveServer chooses the run's server: by geo when serverGeo is not
// empty, else by ID when serverID is not empty, else the first available.
// Returns a copy of the chosen entry, or the error of the way taken (below).
platform::Result<directory::ServerEntry> resolveServer(
    const platform::Context& ctx, const voucher::Claims& claims, const std::string& serverID,
    const std::string& serverGeo, bool insecure, const fetchFunc& fetch = directory::FetchSnapshot);

// resolveByGeo returns the first fixed server whose geo matches (logged as
// "(fixed)"), else the first match of the first resolver that has one (the
// rest are not contacted). Fails with `no server selected: geo "<geo>": `
// wrapping errGeoNotFound; resolver failures appear only in the log.
platform::Result<directory::ServerEntry> resolveByGeo(
    const platform::Context& ctx, const voucher::Claims& claims, const std::string& geo,
    bool insecure, const fetchFunc& fetch = directory::FetchSnapshot);

// resolveByID returns the first fixed server with exactly this ID without
// contacting a resolver, else fetches every resolver and returns the first
// gathered entry with the ID. Fails with `server "<id>" not found in voucher;
// resolver fetch failed: ` wrapping the last resolver error when nothing was
// gathered, or `server with ID "<id>": ` wrapping errServerIDNotFound.
platform::Result<directory::ServerEntry> resolveByID(
    const platform::Context& ctx, const voucher::Claims& claims, const std::string& serverID,
    bool insecure, const fetchFunc& fetch = directory::FetchSnapshot);

// resolveFirst returns the first fixed server, else the first entry gathered
// from all resolvers. Fails with "no fixed servers in voucher; resolver fetch
// failed: " wrapping the last resolver error when nothing was gathered, or
// with errNoServerFound when there was nothing to gather.
platform::Result<directory::ServerEntry> resolveFirst(
    const platform::Context& ctx, const voucher::Claims& claims, bool insecure,
    const fetchFunc& fetch = directory::FetchSnapshot);

// fetchAndFindGeo fetches and parses one resolver's snapshot and returns its
// first entry whose geo matches, or nothing (a failure is logged instead).
std::optional<directory::ServerEntry> fetchAndFindGeo(
    const platform::Context& ctx, const std::string& url, const std::string& geo, bool insecure,
    const fetchFunc& fetch = directory::FetchSnapshot);

// fetchAllResolvers fetches and parses every resolver in order and gathers
// their entries without duplicates: the key of an entry is its ID, or its
// endpoint when the ID is empty (one key space), and the first entry with a
// key wins. Returns the gathered list (possibly empty) when it is not empty
// or no resolver failed; otherwise the error of the last resolver that
// failed, unchanged.
platform::Result<std::vector<directory::ServerEntry>> fetchAllResolvers(
    const platform::Context& ctx, const std::vector<std::string>& resolvers, bool insecure,
    const fetchFunc& fetch = directory::FetchSnapshot);

}  // namespace rozozid
