// Fuzzes base64 (Base64Decode, Base64Encode) with the input both as
// encoded text and as data.
//
// Properties: data encodes to padded text of the standard alphabet that
// decodes back to it, also with line breaks put in; text that decodes,
// with its line breaks removed, is the encoding of what it decoded to,
// except that the low bits of the last symbol before the padding (which
// hold no data) may differ; text that does not decode gives an error
// naming an offset within the text.

#include <charconv>

#include "fuzz/fuzz_support.h"
#include "platform/base64.h"
#include "platform/strings.h"

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// symbolValue returns the value of a symbol of the alphabet.
int symbolValue(char c) { return static_cast<int>(alphabet.find(c)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);

  // The input as data.
  std::string enc = platform::Base64Encode(in);
  fuzz::check(enc.size() == (size + 2) / 3 * 4, "an encoding of the wrong length");
  auto back = platform::Base64Decode(enc);
  fuzz::check(back.Ok() && *back == in, "an encoding does not decode back to the data");
  std::string broken;
  for (size_t i = 0; i < enc.size(); i++) {
    broken += enc[i];
    if (i % 5 == 4) {
      broken += (i % 2 == 0) ? "\r\n" : "\n";
    }
  }
  auto backBroken = platform::Base64Decode(broken);
  fuzz::check(backBroken.Ok() && *backBroken == in,
              "an encoding with line breaks does not decode back to the data");

  // The input as text.
  auto dec = platform::Base64Decode(in);
  if (!dec.Ok()) {
    const std::string& msg = dec.GetError().Message();
    constexpr std::string_view prefix = "illegal base64 data at input byte ";
    fuzz::check(platform::HasPrefix(msg, prefix), "an undocumented error: " + msg);
    size_t offset = 0;
    std::string_view num = std::string_view(msg).substr(prefix.size());
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    fuzz::check(ec == std::errc() && end == num.data() + num.size() && offset <= size,
                "an error offset outside the text: " + msg);
    return 0;
  }
  std::string stripped;
  for (char c : in) {
    if (c != '\r' && c != '\n') {
      stripped += c;
    }
  }
  std::string again = platform::Base64Encode(*dec);
  fuzz::check(again.size() == stripped.size(), "decoded text re-encodes to another length");
  size_t pads = stripped.size() - stripped.find_last_not_of('=') - 1;
  if (stripped.empty()) {
    pads = 0;
  }
  fuzz::check(pads <= 2, "more than two padding symbols decoded");
  if (pads == 0) {
    fuzz::check(again == stripped, "unpadded text does not re-encode to itself");
    return 0;
  }
  // The last symbol before the padding carries 4 (one "=") or 2 (two "=")
  // bits that hold no data.
  size_t last = stripped.size() - pads - 1;
  fuzz::check(again.compare(0, last, stripped, 0, last) == 0 &&
                  again.compare(last + 1, std::string::npos, stripped, last + 1) == 0,
              "decoded text re-encodes differently before its last symbol");
  int unused = pads == 1 ? 2 : 4;
  fuzz::check(symbolValue(again[last]) >> unused == symbolValue(stripped[last]) >> unused,
              "the last symbol's data bits differ after re-encoding");
  fuzz::check((symbolValue(again[last]) & ((1 << unused) - 1)) == 0,
              "the encoder sets bits that hold no data");
  return 0;
}
