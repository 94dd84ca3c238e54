#pragma once

// Text helpers shared by every layer: white-space trimming by the Unicode
// White_Space property, splitting, and the printed forms of values that log
// lines and error texts use.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// TrimSpace removes white space at both ends of s. ASCII white space (space,
// \t, \n, \v, \f, \r) is always removed; the other Unicode White_Space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) only where s holds them as valid UTF-8.
std::string_view TrimSpace(std::string_view s);

// SplitString splits s at every occurrence of sep (an empty sep gives s whole);
// n separators give n+1 pieces, so "" gives one empty piece.
std::vector<std::string> SplitString(std::string_view s, std::string_view sep);

// Fields splits s at runs of white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);

// JoinStrings joins the entries with sep between them.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// FormatList prints a list of texts as its entries separated by single blanks
// inside square brackets: "[a b]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& list);

// FormatBool prints "true" or "false".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// Quote prints s in double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, other control bytes and invalid UTF-8 as \xNN, non-printable
// runes as \uNNNN; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// EqualFold reports whether a and b are equal with letter case ignored:
// simple Unicode case folding character by character, for the Latin (Basic,
// Latin-1, Extended-A, the regular pairs of Extended-B, Extended
// Additional), Greek, Cyrillic, Armenian and fullwidth Latin letters and the
// signs that fold into them (KELVIN SIGN, OHM SIGN, ANGSTROM SIGN, LONG S,
// MICRO SIGN, CAPITAL SHARP S). Other characters, and bytes that are not
// valid UTF-8, must be equal. Nothing is trimmed.
bool EqualFold(std::string_view a, std::string_view b);

// EscapeControls returns s with what could steer a terminal or split a log
// line escaped: C0 controls and DEL as \t, \n, \r or \xNN, C1 controls
// (U+0080..U+009F) as \u00NN, and each byte of invalid UTF-8 as \xNN.
// Everything else, backslashes and printable non-ASCII text included, stays
// byte for byte, so text without such characters comes back unchanged. For
// text from peers, resolvers and child programs on its way into a log line.
std::string EscapeControls(std::string_view s);

// HasPrefix and HasSuffix test the ends of s.
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ParseInt64 reads a whole decimal integer with an optional sign; false when
// s is not one or does not fit in 64 signed bits.
bool ParseInt64(std::string_view s, long long& out);

}  // namespace platform
