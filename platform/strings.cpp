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

}  // namespace platform
