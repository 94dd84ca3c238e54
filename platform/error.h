#pragma once

// Errors are values. An Error is either empty (success) or a failure that
// carries a message and, optionally, the error it wraps. Named errors are
// single shared values created once with NewError; callers ask "which
// failure?" with Is, which walks the chain of causes and compares identity,
// never text.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  // Error() is success.
  Error() = default;

  // Ok reports success; Failed is its negation.
  bool Ok() const { return data == nullptr; }
  bool Failed() const { return data != nullptr; }

  // Message returns the full text ("" for success).
  const std::string& Message() const;

  // Cause returns the wrapped error, or success when nothing is wrapped.
  const Error& Cause() const;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : data(std::move(d)) {}

  friend Error NewError(std::string text);
  friend Error WrapText(Error cause, std::string text);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Data> data;
};

struct Error::Data {
  std::string text;
  Error cause;
};

// NewError returns a new failure with its own identity.
Error NewError(std::string text);

// WrapText returns a failure with the given full text that wraps cause: the
// cause stays reachable through Is. A success cause yields a plain error.
Error WrapText(Error cause, std::string text);

// Wrap returns "step: <cause>" wrapping cause.
Error Wrap(Error cause, std::string_view step);

// Errorf returns a new failure with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf returns a failure with a formatted text that wraps cause. The format
// names the cause itself where its text belongs, e.g.
// Wrapf(err, "ip addr add: {} ({})", err, output).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapText(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Is reports whether err or any error in its chain of causes is target.
bool Is(const Error& err, const Error& target);

// ErrnoText returns the system's text for the errno value e, such as "No
// such file or directory". Safe from any thread, unlike strerror.
std::string ErrnoText(int e);

// Named errors of the I/O layer, shared by every reader and connection.
// ErrEOF: the stream ended cleanly before the first byte of a piece.
inline const Error ErrEOF = NewError("EOF");
// ErrUnexpectedEOF: the stream ended inside a piece.
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
// ErrDeadlineExceeded: a read or write deadline passed.
inline const Error ErrDeadlineExceeded = NewError("i/o timeout");
// ErrClosed: the connection or device was closed by this side.
inline const Error ErrClosed = NewError("use of closed network connection");
// ErrCanceled: the operation's cancellation token fired.
inline const Error ErrCanceled = NewError("context canceled");

// Result holds a value or a failed Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // A Result built from a success Error would hold neither a value nor a
  // failure; it becomes a failure so that no caller mistakes it for success.
  Result(Error e)  // NOLINT(google-explicit-constructor)
      : err(e.Ok() ? NewError("internal error: result without a value") : std::move(e)) {}

  bool Ok() const { return value.has_value(); }
  const Error& GetError() const { return err; }

  T& Value() & { return *value; }
  const T& Value() const& { return *value; }
  T&& Value() && { return std::move(*value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }

 private:
  std::optional<T> value;
  Error err;
};

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
