#pragma once

#include <string>

namespace platform {

// OpenSSLErrors empties this thread's OpenSSL error queue into one text: the
// reason of each entry ("certificate verify failed"), or its full code text
// when it has none, each text once, joined by ": "; "unknown error" when the
// queue was empty.
std::string OpenSSLErrors();

}  // namespace platform
