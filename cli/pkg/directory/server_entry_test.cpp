/*
 * Checks that ServerEntry text follows the shared JSON rules. Table-driven cases run
 * ParseServerEntry and compare whole records or whole error texts. A list test checks element
 * order, null elements, the clearing of earlier contents and element paths in errors. PrintTo sits
 * in namespace directory so gtest finds it by argument lookup and prints records field by field
 * when EXPECT_EQ fails.
 */
#include "cli/pkg/directory/server_entry.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/strings.h"

namespace directory {

// PrintTo lets gtest show entries by field when a comparison fails.
void PrintTo(const ServerEntry& e, std::ostream* os) {
  *os << "{ID=" << platform::Quote(e.ID) << " Endpoint=" << platform::Quote(e.Endpoint)
      << " PublicKey=" << platform::Quote(e.PublicKey)
      << " Capabilities=" << platform::FormatList(e.Capabilities)
      << " Geo=" << platform::Quote(e.Geo) << " Weight=" << e.Weight << "}";
}

namespace {

TEST(ParseServerEntryTest, Reads) {
  struct Case {
    const char* name;
    std::string json;
    ServerEntry want;
  };
  // Null document, null values and unknown keys all leave the defaults. Both kelvin and long s
  // keys match by folding. -0 is read as the integer 0, equal to the default. 9223372036854775807
  // arrives as an unsigned number that still fits int64, and -9223372036854775808 arrives as a
  // signed one. With "geo" then "GEO", both fold to one field and document order makes "b" win.
  const Case cases[] = {
      {"every field",
       R"({"id":"de-1","endpoint":"vpn.example:443","public_key":"AAAA","capabilities":["tcp","udp"],)"
       R"("geo":"DE","weight":7})",
       {"de-1", "vpn.example:443", "AAAA", {"tcp", "udp"}, "DE", 7}},
      {"only endpoint", R"({"endpoint":"h:1"})", {"", "h:1", "", {}, "", 0}},
      {"null document", "null", {}},
      {"null document with blanks", " \n\tnull\r\n ", {}},
      {"empty object", "{}", {}},
      {"null values leave fields empty",
       R"({"id":null,"endpoint":null,"public_key":null,"capabilities":null,"geo":null,"weight":null})",
       {}},
      {"key case ignored",
       R"({"Endpoint":"h:1","ID":"x","PUBLIC_KEY":"k","Geo":"at","WEIGHT":3})",
       {"x", "h:1", "k", {}, "at", 3}},
      {"kelvin sign folds to k",
       "{\"public_\xE2\x84\xAA"
       "ey\":\"k\"}",
       {"", "", "k", {}, "", 0}},
      {"long s folds to s", "{\"capabilitie\xC5\xBF\":[\"a\"]}", {"", "", "", {"a"}, "", 0}},
      {"unknown keys ignored",
       R"({"endpoint":"h:1","region":{"deep":[1,2,{"x":null}]},"extra":1.5})",
       {"", "h:1", "", {}, "", 0}},
      {"later key wins", R"({"geo":"a","GEO":"b"})", {"", "", "", {}, "b", 0}},
      {"null keeps earlier value", R"({"geo":"a","Geo":null})", {"", "", "", {}, "a", 0}},
      {"null array element is empty text",
       R"({"capabilities":["a",null,"b"]})",
       {"", "", "", {"a", "", "b"}, "", 0}},
      {"empty array", R"({"capabilities":[]})", {}},
      {"negative weight", R"({"weight":-5})", {"", "", "", {}, "", -5}},
      {"minus zero weight", R"({"weight":-0})", {}},
      {"largest weight", R"({"weight":9223372036854775807})", {"", "", "", {}, "", INT64_MAX}},
      {"smallest weight", R"({"weight":-9223372036854775808})", {"", "", "", {}, "", INT64_MIN}},
      {"escapes and unicode",
       R"({"id":"a\"b\\c\u00e9\ud83d\ude00"})",
       {"a\"b\\c\xC3\xA9\xF0\x9F\x98\x80", "", "", {}, "", 0}},
  };
  // ASSERT_TRUE ends the whole test at the first failing case, so Value() is never read from a
  // failed result; SCOPED_TRACE names the case in the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseServerEntry(c.json);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
  }
}

TEST(ParseServerEntryTest, Rejects) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the whole error text
  };
  // The number in each message is the parsed value's dump, not the input text. 1e3 is held as a
  // float and prints as 1000.0. 9223372036854775808 still fits an unsigned integer and prints
  // exactly. -9223372036854775809 fits no integer, so it becomes a float and prints as
  // -9.223372036854776e+18. "Endpoint" is named as field endpoint because the path uses the
  // field's key. The blank input "  \n" has three bytes, so its error is at byte 4.
  const Case cases[] = {
      {"fractional weight", R"({"weight":1.5})",
       "json: cannot unmarshal number 1.5 into field ServerEntry.weight of type int64"},
      {"weight as string", R"({"weight":"2"})",
       "json: cannot unmarshal string into field ServerEntry.weight of type int64"},
      {"weight with zero fraction", R"({"weight":1.0})",
       "json: cannot unmarshal number 1.0 into field ServerEntry.weight of type int64"},
      {"weight with exponent", R"({"weight":1e3})",
       "json: cannot unmarshal number 1000.0 into field ServerEntry.weight of type int64"},
      {"weight above int64", R"({"weight":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field ServerEntry.weight of type "
       "int64"},
      {"weight below int64", R"({"weight":-9223372036854775809})",
       "json: cannot unmarshal number -9.223372036854776e+18 into field ServerEntry.weight of type "
       "int64"},
      {"weight bool", R"({"weight":true})",
       "json: cannot unmarshal bool into field ServerEntry.weight of type int64"},
      {"id as number", R"({"id":5})",
       "json: cannot unmarshal number 5 into field ServerEntry.id of type string"},
      {"endpoint as object", R"({"Endpoint":{}})",
       "json: cannot unmarshal object into field ServerEntry.endpoint of type string"},
      {"capabilities as string", R"({"capabilities":"tcp"})",
       "json: cannot unmarshal string into field ServerEntry.capabilities of type []string"},
      {"capability as number", R"({"capabilities":["a",2]})",
       "json: cannot unmarshal number 2 into field ServerEntry.capabilities[1] of type string"},
      {"document is an array", R"([{"endpoint":"h:1"}])",
       "json: cannot unmarshal array into value of type ServerEntry"},
      {"document is a string", R"("h:1")",
       "json: cannot unmarshal string into value of type ServerEntry"},
      {"empty input", "",
       "json: syntax error at byte 1: unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"blank input", "  \n",
       "json: syntax error at byte 4: unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"text after the value", R"({"id":"a"} x)",
       "json: syntax error at byte 12: invalid literal; expected end of input"},
      {"second value", R"({} {})",
       "json: syntax error at byte 4: unexpected '{'; expected end of input"},
      {"truncated", R"({"id":"a")",
       "json: syntax error at byte 10: unexpected end of input; expected '}'"},
      {"trailing comma", R"({"id":"a",})",
       "json: syntax error at byte 11: unexpected '}'; expected string literal"},
      {"single quotes", R"({'id':'a'})",
       "json: syntax error at byte 2: invalid literal; expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, and its whole message is compared.
    auto got = ParseServerEntry(c.json);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.GetError().Message(), c.want);
  }
}

TEST(ReadServerEntryListTest, ReadsInOrderAndNamesTheElement) {
  auto doc = ParseJson(R"([{"id":"a"},null,{"ID":"c","weight":2}])");
  ASSERT_TRUE(doc.Ok());
  // The stale entry shows that reading an array replaces earlier contents rather than appending to
  // them.
  std::vector<ServerEntry> list = {ServerEntry{"stale", "", "", {}, "", 0}};
  ASSERT_TRUE(ReadServerEntryList(doc.Value(), "Snapshot.servers", list).Ok());
  // The null element becomes a default entry, and "ID" reaches the id field by case folding.
  const std::vector<ServerEntry> want = {{"a", "", "", {}, "", 0}, {}, {"c", "", "", {}, "", 2}};
  EXPECT_EQ(list, want);

  auto bad = ParseJson(R"([{"id":"a"},{"weight":"x"}])");
  ASSERT_TRUE(bad.Ok());
  // The path names the failing element's index and field, built as path + "[1]" + ".weight".
  EXPECT_EQ(ReadServerEntryList(bad.Value(), "Snapshot.servers", list).Message(),
            "json: cannot unmarshal string into field Snapshot.servers[1].weight of type int64");
  auto notList = ParseJson(R"({"id":"a"})");
  ASSERT_TRUE(notList.Ok());
  // An object skips the count check and fails the array type check, so the type reads
  // "[]ServerEntry".
  EXPECT_EQ(ReadServerEntryList(notList.Value(), "Snapshot.servers", list).Message(),
            "json: cannot unmarshal object into field Snapshot.servers of type []ServerEntry");
}

}  // namespace
}  // namespace directory
