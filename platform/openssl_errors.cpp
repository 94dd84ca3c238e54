/*
 * Builds one message from this thread's OpenSSL error queue, taking codes until ERR_get_error
 * returns zero.
 */
#include "platform/openssl_errors.h"

#include <openssl/err.h>

namespace platform {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text;
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
    // A substring check: a text already contained anywhere in the output, even inside a longer
    // reason, is skipped.
    if (out.find(text) != std::string::npos) {
      continue;
    }
    if (!out.empty()) {
      out += ": ";
    }
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace platform
