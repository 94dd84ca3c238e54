/*
 * Checks how ReadFull assembles bytes and maps EOF over a StringReader with set chunk sizes, that
 * other errors are not turned into EOF, and the behaviour of the test doubles.
 */
#include "platform/io.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

const Error errBroken = NewError("broken pipe");

// failingReader gives its bytes, then fails with err instead of EOF.
class failingReader : public Reader {
 public:
  failingReader(std::string data, Error err) : in(std::move(data)), err(std::move(err)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once the inner reader is drained, err is returned instead of ErrEOF.
    if (in.Remaining() == 0) {
      return err;
    }
    return in.Read(buf);
  }

 private:
  StringReader in;
  Error err;
};

TEST(ReadFullTest, Table) {
  struct Case {
    const char* name;
    std::string data;
    size_t chunk;
    size_t want;
    // A reference, so the errors it names must outlive the table; none is declared above for that.
    const Error& wantErr;  // success: Error()
    size_t remaining;
  };
  const Error none;
  // For example "abcdefg" with chunk 3 and want 7 arrives as 3, 3 and 1 bytes, while "ab" with
  // chunk 1 and want 3 gets two bytes, then ErrEOF mapped to ErrUnexpectedEOF.
  const Case cases[] = {
      {"exact", "abcd", SIZE_MAX, 4, none, 0},
      {"more than asked", "abcdef", SIZE_MAX, 4, none, 2},
      {"assembled from one-byte reads", "abcdef", 1, 6, none, 0},
      {"assembled from short reads", "abcdefg", 3, 7, none, 0},
      {"nothing asked", "ab", 1, 0, none, 2},
      {"stream already ended", "", SIZE_MAX, 3, ErrEOF, 0},
      {"stream ends inside", "ab", 1, 3, ErrUnexpectedEOF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.data);
    r.SetMaxChunk(c.chunk);
    std::vector<uint8_t> buf(c.want);
    Error err = ReadFull(r, buf);
    EXPECT_TRUE(Is(err, c.wantErr)) << err.Message();
    if (err.Ok()) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.data.substr(0, c.want));
    }
    // Remaining shows ReadFull took no more than it asked for, e.g. 2 of "abcdef" after asking 4.
    EXPECT_EQ(r.Remaining(), c.remaining);
  }
}

TEST(ReadFullTest, OtherErrorsPassThrough) {
  // A failure is not an end of stream: neither EOF form may replace it.
  for (const std::string& data : {std::string(), std::string("ab")}) {
    // Covers a failure both before any byte and after some bytes.
    failingReader r(data, errBroken);
    std::vector<uint8_t> buf(4);
    Error err = ReadFull(r, buf);
    EXPECT_TRUE(Is(err, errBroken)) << err.Message();
    EXPECT_FALSE(Is(err, ErrEOF));
    EXPECT_FALSE(Is(err, ErrUnexpectedEOF));
  }
}

TEST(StringReaderTest, ReadsThenEnds) {
  StringReader r("hello");
  // With chunks of 2, "hello" arrives as 2, 2 and 1 bytes, then ErrEOF.
  r.SetMaxChunk(2);
  std::vector<uint8_t> buf(10);
  std::string got;
  while (true) {
    auto n = r.Read(buf);
    if (!n.Ok()) {
      EXPECT_TRUE(Is(n.GetError(), ErrEOF));
      break;
    }
    ASSERT_GT(n.Value(), 0u);
    ASSERT_LE(n.Value(), 2u);
    got.append(buf.begin(), buf.begin() + static_cast<long>(n.Value()));
  }
  EXPECT_EQ(got, "hello");
  // An empty buffer reads nothing, even at the end.
  auto zero = r.Read(std::span<uint8_t>());
  ASSERT_TRUE(zero.Ok());
  EXPECT_EQ(zero.Value(), 0u);
}

TEST(StringWriterTest, AppendsAndFailsOnRequest) {
  StringWriter w;
  EXPECT_TRUE(w.Write(AsBytes("ab")).Ok());
  EXPECT_TRUE(w.Write(AsBytes("")).Ok());
  // writes is already 2, so "c" as the third write succeeds and the fourth and fifth fail;
  // failures are counted but not appended, giving "abc" and 5.
  w.FailAfter(3, errBroken);
  EXPECT_TRUE(w.Write(AsBytes("c")).Ok());
  EXPECT_TRUE(Is(w.Write(AsBytes("d")), errBroken));
  EXPECT_TRUE(Is(w.Write(AsBytes("e")), errBroken));
  EXPECT_EQ(w.Data(), "abc");
  EXPECT_EQ(w.Writes(), 5);
}

}  // namespace
}  // namespace platform
