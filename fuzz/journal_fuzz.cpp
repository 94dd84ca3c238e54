// Fuzzes the reading of a journal of host changes (decodeJournal): what it
// accepts is what teardown hands to `ip` after a crash.
//
// Properties: whatever the input, reading it ends with a record or an
// error; a record it accepts holds only routes that could have been
// installed, and written again it reads back as the same record.

#include "cli/pkg/route/route.h"
#include "cli/pkg/tunnel/journal.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = tunnel::decodeJournal(fuzz::text(data, size));
  if (!rec.Ok()) {
    fuzz::check(!rec.GetError().Message().empty(), "a refusal without a reason");
    return 0;
  }
  const tunnel::routeState& c = rec->changes;
  for (const auto* list : {&c.serverRoutes, &c.dnsRoutes, &c.tunnelRoutes, &c.userRoutes}) {
    for (const route::HostRoute& r : *list) {
      fuzz::check(route::ValidRoute(r), "an accepted route that could not have been installed");
    }
  }
  for (const route::DefaultRoute& r : c.prevDefaults) {
    fuzz::check(route::ValidDefaultRoute(r), "an accepted default route `ip` could not have shown");
    for (const std::string& arg : route::RouteArgs(r)) {
      fuzz::check(!arg.empty() && arg[0] != '-', "an argument `ip` could take for an option");
    }
  }
  auto again = tunnel::decodeJournal(tunnel::encodeJournal(*rec));
  fuzz::check(again.Ok(), "a record that does not read back");
  fuzz::check(*again == *rec, "a record that reads back different");
  return 0;
}
