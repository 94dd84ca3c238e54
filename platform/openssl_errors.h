#pragma once

#include <string>

namespace platform {

// OpenSSLErrors empties this thread's OpenSSL error queue into one text, the
// entries joined by "; "; "unknown error" when the queue was empty.
std::string OpenSSLErrors();

}  // namespace platform
