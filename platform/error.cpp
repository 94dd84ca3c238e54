/*
 * Implements Error's accessors and constructors. The static empty text and success error give
 * Message and Cause a lasting reference to return when an Error is success.
 */
#include "platform/error.h"

#include <string.h>

namespace platform {

namespace {
const std::string emptyText;
const Error noError;
}  // namespace

const std::string& Error::Message() const { return data ? data->text : emptyText; }

const Error& Error::Cause() const { return data ? data->cause : noError; }

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Data>(Error::Data{std::move(text), Error()}));
}

Error WrapText(Error cause, std::string text) {
  return Error(std::make_shared<const Error::Data>(Error::Data{std::move(text), std::move(cause)}));
}

std::string ErrnoText(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(e, buf, sizeof buf);
}

Error Wrap(Error cause, std::string_view step) {
  std::string text = fmt::format("{}: {}", step, cause.Message());
  return WrapText(std::move(cause), std::move(text));
}

bool Is(const Error& err, const Error& target) {
  if (target.Ok()) {
    return err.Ok();
  }
  // Walks the cause chain comparing shared Data pointers, so only the NewError value itself or a
  // wrap of it matches; equal text never does.
  for (const Error* e = &err; e->data; e = &e->data->cause) {
    if (e->data == target.data) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
