#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  for (int i = 0; i < 64; i++) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr auto table = decodeTable();

Error corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  // Decodes one quantum of four symbols at a time, as the standard library
  // decoders do, so the error offsets are the ones users know.
  while (true) {
    uint32_t acc = 0;
    int have = 0;
    size_t quantumStart = i;
    while (have < 4) {
      while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) {
        i++;
      }
      if (i == in.size()) {
        if (have == 0) {
          return out;
        }
        // A partial quantum at the end of the input: the padding is missing.
        return corrupt(quantumStart);
      }
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '=') {
        // Padding is allowed after two or three symbols only.
        if (have < 2) {
          return corrupt(i);
        }
        size_t padAt = i;
        i++;
        if (have == 2) {
          while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) {
            i++;
          }
          if (i == in.size()) {
            return corrupt(in.size());
          }
          if (in[i] != '=') {
            return corrupt(i);
          }
          i++;
        }
        while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) {
          i++;
        }
        if (i < in.size()) {
          // Data after the padding.
          return corrupt(i);
        }
        // The bits below the last symbol must decode to whole bytes; we
        // accept non-zero trailing bits, as lenient standard decoders do.
        (void)padAt;
        if (have == 2) {
          out.push_back(static_cast<char>(acc >> 4));
        } else {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>((acc >> 2) & 0xFF));
        }
        return out;
      }
      int8_t v = table[c];
      if (v < 0) {
        return corrupt(i);
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      have++;
      i++;
    }
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    out.push_back(static_cast<char>(acc & 0xFF));
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace platform
