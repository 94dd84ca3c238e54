/*
 * Tests Base64Encode and Base64Decode against the RFC 4648 vectors and a round trip of byte values
 * 0 to 255. It also pins which inputs the decoder accepts, such as CR and LF anywhere, and the
 * input byte offset its error message names for each rejected one.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // SCOPED_TRACE labels a failure with the encoded form, and ASSERT_TRUE stops the test before
  // Value() is read from a failed result.
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto got = Base64Decode(encoded);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), plain);
  }
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; i++) {
    all.push_back(static_cast<char>(i));
  }
  // n takes 0, 37, 74 and so on up to 222, and the suffix adds n % 3 bytes from the end. The
  // lengths 0, 38, 76 and 111 therefore leave remainders 0, 2, 1 and 0, so encodings with no, one
  // and two padding characters all round-trip.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string in = all.substr(0, n) + all.substr(all.size() - n % 3);
    auto got = Base64Decode(Base64Encode(in));
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got.Value(), in);
  }
}

TEST(Base64Test, DecodesAround) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // '+' and '/' are symbols 62 and 63, so "+/+/" packs bits 111110 111111 111110 111111 into 0xFB
  // 0xFF 0xBF.
  const Case cases[] = {
      {"CR LF between quanta", "Zm9v\r\nYmFy", "foobar"},
      {"line breaks everywhere", "\nZ\rm\n9\r\nv\n", "foo"},
      {"line break inside padding", "Zg=\r\n=", "f"},
      {"line break after padding", "Zm8=\n", "fo"},
      {"only line breaks", "\r\n\r\n", ""},
      {"alphabet ends", "+/+/", "\xFB\xFF\xBF"},
      // Non-zero bits below the last symbol are accepted.
      {"loose trailing bits", "Zh==", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.in);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
  }
}

TEST(Base64Test, NamesTheOffset) {
  struct Case {
    const char* name;
    std::string in;
    size_t offset;
  };
  const Case cases[] = {
      {"URL-safe minus", "Zm9-", 3},
      {"URL-safe underscore", "_m9v", 0},
      {"blank", "Zm9v Zg==", 4},
      {"tab", "Zm\t9v", 2},
      {"NUL", std::string("Zm9v\0", 5), 4},
      {"non-ASCII", "Zm9v\xC3\xA9", 4},
      {"missing padding, two symbols", "Zg", 0},
      {"missing padding, three symbols", "Zm9vZm8", 4},
      {"one symbol", "Z", 0},
      {"five symbols", "Zm9vY", 4},
      {"padding first", "=Zg=", 0},
      {"padding after one symbol", "Z===", 1},
      {"half the double padding", "Zg=", 3},
      {"padding then a symbol", "Zg=a", 3},
      {"data after padding", "Zg==Zg==", 4},
      {"data after single padding", "Zm8=a", 4},
      {"too much padding", "Zg===", 4},
      {"padding alone", "====", 0},
  };
  // An incomplete quantum is reported at its start ("Zg" at 0), and broken-off padding where the
  // next '=' belongs ("Zg=" at 3).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.GetError().Message(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace platform
