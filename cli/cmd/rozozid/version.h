#pragma once

namespace rozozid {

// clientVersion is what --version prints and what the client presents to the
// server with its voucher.
inline constexpr const char* clientVersion = "1.0.0";

}  // namespace rozozid
