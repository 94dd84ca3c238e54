#pragma once

// ServerEntry is the record of one VPN server, read from the voucher's
// claims and from directory snapshots by the JSON reading rules of
// json_read.h. Nothing in it is checked when it is read: an empty endpoint or
// key fails only where it is used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/directory/json_read.h"
#include "platform/error.h"

namespace directory {

struct ServerEntry {
  std::string ID;                         // "id": matched against --server-id; dedup key
  std::string Endpoint;                   // "endpoint": "host:port"
  std::string PublicKey;                  // "public_key": base64 Ed25519 key; empty = none pinned
  std::vector<std::string> Capabilities;  // "capabilities": carried only
  std::string Geo;                        // "geo": compared with --server-geo, case ignored
  int64_t Weight = 0;                     // "weight": carried only

  bool operator==(const ServerEntry&) const = default;
};

// ReadServerEntry fills out from value found at path (null leaves it as it
// is). Returns the first reading error; out is then not to be used. Callers
// reading a list pass it to ReadJsonArray with the element type "ServerEntry".
platform::Error ReadServerEntry(const Json& value, const std::string& path, ServerEntry& out);

// ParseServerEntry reads one whole JSON document as a ServerEntry. Returns
// the new record, or the parse or reading error.
platform::Result<ServerEntry> ParseServerEntry(std::string_view text);

// maxServerEntries bounds the servers of one list (a voucher's or a
// snapshot's). A directory lists the servers one client may choose among,
// tens or hundreds; 10 000 is far beyond any, and bounds the records built.
inline constexpr size_t maxServerEntries = 10000;

// ReadServerEntryList reads an array of entries into out (null leaves it).
// More than maxServerEntries entries fail with "json: field <path> lists N
// servers, more than M".
platform::Error ReadServerEntryList(const Json& value, const std::string& path,
                                    std::vector<ServerEntry>& out);

}  // namespace directory
