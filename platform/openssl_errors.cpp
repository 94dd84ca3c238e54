#include "platform/openssl_errors.h"

#include <openssl/err.h>

namespace platform {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace platform
