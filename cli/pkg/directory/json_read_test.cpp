#include "cli/pkg/directory/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace directory {
namespace {

// probe is a record of every field shape the rules know: text, integer, list
// of texts, and a nested record. Two field keys that differ only in case show
// that an exact key match comes before a case-ignoring one.
struct probe {
  std::string Text;
  std::string TextUpper;
  int64_t Num = 0;
  std::vector<std::string> List;
  std::string InnerText;
};

platform::Error readProbe(std::string_view text, probe& out) {
  const JsonField fields[] = {
      {"text", [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.Text); }},
      {"TEXT",
       [&](const Json& v, const std::string& p) { return ReadJsonString(v, p, out.TextUpper); }},
      {"num", [&](const Json& v, const std::string& p) { return ReadJsonInt64(v, p, out.Num); }},
      {"list",
       [&](const Json& v, const std::string& p) { return ReadJsonStringList(v, p, out.List); }},
      {"inner",
       [&](const Json& v, const std::string& p) {
         const JsonField inner[] = {
             {"text", [&](const Json& iv,
                          const std::string& ip) { return ReadJsonString(iv, ip, out.InnerText); }},
         };
         return ReadJsonObject(v, p, "Inner", inner);
       }},
  };
  return ReadJsonDocument(text, "Probe", fields);
}

TEST(ReadJsonDocumentTest, MatchesKeys) {
  struct Case {
    const char* name;
    std::string json;
    std::string text, textUpper, innerText;
  };
  const Case cases[] = {
      {"exact lower", R"({"text":"a"})", "a", "", ""},
      {"exact upper", R"({"TEXT":"a"})", "", "a", ""},
      {"folded goes to the first field that folds", R"({"Text":"a"})", "a", "", ""},
      {"both exact", R"({"TEXT":"u","text":"l"})", "l", "u", ""},
      {"nested record by the same rules", R"({"Inner":{"TeXt":"i","other":1}})", "", "", "i"},
      {"nested null", R"({"inner":null})", "", "", ""},
      {"non-ASCII near-miss is not folded", "{\"t\xC3\xA9xt\":\"a\"}", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe p;
    platform::Error err = readProbe(c.json, p);
    ASSERT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(p.TextUpper, c.textUpper);
    EXPECT_EQ(p.InnerText, c.innerText);
  }
}

TEST(ReadJsonDocumentTest, Errors) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"nested wrong type", R"({"inner":[]})",
       "json: cannot unmarshal array into field Probe.inner of type Inner"},
      {"nested field wrong type", R"({"inner":{"text":false}})",
       "json: cannot unmarshal bool into field Probe.inner.text of type string"},
      {"list of lists", R"({"list":[["a"]]})",
       "json: cannot unmarshal array into field Probe.list[0] of type string"},
      {"integer too large for any integer type", R"({"num":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field Probe.num of type int64"},
      {"document is a number", "42", "json: cannot unmarshal number 42 into value of type Probe"},
      {"document is bool", "true", "json: cannot unmarshal bool into value of type Probe"},
      // The parser's echo of the input is dropped, so no raw bytes reach a log line.
      {"invalid UTF-8 in a string", "{\"text\":\"\xFF\"}",
       "json: syntax error at byte 10: invalid string: ill-formed UTF-8 byte"},
      {"control character in a string", "{\"text\":\"a\nb\"}",
       "json: syntax error at byte 11: invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n"},
      {"lone surrogate", R"({"text":"\ud800"})",
       "json: syntax error at byte 16: invalid string: surrogate U+D800..U+DBFF must be followed "
       "by U+DC00..U+DFFF"},
      // The parser alone would stop at a NUL and accept what came before it.
      {"NUL byte after the value", std::string("{}\0{\"text\":1}", 13),
       "json: syntax error at byte 3: invalid character NUL"},
      {"comment", "{} // note",
       "json: syntax error at byte 4: invalid literal; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe p;
    EXPECT_EQ(readProbe(c.json, p).Message(), c.want);
  }
}

TEST(ReadJsonDocumentTest, DeepNestingIsAnErrorNotACrash) {
  // Unknown keys are skipped without being walked, and a record field given
  // a deep array fails on its first level.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  probe p;
  EXPECT_TRUE(readProbe(R"({"unknown":)" + deep + "}", p).Ok());
  EXPECT_EQ(readProbe(R"({"inner":)" + deep + "}", p).Message(),
            "json: cannot unmarshal array into field Probe.inner of type Inner");
  EXPECT_TRUE(readProbe(deep.substr(0, 100000), p).Failed());
}

// A hostile resolver's document is refused before it is built when it is
// too long, or holds too many values for its length ("{}," costs three
// bytes of text and some hundred of memory).
TEST(ParseJsonTest, Limits) {
  // n values: an array of n-1 zeros.
  auto values = [](size_t n) {
    std::string s = "[";
    for (size_t i = 1; i < n; i++) {
      s += i > 1 ? ",0" : "0";
    }
    return s + "]";
  };
  // A document of exactly n bytes: a string in an array.
  auto bytes = [](size_t n) { return "[\"" + std::string(n - 4, 'x') + "\"]"; };
  std::string objects = "[{}";
  for (size_t i = 1; i <= maxJsonValues; i++) {
    objects += ",{}";
  }
  objects += "]";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"values at the limit", values(maxJsonValues), ""},
      {"one value more", values(maxJsonValues + 1), "json: document holds more than 200000 values"},
      {"empty objects", objects, "json: document holds more than 200000 values"},
      {"size at the limit", bytes(maxJsonSize), ""},
      {"one byte more", bytes(maxJsonSize + 1),
       "json: document of 8388609 bytes exceeds limit of 8388608 bytes"},
      // Syntax errors read as before, also in a long document.
      {"syntax error after many values", values(1000) + "x",
       "json: syntax error at byte 2000: invalid literal; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJson(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.Ok()) << got.GetError().Message();
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(), c.want);
    }
  }
}

TEST(ReadJsonInt64Test, KeepsTargetOnNull) {
  int64_t n = 9;
  EXPECT_TRUE(ReadJsonInt64(Json(nullptr), "X.n", n).Ok());
  EXPECT_EQ(n, 9);
  EXPECT_TRUE(ReadJsonInt64(Json(-3), "X.n", n).Ok());
  EXPECT_EQ(n, -3);
}

}  // namespace
}  // namespace directory
