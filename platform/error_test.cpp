/*
 * Table tests of Error texts, formatting and identity through wrapping, plus the behaviour of
 * success and Result, and that the named I/O errors are distinct from one another.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

const Error errBase = NewError("base");

TEST(ErrorTest, TextsAndCauses) {
  Error wrapped = Wrap(errBase, "step");
  // wrapped is both the cause and a format argument, so its text appears inside: "outer " + "step:
  // base" + " (7)".
  Error twice = Wrapf(wrapped, "outer {} ({})", wrapped, 7);
  struct Case {
    const char* name;
    const Error& err;
    std::string text;
    bool isBase;
  };
  const Error plain = NewError("base");  // same text, other identity
  // Wrapping success yields a plain failure whose Cause is success, checked after the loop.
  const Error fromSuccess = WrapText(Error(), "no cause");
  const Error formatted = Errorf("n={} s={}", 3, "x");
  const Case cases[] = {
      {"named", errBase, "base", true},
      {"wrapped", wrapped, "step: base", true},
      {"wrapped twice", twice, "outer step: base (7)", true},
      {"same text, new identity", plain, "base", false},
      {"wrap of success is plain", fromSuccess, "no cause", false},
      {"formatted", formatted, "n=3 s=x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.err.Failed());
    EXPECT_FALSE(c.err.Ok());
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
    EXPECT_EQ(Is(c.err, errBase), c.isBase);
    // Every failure Is itself, since the walk starts at err before following any cause.
    EXPECT_TRUE(Is(c.err, c.err));
  }
  EXPECT_TRUE(Is(twice.Cause(), wrapped));
  EXPECT_TRUE(fromSuccess.Cause().Ok());
}

TEST(ErrorTest, Success) {
  Error ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(ok.Cause().Ok());
  // Success is only "Is" success; a failure never is.
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(errBase, Error()));
  EXPECT_FALSE(Is(ok, errBase));
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> v(std::string("x"));
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(v.Value(), "x");
  EXPECT_EQ(v->size(), 1u);
  EXPECT_TRUE(v.GetError().Ok());
  // The rvalue overload of Value moves the string out of v.
  std::string moved = std::move(v).Value();
  EXPECT_EQ(moved, "x");

  // A Result built from a failure holds no value and keeps the wrapped chain reachable through Is.
  Result<int> e(Wrap(errBase, "read"));
  EXPECT_FALSE(e.Ok());
  EXPECT_TRUE(Is(e.GetError(), errBase));
  EXPECT_EQ(e.GetError().Message(), "read: base");
}

TEST(ErrorTest, NamedIOErrorsAreDistinct) {
  const Error* named[] = {&ErrEOF, &ErrUnexpectedEOF, &ErrDeadlineExceeded, &ErrClosed,
                          &ErrCanceled};
  for (const Error* a : named) {
    for (const Error* b : named) {
      // Each named error matches only itself, since every NewError call gives its own identity.
      EXPECT_EQ(Is(*a, *b), a == b) << a->Message() << " vs " << b->Message();
    }
  }
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "i/o timeout");
}

}  // namespace
}  // namespace platform
