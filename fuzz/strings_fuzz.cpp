// Fuzzes the text helpers: TrimSpace against a reference that strips the
// exact byte forms of the white-space characters, and Fields and
// SplitString/JoinStrings on the same input.
//
// Properties: TrimSpace returns the reference's result as a view into its
// argument and is idempotent; Fields gives non-empty pieces that trim to
// themselves and stand in the input in order; joining SplitString's pieces
// with the separator gives the input back.

#include <array>

#include "fuzz/fuzz_support.h"
#include "platform/strings.h"

namespace {

// spaces are the UTF-8 forms of the Unicode White_Space characters: ASCII
// space, \t, \n, \v, \f, \r, then U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
// clang-format off
constexpr std::array<std::string_view, 25> spaces = {
    " ",            "\t",           "\n",           "\v",           "\f",
    "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// clang-format on

// referenceTrim strips those forms at both ends. Each is a whole UTF-8
// sequence, so finding one at an end is finding that character there.
std::string_view referenceTrim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : spaces) {
      if (platform::HasPrefix(s, sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : spaces) {
      if (platform::HasSuffix(s, sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);

  std::string_view got = platform::TrimSpace(in);
  std::string_view want = referenceTrim(in);
  fuzz::check(got == want,
              "TrimSpace gives " + platform::Quote(got) + ", want " + platform::Quote(want));
  fuzz::check(
      got.empty() || (got.data() >= in.data() && got.data() + got.size() <= in.data() + size),
      "TrimSpace's result does not lie in its argument");
  fuzz::check(platform::TrimSpace(got) == got, "TrimSpace is not idempotent");

  size_t from = 0;
  for (const std::string& f : platform::Fields(in)) {
    fuzz::check(!f.empty(), "an empty field");
    fuzz::check(platform::TrimSpace(f) == f,
                "a field with white space at an end: " + platform::Quote(f));
    size_t at = in.find(f, from);
    fuzz::check(at != std::string_view::npos, "a field that is not in the input, in order");
    from = at + f.size();
  }

  for (std::string_view sep : {",", "\n", "ab"}) {
    fuzz::check(platform::JoinStrings(platform::SplitString(in, sep), sep) == in,
                "split and joined again is not the input");
  }
  return 0;
}
