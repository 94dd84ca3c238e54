/*
 * Picks one server entry for a run from the voucher's claims: the fixed servers are checked first,
 * then resolver snapshots fetched through the passed-in fetch. resolveServer chooses the way: geo,
 * then ID, then first available. The geo way stops at the first resolver that has a match. The ID
 * and first ways gather every resolver through fetchAllResolvers, which drops duplicates by
 * dedupKey. A resolver failure is logged and skipped; only fetchAllResolvers turns failures into
 * an error, and only when it gathered nothing. Nothing is kept between calls.
 */
#include "cli/cmd/rozozid/select.h"

#include <set>

#include "cli/pkg/directory/snapshot.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace rozozid {

namespace {

// dedupKey is the key under which gathered entries are told apart.
const std::string& dedupKey(const directory::ServerEntry& e) {
  // IDs and endpoints share one key space. An entry with no ID and endpoint "a" collides with an
  // earlier entry whose ID is "a". An entry with both fields empty gets the empty key, which is
  // deduplicated like any other.
  return e.ID.empty() ? e.Endpoint : e.ID;
}

}  // namespace

platform::Result<directory::ServerEntry> resolveServer(const platform::Context& ctx,
                                                       const voucher::Claims& claims,
                                                       const std::string& serverID,
                                                       const std::string& serverGeo, bool insecure,
                                                       const fetchFunc& fetch) {
  // Geo is tested before ID, so when both are given the ID is ignored entirely.
  if (!serverGeo.empty()) {
    return resolveByGeo(ctx, claims, serverGeo, insecure, fetch);
  }
  if (!serverID.empty()) {
    return resolveByID(ctx, claims, serverID, insecure, fetch);
  }
  return resolveFirst(ctx, claims, insecure, fetch);
}

platform::Result<directory::ServerEntry> resolveByGeo(const platform::Context& ctx,
                                                      const voucher::Claims& claims,
                                                      const std::string& geo, bool insecure,
                                                      const fetchFunc& fetch) {
  for (const directory::ServerEntry& s : claims.Servers) {
    // The comparison ignores case ("DE" matches "de") but does no trimming (" de" matches
    // nothing).
    if (platform::EqualFold(s.Geo, geo)) {
      platform::Logf("[zarnvpn] server selected by geo={}: {} (fixed)", geo, s.Endpoint);
      return s;
    }
  }
  // Resolvers are tried in the voucher's order; the first one holding a match ends the loop, and
  // later ones are never fetched.
  for (const std::string& url : claims.Resolvers) {
    if (std::optional<directory::ServerEntry> found =
            fetchAndFindGeo(ctx, url, geo, insecure, fetch)) {
      return std::move(*found);
    }
  }
  // errGeoNotFound is both the wrapped cause and the message tail, so platform::Is still finds it
  // and the text ends with its message.
  return platform::Wrapf(errGeoNotFound, "no server selected: geo {}: {}", platform::Quote(geo),
                         errGeoNotFound);
}

std::optional<directory::ServerEntry> fetchAndFindGeo(const platform::Context& ctx,
                                                      const std::string& url,
                                                      const std::string& geo, bool insecure,
                                                      const fetchFunc& fetch) {
  // There is one attempt with no retry; a fetch or parse failure becomes nullopt so the caller
  // moves on to the next resolver.
  auto data = fetch(ctx, url, insecure);
  if (!data.Ok()) {
    platform::Logf("[zarnvpn] resolver {}: fetch error: {}", url, data.GetError());
    return std::nullopt;
  }
  auto snap = directory::ParseSnapshot(data.Value());
  if (!snap.Ok()) {
    platform::Logf("[zarnvpn] resolver {}: parse error: {}", url, snap.GetError());
    return std::nullopt;
  }
  platform::Logf("[zarnvpn] resolver {}: ok, got {} servers", url, snap->Servers.size());
  // The loop takes non-const references so the match can be moved out of the local snapshot
  // instead of copied.
  for (directory::ServerEntry& s : snap->Servers) {
    if (platform::EqualFold(s.Geo, geo)) {
      platform::Logf("[zarnvpn] server selected by geo={}: {} (resolver {})", geo, s.Endpoint, url);
      return std::move(s);
    }
  }
  return std::nullopt;
}

platform::Result<directory::ServerEntry> resolveByID(const platform::Context& ctx,
                                                     const voucher::Claims& claims,
                                                     const std::string& serverID, bool insecure,
                                                     const fetchFunc& fetch) {
  for (const directory::ServerEntry& s : claims.Servers) {
    // This is an exact, case-sensitive match: "US-1" does not find "us-1".
    if (s.ID == serverID) {
      return s;
    }
  }
  // Every resolver is fetched before the search, even when an early one
  // already lists the server.
  auto gathered = fetchAllResolvers(ctx, claims.Resolvers, insecure, fetch);
  // This fails only when nothing was gathered and at least one resolver failed; the last
  // resolver's error (for example directory::ErrExpired) stays the cause.
  if (!gathered.Ok()) {
    return platform::Wrapf(gathered.GetError(),
                           "server {} not found in voucher; resolver fetch failed: {}",
                           platform::Quote(serverID), gathered.GetError());
  }
  // The entries are already deduplicated with the first one winning, so an ID listed by two
  // resolvers yields the earlier resolver's entry.
  for (directory::ServerEntry& s : gathered.Value()) {
    if (s.ID == serverID) {
      return std::move(s);
    }
  }
  return platform::Wrapf(errServerIDNotFound, "server with ID {}: {}", platform::Quote(serverID),
                         errServerIDNotFound);
}

platform::Result<directory::ServerEntry> resolveFirst(const platform::Context& ctx,
                                                      const voucher::Claims& claims, bool insecure,
                                                      const fetchFunc& fetch) {
  // A fixed server settles the choice without any fetch, so it works even when ctx is cancelled.
  if (!claims.Servers.empty()) {
    return claims.Servers.front();
  }
  auto gathered = fetchAllResolvers(ctx, claims.Resolvers, insecure, fetch);
  if (!gathered.Ok()) {
    return platform::Wrapf(gathered.GetError(),
                           "no fixed servers in voucher; resolver fetch failed: {}",
                           gathered.GetError());
  }
  // An empty result without error means there were no resolvers, or every resolver answered with
  // no entries.
  if (gathered->empty()) {
    return errNoServerFound;
  }
  return std::move(gathered->front());
}

platform::Result<std::vector<directory::ServerEntry>> fetchAllResolvers(
    const platform::Context& ctx, const std::vector<std::string>& resolvers, bool insecure,
    const fetchFunc& fetch) {
  std::set<std::string, std::less<>> seen;
  std::vector<directory::ServerEntry> gathered;
  // A default Error is Ok; each failure overwrites it, so after the loop it holds the last failing
  // resolver's error.
  platform::Error lastErr;
  for (const std::string& url : resolvers) {
    auto data = fetch(ctx, url, insecure);
    if (!data.Ok()) {
      platform::Logf("[zarnvpn] resolver {}: fetch error: {}", url, data.GetError());
      lastErr = data.GetError();
      continue;
    }
    auto snap = directory::ParseSnapshot(data.Value());
    if (!snap.Ok()) {
      platform::Logf("[zarnvpn] resolver {}: parse error: {}", url, snap.GetError());
      lastErr = snap.GetError();
      continue;
    }
    platform::Logf("[zarnvpn] resolver {}: ok, got {} servers", url, snap->Servers.size());
    for (directory::ServerEntry& s : snap->Servers) {
      // insert reports true only for a new key, so the first entry seen under a key wins and later
      // ones are dropped.
      if (seen.insert(dedupKey(s)).second) {
        gathered.push_back(std::move(s));
      }
    }
  }
  // A failure after any success is hidden: with resolvers "one" (one entry) and "down", the one
  // entry is returned without error. An empty resolver list returns an empty list.
  if (!gathered.empty() || lastErr.Ok()) {
    return gathered;
  }
  return lastErr;
}

}  // namespace rozozid
