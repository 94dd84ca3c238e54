#pragma once

// The host side of the tunnel: a TUN interface that carries whole IP packets
// between the host's network stack and this process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace brisk1::tun {

// Device is one open TUN device (IFF_TUN, no packet information, one queue,
// not persistent): the interface, its address and its routes disappear when
// it is closed. Read may block on one thread while Write and Close run on
// others.
class Device {
 public:
  // Open opens /dev/net/tun non-blocking and attaches the interface name
  // (empty: the kernel picks one). Fails with the opener's error.
  static platform::Result<std::shared_ptr<Device>> Open(const std::string& name);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Read waits for one packet and copies it into buf; returns its length.
  // Fails at once with platform::ErrClosed when the device is (or gets)
  // closed, or with the system error.
  platform::Result<size_t> Read(std::span<uint8_t> buf);

  // Write hands one IP packet to the host. Fails with ErrClosed after Close.
  platform::Error Write(std::span<const uint8_t> packet);

  // Close marks the device closed and wakes a blocked Read at once. The
  // descriptor is closed when no thread is inside Read or Write any more.
  // Idempotent; callable from any thread.
  void Close();

  // Name is the interface name the kernel reported after opening.
  const std::string& Name() const { return name; }

 private:
  Device(platform::UniqueFd fd, platform::UniqueFd wake, std::string name);
  void releaseIfIdle();

  std::string name;
  platform::UniqueFd fd;    // the TUN descriptor; closed by the last thread out
  platform::UniqueFd wake;  // eventfd written by Close to wake poll()
  std::mutex mu;            // guards closed, users and the closing of fd
  bool closed = false;
  int users = 0;  // threads inside Read or Write
};

// CreateTun opens a TUN device (name empty: the first free of zodoriz0 ..
// zodoriz255), gives it clientIP/24 and brings it up with `ip`. On success
// returns the device, which the caller owns and closes; on failure nothing
// stays open. gateway plays no part in configuring the device.
struct Created {
  std::shared_ptr<Device> device;
  std::string name;
};
platform::Result<Created> CreateTun(const std::string& name, const std::string& clientIP,
                                    const std::string& gateway);

}  // namespace brisk1::tun
