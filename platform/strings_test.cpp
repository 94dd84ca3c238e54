/*
 * Table-driven tests pin down the string helpers from platform/strings.h: trimming and splitting
 * on ASCII and Unicode white space, escaping and quoting of control characters and invalid UTF-8,
 * splitting on a separator, list and bool formatting, prefix and suffix checks, strict integer
 * parsing and simple case folding. Each test builds a const array of rows and loops over it.
 * SCOPED_TRACE labels every expectation, so a failure names its row. The tests share no state and
 * can run in any order.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <climits>

namespace platform {
namespace {

TEST(TrimSpaceTest, Table) {
  // Each row holds a trace name, the input and the exact expected output; std::string fields let
  // rows carry raw, even malformed, bytes.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Only well-formed white-space sequences at either end are removed, in runs that mix ASCII and
  // Unicode spaces; inner white space stays, and bytes that do not form a valid space sequence
  // (lone, truncated, overlong) are kept as they are.
  const Case cases[] = {
      {"empty", "", ""},
      {"only ASCII space", " \t\n\v\f\r", ""},
      {"ASCII around", " \ta b\r\n", "a b"},
      {"inner space kept", "a \t b", "a \t b"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"en quad U+2000 and hair space U+200A", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"ogham U+1680, U+202F, U+205F",
       "\xE1\x9A\x80\xE2\x80\xAF"
       "x\xE2\x81\x9F",
       "x"},
      {"mixed runs", " \xC2\xA0\t\xE3\x80\x80x y\n\xE2\x80\x89 ", "x y"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"non-space letters", "\xC3\xA9x\xC3\xA9", "\xC3\xA9x\xC3\xA9"},
      {"invalid UTF-8 kept", " \xFF x \xFE ", "\xFF x \xFE"},
      {"lone continuation bytes kept", "\xA0x\x85", "\xA0x\x85"},
      {"truncated space sequence kept", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
      {"overlong space kept", "\xC0\xA0x", "\xC0\xA0x"},
      {"all Unicode space", "\xC2\xA0\xE3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ alone would print only the strings, which are hard to tell apart when they hold
    // raw bytes, so the row name is attached to any failure in this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// EscapeControls is what stands between a hostile server's text and the
// terminal of a root shell: every way in of a control character is a row.
TEST(EscapeControlsTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"printable ASCII unchanged", "b1_7 vpn-ip=10.8.0.2 routes=[a b] ~!\\\"'",
       "b1_7 vpn-ip=10.8.0.2 routes=[a b] ~!\\\"'"},
      {"backslash escapes stay as written", "\\x1b \\n", "\\x1b \\n"},
      {"non-ASCII letters unchanged", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80",
       "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
      {"no-break space and U+00A0 upward unchanged",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"tab, newline, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"window title (OSC ... BEL)", "\x1b]0;root@host\x07", "\\x1b]0;root@host\\x07"},
      {"bell, backspace, form feed, vertical tab", "\a\b\f\v", "\\x07\\x08\\x0c\\x0b"},
      {"DEL", "a\x7F", "a\\x7f"},
      {"C1 CSI U+009B",
       "\xC2\x9B"
       "2J",
       "\\u009b2J"},
      {"C1 NEL U+0085 and U+0080", "\xC2\x85\xC2\x80", "\\u0085\\u0080"},
      {"raw C1 byte, not UTF-8",
       "\x9B"
       "2J",
       "\\x9b2J"},
      {"invalid lead byte",
       "a\xFF"
       "b",
       "a\\xffb"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"truncated at the end", "ok\xE6\x9D", "ok\\xe6\\x9d"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.in), c.want);
    // What comes out is printable: escaping it again changes nothing.
    EXPECT_EQ(EscapeControls(c.want), c.want);
  }
}

TEST(SplitStringTest, Table) {
  // The separator may be several characters long and every occurrence splits, so n separators give
  // n+1 pieces, empty ones included. ":a::" has three and gives "", "a", "", "". Empty input gives
  // one empty piece, not none.
  struct Case {
    std::string in, sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", ":", {""}},
      {"a", ":", {"a"}},
      {"a:b", ":", {"a", "b"}},
      {":a::", ":", {"", "a", "", ""}},
      {"a.b.c", ".", {"a", "b", "c"}},
      {"a, b,c", ", ", {"a", "b,c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitString(c.in, c.sep), c.want);
  }
}

TEST(FieldsTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Unlike SplitString, any run of ASCII or Unicode white space counts as one separator, and
  // leading or trailing runs are dropped, so blank input gives no fields. Invalid bytes count as
  // non-space and stay inside a field.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  default via 10.0.0.1  dev eth0\n", {"default", "via", "10.0.0.1", "dev", "eth0"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"\xC3\xA9 \xFF\xFE", {"\xC3\xA9", "\xFF\xFE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

TEST(FormatTest, ListsAndBools) {
  // FormatList joins items with single spaces inside brackets, so two empty items give "[ ]".
  // JoinStrings keeps empty items between separators. FormatBool returns a C string, hence
  // EXPECT_STREQ.
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"1.1.1.1", "8.8.8.8"}), "[1.1.1.1 8.8.8.8]");
  EXPECT_EQ(FormatList({"", ""}), "[ ]");
  EXPECT_EQ(JoinStrings({"a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

TEST(QuoteTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "server_shutdown", R"("server_shutdown")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"printable UTF-8 stays", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xFE", R"("a\xff\xfe")"},
      {"surrogate encoding is invalid", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"overlong encoding is invalid", "\xC0\xAF", R"("\xc0\xaf")"},
      {"truncated sequence", "\xE4\xB8", R"("\xe4\xb8")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"blank stays", "a b", R"("a b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(PrefixTest, Table) {
  // An empty prefix or suffix matches any string, even an empty one; one longer than the string
  // never matches.
  EXPECT_TRUE(HasPrefix("https://x", "https://"));
  EXPECT_TRUE(HasPrefix("a", ""));
  EXPECT_FALSE(HasPrefix("http", "https"));
  EXPECT_TRUE(HasSuffix("a.json.zst", ".zst"));
  EXPECT_TRUE(HasSuffix("", ""));
  EXPECT_FALSE(HasSuffix("zst", ".zst"));
}

TEST(ParseInt64Test, Table) {
  struct Case {
    const char* in;
    bool ok;
    long long want;
  };
  // Only an optional single sign followed by decimal digits is accepted, over the full long long
  // range. White space, a decimal point, a hex prefix, digit separators, a bare sign, a doubled
  // sign and one past either limit all fail.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+7", true, 7},
      {"443", true, 443},
      {"-12", true, -12},
      {"9223372036854775807", true, LLONG_MAX},
      {"-9223372036854775808", true, LLONG_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // got starts at a sentinel, so the check below catches a failing parse that still writes its
    // output.
    long long got = 99;
    EXPECT_EQ(ParseInt64(c.in, got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : 99);
  }
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Only one-to-one folding counts: pairs across scripts and symbol signs match. A match that
  // needs a change of length, such as ß against "ss", fails. Invalid bytes are compared exactly,
  // while a valid prefix before them is still folded.
  const Case cases[] = {
      {"de", "DE", true},
      {"De", "dE", true},
      {"", "", true},
      {"de", "", false},
      {"de", "d", false},
      {"de", " de", false},
      {"de", "de ", false},
      {"de", "de\t", false},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", true},  // ÀÉÎ àéî
      {"\xC3\x97", "\xC3\xB7", false},                                 // × ÷
      {"\xC5\xB8", "\xC3\xBF", true},                                  // Ÿ ÿ
      {"\xE2\x84\xAA", "k", true},                                     // KELVIN SIGN
      {"\xE2\x84\xAA", "K", true},
      {"\xC5\xBF", "S", true},  // LONG S
      {"STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e",
       true},  // ẞ ß
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       false},  // no full folding
      {"\xC3\x9F", "ss", false},
      {"\xCE\xA3\xCE\x8A\xCE\xA3", "\xCF\x83\xCE\xAF\xCF\x82", true},  // ΣΊΣ σίς
      {"\xC2\xB5", "\xCE\x9C", true},                                  // MICRO SIGN, capital mu
      {"\xE2\x84\xA6", "\xCF\x89", true},                              // OHM SIGN, omega
      {"\xD0\x9C\xD0\x9E\xD0\xA1", "\xD0\xBC\xD0\xBE\xD1\x81", true},  // МОС мос
      {"\xD0\x81", "\xD1\x91", true},                                  // Ё ё
      {"\xD4\xB1", "\xD5\xA1", true},                                  // Armenian Ա ա
      {"\xC4\x80\xC4\xB9", "\xC4\x81\xC4\xBA", true},                  // Āĺ āĺ (pairs)
      {"\xC4\x81", "\xC4\x82", false},  // ā Ă: neighbours, not a pair
      {"\xC7\x84", "\xC7\x85", true},   // Ǆ ǅ
      {"\xEF\xBC\xA4\xEF\xBC\xA5", "\xEF\xBD\x84\xEF\xBD\x85", true},  // ＤＥ ｄｅ
      {"\xEF\xBC\xA4\xEF\xBC\xA5", "DE", false},
      {"\xC4\xB0", "i", false},  // İ folds to nothing simple
      {"\xC4\xB1", "I", false},  // ı
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},  // invalid bytes: exact
      {"a\xC3", "A\xC3", true},
      {"\xC3\xA0", "\xC3", false},
      {"\xC0\xA1", "!", false},  // overlong '!'
  };
  for (const Case& c : cases) {
    // Quote makes invalid bytes in a failing row readable in the trace.
    SCOPED_TRACE(Quote(c.a) + " vs " + Quote(c.b));
    // Each row is checked in both argument orders, which requires EqualFold to be symmetric.
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace platform
