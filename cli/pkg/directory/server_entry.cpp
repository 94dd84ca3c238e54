/*
 * Reads server records from parsed JSON. Each reader builds a table that maps keys to lambdas
 * writing into one ServerEntry, then hands it to ReadJsonObject. ParseServerEntry parses a whole
 * text and reads it with the type name as the path. ReadServerEntryList checks the count first,
 * then reads each element through ReadJsonArray with ReadServerEntry.
 */
#include "cli/pkg/directory/server_entry.h"

namespace directory {

platform::Error ReadServerEntry(const Json& value, const std::string& path, ServerEntry& out) {
  // The lambdas capture out by reference and the table lives only for this call, so each read
  // writes straight into the caller's record.
  const JsonField fields[] = {
      {"id", [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.ID); }},
      {"endpoint",
       [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.Endpoint); }},
      {"public_key",
       [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.PublicKey); }},
      {"capabilities",
       [&](const Json& v, const std::string& p) {
         return ReadJsonStringList(v, p, out.Capabilities);
       }},
      {"geo", [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.Geo); }},
      {"weight",
       [&](const Json& v, const std::string& p) { return ReadJsonInt64(v, p, out.Weight); }},
  };
  return ReadJsonObject(value, path, "ServerEntry", fields);
}

platform::Result<ServerEntry> ParseServerEntry(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc.Ok()) {
    return doc.GetError();
  }
  ServerEntry entry;
  platform::Error err = ReadServerEntry(doc.Value(), "ServerEntry", entry);
  if (err.Failed()) {
    return err;
  }
  return entry;
}

platform::Error ReadServerEntryList(const Json& value, const std::string& path,
                                    std::vector<ServerEntry>& out) {
  // Only arrays are counted, and before any entry is built; null and non-array values fall through
  // to ReadJsonArray, which leaves out alone or returns the "[]ServerEntry" type error.
  if (value.is_array() && value.size() > maxServerEntries) {
    return platform::Errorf("json: field {} lists {} servers, more than {}", path, value.size(),
                            maxServerEntries);
  }
  // Each element starts as a new ServerEntry, so a null element becomes an empty entry.
  return ReadJsonArray(value, path, "ServerEntry", out, ReadServerEntry);
}

}  // namespace directory
