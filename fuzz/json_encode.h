#pragma once

// Writes the records read from JSON (server entries, voucher claims,
// snapshots) back as JSON, every field under its exact key, so the claims
// and snapshot targets can check that what was read reads back the same.

#include <string>

#include "cli/pkg/directory/json_read.h"
#include "cli/pkg/directory/server_entry.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

inline directory::Json serverEntryJson(const directory::ServerEntry& e) {
  directory::Json j = directory::Json::object();
  j["id"] = e.ID;
  j["endpoint"] = e.Endpoint;
  j["public_key"] = e.PublicKey;
  j["capabilities"] = e.Capabilities;
  j["geo"] = e.Geo;
  j["weight"] = e.Weight;
  return j;
}

inline directory::Json serverListJson(const std::vector<directory::ServerEntry>& list) {
  directory::Json j = directory::Json::array();
  for (const directory::ServerEntry& e : list) {
    j.push_back(serverEntryJson(e));
  }
  return j;
}

// dumpJson writes j as text. The strings came out of a JSON parser that
// only accepts valid UTF-8, so the writer's UTF-8 check cannot fire; if it
// does, the target reports it.
inline std::string dumpJson(const directory::Json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("a value read from JSON cannot be written as JSON: ") + e.what());
  }
}

}  // namespace fuzz
