#pragma once

// What only the tests of the TUN device need: the steps of CreateTun with the
// device opener as a parameter.

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "protocol/brisk1/tun/tun.h"

namespace brisk1::tun {

using Opener = std::function<platform::Result<std::shared_ptr<Device>>(const std::string&)>;

// createTun is CreateTun opening devices with open.
platform::Result<Created> createTun(const std::string& name, const std::string& clientIP,
                                    const std::string& gateway, const Opener& open);

// setupTunInterface gives the opened device clientIP/24 and brings it up;
// closes it on failure. Same results as CreateTun.
platform::Result<Created> setupTunInterface(std::shared_ptr<Device> ifce,
                                            const std::string& clientIP,
                                            const std::string& gateway);

}  // namespace brisk1::tun
