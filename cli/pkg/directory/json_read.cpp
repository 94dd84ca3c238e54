#include "cli/pkg/directory/json_read.h"

#include <limits>

namespace directory {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// foldEquals reports whether key equals the (ASCII) field key name with
// letter case ignored. Besides ASCII case, the only characters whose simple
// case folding reaches an ASCII letter are U+212A KELVIN SIGN (k) and U+017F
// LATIN SMALL LETTER LONG S (s), so those two are the whole Unicode part.
bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < name.size()) {
    char want = lowerAscii(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (lowerAscii(key[i]) != want) {
        return false;
      }
      i++;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
    j++;
  }
  return i == key.size() && j == name.size();
}

const JsonField* findField(std::string_view key, std::span<const JsonField> fields) {
  for (const JsonField& f : fields) {
    if (f.key == key) {
      return &f;
    }
  }
  for (const JsonField& f : fields) {
    if (foldEquals(key, f.key)) {
      return &f;
    }
  }
  return nullptr;
}

std::string kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + value.dump();
    default:
      return "value";
  }
}

// describeParseError keeps what went wrong from the parser's message and
// drops the echo of the input ("last read: '...'"): a voucher payload must
// not reach a log line, and raw bytes could break the line apart.
std::string describeParseError(std::string_view what) {
  size_t colon = what.find("column ");
  if (colon != std::string_view::npos) {
    colon = what.find(": ", colon);
  }
  std::string_view rest = colon == std::string_view::npos ? what : what.substr(colon + 2);
  // "syntax error while parsing object key - <what>": keep <what>.
  if (rest.substr(0, 27) == "syntax error while parsing ") {
    size_t dash = rest.find(" - ");
    if (dash != std::string_view::npos) {
      rest.remove_prefix(dash + 3);
    }
  }
  std::string out(rest);
  size_t echo = out.find("; last read: '");
  if (echo != std::string::npos) {
    size_t expected = out.rfind("'; expected ");
    if (expected != std::string::npos && expected >= echo) {
      out.erase(echo, expected + 1 - echo);
    } else {
      out.erase(echo);
    }
  }
  return out;
}

// valueCounter walks a document without building it and stops at the
// value that passes limit. Its handlers' results steer the parser: false
// ends the walk.
class valueCounter : public nlohmann::json_sax<Json> {
 public:
  explicit valueCounter(size_t limit) : limit(limit) {}
  bool null() override { return count(); }
  bool boolean(bool) override { return count(); }
  bool number_integer(number_integer_t) override { return count(); }
  bool number_unsigned(number_unsigned_t) override { return count(); }
  bool number_float(number_float_t, const string_t&) override { return count(); }
  bool string(string_t&) override { return count(); }
  bool binary(binary_t&) override { return count(); }
  bool start_object(std::size_t) override { return count(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return count(); }
  bool end_array() override { return true; }
  // Syntax errors are left to the real parse, which describes them.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool TooMany() const { return values > limit; }

 private:
  bool count() { return ++values <= limit; }
  size_t limit;
  size_t values = 0;
};

}  // namespace

platform::Result<Json> ParseJson(std::string_view text) {
  if (text.size() > maxJsonSize) {
    return platform::Errorf("json: document of {} bytes exceeds limit of {} bytes", text.size(),
                            maxJsonSize);
  }
  // The parsed form of a short text can be large: count before building.
  valueCounter counter(maxJsonValues);
  // No exception escapes a walk whose handlers report errors by result.
  (void)Json::sax_parse(text.begin(), text.end(), &counter, nlohmann::detail::input_format_t::json,
                        true);
  if (counter.TooMany()) {
    return platform::Errorf("json: document holds more than {} values", maxJsonValues);
  }
  // The parser takes a NUL byte for the end of the input and would accept
  // "{}\0anything"; no JSON text holds a raw NUL, so refuse it up front.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return platform::Errorf("json: syntax error at byte {}: invalid character NUL", nul + 1);
  }
  // The parser reports errors only by exception; this is the one call that
  // may throw, and every exception it throws becomes an Error here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return platform::Errorf("json: syntax error at byte {}: {}", e.byte,
                            describeParseError(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return platform::Errorf("json: {}", describeParseError(e.what()));
  }
}

platform::Error JsonTypeError(const Json& value, const std::string& path,
                              std::string_view typeName) {
  bool field = path.find_first_of(".[") != std::string::npos;
  return platform::Errorf("json: cannot unmarshal {} into {}{} of type {}", kindOf(value),
                          field ? "field " : "value", field ? path : "", typeName);
}

platform::Error ReadJsonObject(const Json& value, const std::string& path,
                               std::string_view typeName, std::span<const JsonField> fields) {
  if (value.is_null()) {
    return platform::Error();
  }
  if (!value.is_object()) {
    return JsonTypeError(value, path, typeName);
  }
  for (const auto& [key, v] : value.items()) {
    const JsonField* f = findField(key, fields);
    if (f == nullptr || v.is_null()) {
      continue;
    }
    platform::Error err = f->read(v, path + "." + std::string(f->key));
    if (err.Failed()) {
      return err;
    }
  }
  return platform::Error();
}

platform::Error ReadJsonDocument(std::string_view text, std::string_view typeName,
                                 std::span<const JsonField> fields) {
  auto doc = ParseJson(text);
  if (!doc.Ok()) {
    return doc.GetError();
  }
  return ReadJsonObject(doc.Value(), std::string(typeName), typeName, fields);
}

platform::Error ReadJsonString(const Json& value, const std::string& path, std::string& out) {
  if (value.is_null()) {
    return platform::Error();
  }
  if (!value.is_string()) {
    return JsonTypeError(value, path, "string");
  }
  out = value.get_ref<const std::string&>();
  return platform::Error();
}

platform::Error ReadJsonInt64(const Json& value, const std::string& path, int64_t& out) {
  if (value.is_null()) {
    return platform::Error();
  }
  // The parser keeps non-negative integers as unsigned and turns any number
  // with a fraction or an exponent (1.0, 1e3) into a float, which we refuse.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return JsonTypeError(value, path, "int64");
    }
    out = static_cast<int64_t>(u);
    return platform::Error();
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return platform::Error();
  }
  return JsonTypeError(value, path, "int64");
}

platform::Error ReadJsonStringList(const Json& value, const std::string& path,
                                   std::vector<std::string>& out) {
  return ReadJsonArray(
      value, path, "string", out,
      [](const Json& v, const std::string& p, std::string& s) { return ReadJsonString(v, p, s); });
}

}  // namespace directory
