// Fuzzes the reading of `ip route show default` output, parseDefaultRoute
// and parseDefaultRoutes, with the input as that output.
//
// Properties: the gateway and the device are the fields after the first
// "via" and the first "dev" of the first line (empty when that keyword is
// missing or ends the line), each one field without white space; nothing
// after the first line changes the result. Of every default route read,
// one that is valid is again the same route when its arguments are shown
// back.

#include "cli/pkg/route/route_internal.h"
#include "fuzz/fuzz_support.h"
#include "platform/strings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out = fuzz::text(data, size);
  route::DefaultRoute got = route::parseDefaultRoute(out);
  std::string_view first = out.substr(0, out.find('\n'));
  std::vector<std::string> fields = platform::Fields(first);

  // A keyword that is the line's last field has no value; a later one with
  // a value does not count either, as only the first occurrence is read.
  auto firstValue = [&](std::string_view keyword) {
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i] == keyword) {
        return i + 1 < fields.size() ? fields[i + 1] : std::string();
      }
    }
    return std::string();
  };
  fuzz::check(got.Gateway == firstValue("via"), "the gateway is not the field after via");
  fuzz::check(got.Dev == firstValue("dev"), "the device is not the field after dev");
  for (const std::string& v : {got.Gateway, got.Dev}) {
    fuzz::check(v.empty() || platform::Fields(v) == std::vector<std::string>{v},
                "a value that is not one field: " + platform::Quote(v));
  }

  std::string firstLine(first);
  route::DefaultRoute alone = route::parseDefaultRoute(firstLine);
  fuzz::check(alone.Gateway == got.Gateway && alone.Dev == got.Dev,
              "lines after the first changed the result");

  for (const route::DefaultRoute& r : route::parseDefaultRoutes(out)) {
    // (A route over several hops is shown on lines of its own.)
    if (!route::ValidDefaultRoute(r) || r.Dev.empty()) {
      continue;
    }
    std::string shown = platform::JoinStrings(route::RouteArgs(r), " ") + "\n";
    std::vector<route::DefaultRoute> again = route::parseDefaultRoutes(shown);
    fuzz::check(again.size() == 1 && again[0] == r,
                "a route that reads back different: " + platform::Quote(shown));
  }
  return 0;
}
