/*
 * Keeps the ordered list of servers a failover may move to and steps the current server through
 * it. The list is the voucher's fixed servers that pass the geo or ID filter, followed by matching
 * servers from the resolvers' snapshots. The constructor builds the list from the fixed servers
 * alone, without fetching. When Next reaches the end of the list, gather may rebuild it from fresh
 * snapshots before Next wraps to the front. Two entries are the same server only when both ID and
 * endpoint match.
 */
#include "cli/cmd/rozozid/servers.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/strings.h"

namespace rozozid {

namespace {

// The same ID at another endpoint counts as a separate candidate.
bool sameServer(const directory::ServerEntry& a, const directory::ServerEntry& b) {
  return a.ID == b.ID && a.Endpoint == b.Endpoint;
}

}  // namespace

// list is initialised last, after claims, serverID and serverGeo, which wantedFixed reads; the
// member order in the class keeps that true.
serverCycle::serverCycle(voucher::Claims c, std::string id, std::string geo, bool insecure,
                         directory::ServerEntry chosen, fetchFunc f)
    : claims(std::move(c)),
      serverID(std::move(id)),
      serverGeo(std::move(geo)),
      insecure(insecure),
      fetch(std::move(f)),
      current(std::move(chosen)),
      list(wantedFixed()) {}

bool serverCycle::wanted(const directory::ServerEntry& s) const {
  // The geo wins over the ID, as in the selection.
  if (!serverGeo.empty()) {
    // Case-insensitive, so the geo "nl" also keeps an entry whose Geo is "NL".
    return platform::EqualFold(s.Geo, serverGeo);
  }
  if (!serverID.empty()) {
    return s.ID == serverID;
  }
  // Without any filter, every server is a candidate.
  return true;
}

std::vector<directory::ServerEntry> serverCycle::wantedFixed() const {
  std::vector<directory::ServerEntry> out;
  std::copy_if(claims.Servers.begin(), claims.Servers.end(), std::back_inserter(out),
               [&](const directory::ServerEntry& s) { return wanted(s); });
  return out;
}

std::vector<directory::ServerEntry> serverCycle::gather(const platform::Context& ctx) {
  std::vector<directory::ServerEntry> out = wantedFixed();
  if (claims.Resolvers.empty()) {
    return out;
  }
  auto gathered = fetchAllResolvers(ctx, claims.Resolvers, insecure, fetch);
  if (!gathered.Ok()) {
    // A failed fetch leaves only the fixed servers, so Next still has somewhere to go.
    return out;
  }
  // A resolver entry equal to a fixed one keeps the fixed one's place: fixed a, c and snapshot d,
  // a give a, c, d.
  for (const directory::ServerEntry& s : *gathered) {
    bool known = std::any_of(out.begin(), out.end(),
                             [&](const directory::ServerEntry& o) { return sameServer(o, s); });
    if (wanted(s) && !known) {
      out.push_back(s);
    }
  }
  return out;
}

bool serverCycle::Next(const platform::Context& ctx, bool allowFetch) {
  auto find = [&] {
    return std::find_if(list.begin(), list.end(),
                        [&](const directory::ServerEntry& s) { return sameServer(s, current); });
  };
  auto at = find();
  // Current found and not last: step on without any fetch; with list a, c and current a, this
  // gives c.
  if (at != list.end() && at + 1 != list.end()) {
    current = *(at + 1);
    return true;
  }
  // Past the end: the resolvers' servers follow the fixed ones, and may
  // have changed since they were last fetched; then round again.
  if (allowFetch && !claims.Resolvers.empty()) {
    list = gather(ctx);
  }
  if (list.empty()) {
    return false;
  }
  at = find();
  // Wrap to the front when current is last or absent, as for a server chosen from a snapshot not
  // yet fetched here; moved is false when the front is current itself, as in a one-entry list.
  directory::ServerEntry next = at != list.end() && at + 1 != list.end() ? *(at + 1) : list.front();
  bool moved = !sameServer(next, current);
  current = std::move(next);
  return moved;
}

}  // namespace rozozid
