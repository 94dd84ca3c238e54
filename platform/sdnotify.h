#pragma once

// Telling the service manager how the service is doing: one datagram of
// "NAME=value" lines to the socket named by NOTIFY_SOCKET, as systemd passes
// it to a Type=notify service ("READY=1", "STATUS=...", "STOPPING=1"). A
// process started without NOTIFY_SOCKET sends nothing.

#include <string_view>

#include "platform/error.h"

namespace platform {

// NotifyServiceManager sends state to the socket named by NOTIFY_SOCKET: a
// path, or an abstract name written with a leading "@". Without the
// variable it does nothing and succeeds. Fails with the system's error; a
// caller may ignore that, as the service manager then simply hears nothing.
Error NotifyServiceManager(std::string_view state);

}  // namespace platform
