#pragma once

// The JSON reading rules shared by every record the client reads from JSON
// (ServerEntry here, voucher::Claims, directory::Snapshot):
//
// - A document is exactly one JSON value, white space around it allowed.
//   Malformed JSON or anything after the value is an error.
// - An object fills the fields whose keys it holds. A key goes to the field
//   whose key it equals; when no field key equals it, to the field whose key
//   equals it with letter case ignored (ASCII, plus the two non-ASCII letters
//   that fold to ASCII ones: U+212A KELVIN SIGN to "k", U+017F LONG S to "s").
//   Keys that match no field are ignored. Keys are taken in document order,
//   so of two keys that fill one field the later one wins.
// - null, as the whole document, an array element or a key's value, leaves
//   its target as it was (empty in a new record).
// - Strict types: text fields take JSON strings; integer fields take JSON
//   integers that fit in 64 signed bits (1.0, 1e3 and 2^63 are errors); list
//   fields take arrays of the element's type; record fields take objects.
//
// A record reader is a table of JsonField entries handed to ReadJsonObject;
// element readers (ReadJsonString, ReadJsonInt64, ReadJsonArray, or a record's
// own reader such as ReadServerEntry) fill one target each. Every reader takes
// the path of the value it reads ("Claims.servers[0].weight"), which error
// texts name. All functions are pure and safe from any thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace directory {

// Json is the parsed form the readers walk. Object keys keep document order.
using Json = nlohmann::ordered_json;

// maxJsonSize bounds the text of one document. The largest the client reads
// is a directory snapshot: at most maxServerEntries servers, and a server
// entry is a few hundred bytes; 8 MiB leaves over 800 bytes for each.
inline constexpr size_t maxJsonSize = 8 << 20;

// maxJsonValues bounds the values of one document (every object, array,
// string, number, true, false and null counts one). The parsed form costs
// some 50 to 100 bytes a value whatever the text's size ("{}," is three
// bytes), so this bound, not maxJsonSize, is what keeps it in tens of MiB:
// a server entry is an object of six fields and a short list, and 20 values
// for each of maxServerEntries servers is 200 000.
inline constexpr size_t maxJsonValues = 200000;

// ParseJson parses text as one JSON document. On failure the error reads
// "json: syntax error at byte N: <what was wrong>"; raw input bytes are not
// copied into the text. A text longer than maxJsonSize fails with "json:
// document of N bytes exceeds limit of M bytes", and one of more than
// maxJsonValues values with "json: document holds more than M values",
// before anything is built from it.
platform::Result<Json> ParseJson(std::string_view text);

// JsonField is one field of a record: the JSON key it is read from and the
// reader that fills it from a non-null value found at path.
struct JsonField {
  std::string_view key;
  std::function<platform::Error(const Json& value, const std::string& path)> read;
};

// ReadJsonObject applies the rules to value, which should hold a record of
// type typeName found at path (the type name itself for a whole document).
// null does nothing; an object calls the reader of each matched field with a
// non-null value, in document order; any other value is a type error. Returns
// the first error; fields read before it keep what they got.
platform::Error ReadJsonObject(const Json& value, const std::string& path,
                               std::string_view typeName, std::span<const JsonField> fields);

// ReadJsonDocument parses text and reads it with ReadJsonObject as a record of
// type typeName. Returns the parse error or the first reading error.
platform::Error ReadJsonDocument(std::string_view text, std::string_view typeName,
                                 std::span<const JsonField> fields);

// ReadJsonString stores a JSON string in out; null leaves out unchanged.
platform::Error ReadJsonString(const Json& value, const std::string& path, std::string& out);

// ReadJsonInt64 stores a JSON integer that fits in 64 signed bits in out;
// null leaves out unchanged. Fractions, exponents and larger values fail.
platform::Error ReadJsonInt64(const Json& value, const std::string& path, int64_t& out);

// JsonTypeError returns the error for value not being of type typeName, e.g.
// "json: cannot unmarshal string into field ServerEntry.weight of type int64"
// or, for a whole document, "json: cannot unmarshal array into value of type
// Claims". Readers of other types (a time) use it to fail the same way.
platform::Error JsonTypeError(const Json& value, const std::string& path,
                              std::string_view typeName);

// ReadJsonArray fills out from a JSON array, one element at a time with
// readElem(element, path + "[i]", T&) starting from a value-initialised T;
// out is cleared first. null leaves out unchanged; any other value is a type
// error naming "[]" + elemType.
template <class T, class ReadElem>
platform::Error ReadJsonArray(const Json& value, const std::string& path, std::string_view elemType,
                              std::vector<T>& out, ReadElem readElem) {
  if (value.is_null()) {
    return platform::Error();
  }
  if (!value.is_array()) {
    return JsonTypeError(value, path, "[]" + std::string(elemType));
  }
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); i++) {
    T elem{};
    platform::Error err = readElem(value[i], path + "[" + std::to_string(i) + "]", elem);
    if (err.Failed()) {
      return err;
    }
    out.push_back(std::move(elem));
  }
  return platform::Error();
}

// ReadJsonStringList reads an array of strings into out.
platform::Error ReadJsonStringList(const Json& value, const std::string& path,
                                   std::vector<std::string>& out);

}  // namespace directory
