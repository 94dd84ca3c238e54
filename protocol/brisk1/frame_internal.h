#pragma once

#include "platform/error.h"

namespace brisk1 {

// errPayloadTooLarge: a frame header announced more than MaxPayloadSize.
inline const platform::Error errPayloadTooLarge =
    platform::NewError("brisk1: payload length exceeds MaxPayloadSize");

}  // namespace brisk1
