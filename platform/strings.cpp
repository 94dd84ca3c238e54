#include "platform/strings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace platform {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// decodeRune decodes one UTF-8 sequence at s[i]; returns its length and the
// rune, or length 0 for invalid UTF-8 (overlong, surrogate, truncated).
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = s.size() - i;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) {
      return 0;
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// spaceAtStart returns the length of the white-space character at the start
// of s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  if (isAsciiSpace(static_cast<unsigned char>(s[0]))) {
    return 1;
  }
  char32_t r;
  size_t n = decodeRune(s, 0, r);
  return (n > 1 && isUnicodeSpace(r)) ? n : 0;
}

// spaceAtEnd returns the length of the white-space character ending s, or 0.
size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  if (isAsciiSpace(static_cast<unsigned char>(s.back()))) {
    return 1;
  }
  for (size_t n = 2; n <= 3 && n <= s.size(); n++) {
    char32_t r;
    size_t start = s.size() - n;
    if (decodeRune(s, start, r) == n && isUnicodeSpace(r)) {
      return n;
    }
  }
  return 0;
}

bool inPairs(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// pairFold folds a letter of a block where capitals and small letters
// alternate: the capital sits at even code points (upperEven) or odd ones,
// its small letter right after it.
char32_t pairFold(char32_t r, bool upperEven) {
  bool even = r % 2 == 0;
  return even == upperEven ? r + 1 : r;
}

// foldRune maps r to one fixed member of its simple case folding orbit
// (Unicode CaseFolding.txt, status C and S), the small letter in all but a
// few orbits, so that two characters fold together exactly when their
// results are equal.
char32_t foldRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  }
  switch (r) {
    case 0x00B5:
      return 0x03BC;  // MICRO SIGN -> mu
    case 0x0178:
      return 0x00FF;  // Y WITH DIAERESIS
    case 0x017F:
      return 's';  // LONG S
    case 0x01C4:
    case 0x01C5:
      return 0x01C6;  // DZ WITH CARON
    case 0x01C7:
    case 0x01C8:
      return 0x01C9;  // LJ
    case 0x01CA:
    case 0x01CB:
      return 0x01CC;  // NJ
    case 0x01F1:
    case 0x01F2:
      return 0x01F3;  // DZ
    case 0x0345:
      return 0x03B9;  // COMBINING GREEK YPOGEGRAMMENI -> iota
    case 0x0386:
      return 0x03AC;
    case 0x038C:
      return 0x03CC;
    case 0x03C2:
      return 0x03C3;  // final sigma
    case 0x03D0:
      return 0x03B2;  // beta symbol
    case 0x03D1:
    case 0x03F4:
      return 0x03B8;  // theta symbol, capital theta symbol
    case 0x03D5:
      return 0x03C6;  // phi symbol
    case 0x03D6:
      return 0x03C0;  // pi symbol
    case 0x03F0:
      return 0x03BA;  // kappa symbol
    case 0x03F1:
      return 0x03C1;  // rho symbol
    case 0x03F5:
      return 0x03B5;  // lunate epsilon
    case 0x04C0:
      return 0x04CF;  // palochka
    case 0x1E9B:
      return 0x1E61;  // char32_t s with dot above
    case 0x1E9E:
      return 0x00DF;  // CAPITAL SHARP S
    case 0x1FBE:
      return 0x03B9;  // prosgegrammeni -> iota
    case 0x2126:
      return 0x03C9;  // OHM SIGN -> omega
    case 0x212A:
      return 'k';  // KELVIN SIGN
    case 0x212B:
      return 0x00E5;  // ANGSTROM SIGN
    default:
      break;
  }
  if (inPairs(r, 0x00C0, 0x00DE) && r != 0x00D7) {
    return r + 32;
  }
  if (inPairs(r, 0x0100, 0x012F) || inPairs(r, 0x0132, 0x0137) || inPairs(r, 0x014A, 0x0177) ||
      inPairs(r, 0x01DE, 0x01EF) || inPairs(r, 0x01F4, 0x01F5) || inPairs(r, 0x01F8, 0x021F) ||
      inPairs(r, 0x0222, 0x0233) || inPairs(r, 0x0246, 0x024F) || inPairs(r, 0x03D8, 0x03EF) ||
      inPairs(r, 0x0460, 0x0481) || inPairs(r, 0x048A, 0x04BF) || inPairs(r, 0x04D0, 0x052F) ||
      inPairs(r, 0x1E00, 0x1E95) || inPairs(r, 0x1EA0, 0x1EFF)) {
    return pairFold(r, true);
  }
  if (inPairs(r, 0x0139, 0x0148) || inPairs(r, 0x0179, 0x017E) || inPairs(r, 0x01CD, 0x01DC) ||
      inPairs(r, 0x04C1, 0x04CE)) {
    return pairFold(r, false);
  }
  if (inPairs(r, 0x0388, 0x038A)) {
    return r + 37;
  }
  if (inPairs(r, 0x038E, 0x038F)) {
    return r + 63;
  }
  if ((inPairs(r, 0x0391, 0x03A1) || inPairs(r, 0x03A3, 0x03AB)) || inPairs(r, 0x0410, 0x042F) ||
      inPairs(r, 0xFF21, 0xFF3A)) {
    return r + 32;
  }
  if (inPairs(r, 0x0400, 0x040F)) {
    return r + 80;
  }
  if (inPairs(r, 0x0531, 0x0556)) {
    return r + 48;
  }
  return r;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) {
    s.remove_prefix(n);
  }
  while (size_t n = spaceAtEnd(s)) {
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> SplitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && spaceAtStart(s.substr(i)) > 0) {
      i += spaceAtStart(s.substr(i));
    }
    size_t start = i;
    while (i < s.size() && spaceAtStart(s.substr(i)) == 0) {
      i++;
    }
    if (i > start) {
      out.emplace_back(s.substr(start, i - start));
    }
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& list) {
  return "[" + JoinStrings(list, " ") + "]";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      i++;
      continue;
    }
    // Printable runes stay; C1 controls, the line and paragraph separators,
    // and format characters are escaped so a log line cannot be split.
    bool printable = !(r < 0xA0 || r == 0xAD || (r >= 0x2028 && r <= 0x202E) ||
                       (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
                       (r >= 0x200B && r <= 0x200F) || (r >= 0xE000 && r <= 0xF8FF));
    if (printable && !isUnicodeSpace(r)) {
      out.append(s.substr(i, n));
    } else if (r > 0xFFFF) {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      i++;
    } else if (r < 0xA0) {
      // C1 controls: U+009B alone is a CSI to many terminals.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ParseInt64(std::string_view s, long long& out) {
  if (s.empty()) {
    return false;
  }
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    return false;
  }
  std::string text = neg ? "-" + std::string(digits) : std::string(digits);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return false;
  }
  out = v;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0;
    char32_t rb = 0;
    size_t na = decodeRune(a, i, ra);
    size_t nb = decodeRune(b, j, rb);
    if (na == 0 || nb == 0) {
      // Bytes that are not UTF-8 match only themselves.
      if (na != 0 || nb != 0 || a[i] != b[j]) {
        return false;
      }
      i++;
      j++;
      continue;
    }
    if (ra != rb && foldRune(ra) != foldRune(rb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform
