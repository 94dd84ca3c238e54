#pragma once

// The servers a run that stays connected may move to when the one it uses
// keeps failing: those the selection could have chosen (the same geo, the
// same ID, or any), the voucher's fixed servers first, then those of its
// resolvers in the voucher's order, starting at the one chosen.

#include <string>
#include <vector>

#include "cli/cmd/rozozid/select.h"
#include "cli/pkg/directory/server_entry.h"
#include "cli/pkg/voucher/jwt.h"
#include "platform/notify.h"

namespace rozozid {

class serverCycle {
 public:
  // serverCycle starts at chosen, the selection's choice; the resolvers are
  // not fetched before Next needs them.
  serverCycle(voucher::Claims claims, std::string serverID, std::string serverGeo, bool insecure,
              directory::ServerEntry chosen, fetchFunc fetch = directory::FetchSnapshot);

  const directory::ServerEntry& Current() const { return current; }

  // Next moves to the server after the current one and reports whether it
  // is another server than the current one was. Once the list has been
  // gone through, the resolvers' snapshots are fetched again when fetch
  // allows it: not while the host's routes lead into a tunnel that is down,
  // where a fetch would only wait for its time limit.
  bool Next(const platform::Context& ctx, bool fetch);

 private:
  bool wanted(const directory::ServerEntry& s) const;
  std::vector<directory::ServerEntry> wantedFixed() const;
  std::vector<directory::ServerEntry> gather(const platform::Context& ctx);

  voucher::Claims claims;
  std::string serverID;
  std::string serverGeo;
  bool insecure;
  fetchFunc fetch;
  directory::ServerEntry current;
  std::vector<directory::ServerEntry> list;  // the candidates, as last gathered
};

}  // namespace rozozid
