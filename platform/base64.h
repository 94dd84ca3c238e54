#pragma once

// Strict standard base64 (RFC 4648 section 4): the standard alphabet with
// "=" padding. Carriage returns and line feeds are skipped wherever they
// stand; any other byte outside the alphabet, misplaced or missing padding,
// or a length that is not a whole number of quanta is an error whose text
// names the offset of the offending byte in the input.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Base64Decode returns the decoded bytes, or an error
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view in);

// Base64Encode returns the standard padded encoding of data.
std::string Base64Encode(std::string_view data);

}  // namespace platform
