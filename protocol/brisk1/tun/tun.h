#pragma once

// The host side of the tunnel: a TUN interface that carries whole IP packets
// between the host's network stack and this process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // Open opens /dev/net/tun non-blocking and close-on-exec, and creates (or
  // attaches to) the TUN interface of that name, empty letting the kernel
  // pick one; the interface is down and has no address. Fails, with nothing
  // left open, when the name is longer than 15 bytes, the clone device cannot
  // be opened, or the kernel refuses the name (taken by an open TUN device or
  // by an interface of another kind, or no permission). Any thread.
  static platform::Result<std::shared_ptr<Device>> Open(const std::string& name);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Read waits for one packet and copies it into buf; returns its length (a
  // packet longer than buf is cut short). Fails at once with
  // platform::ErrClosed when the device is (or gets) closed, or with the
  // system error. Allocates nothing on success.
  platform::Result<size_t> Read(std::span<uint8_t> buf);

  // TryRead is Read without the wait: std::nullopt when no packet is ready
  // now. Lets a reader that got one packet take what else has queued up
  // behind it. Same errors as Read.
  platform::Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf);

  // Write hands one IP packet to the host's network stack. Fails with
  // platform::ErrClosed after Close, or with the system error (a malformed
  // packet is refused by the kernel). Allocates nothing on success.
  platform::Error Write(std::span<const uint8_t> packet);

  // Close marks the device closed and wakes a blocked Read at once. The
  // descriptor is closed when no thread is inside Read or Write any more.
  // Idempotent; callable from any thread.
  void Close();

  // Name is the interface name the kernel reported after opening.
  const std::string& Name() const { return name; }

 private:
  Device(platform::UniqueFd fd, platform::UniqueFd wake, std::string name);
  bool enter();          // false once closed; else counts the caller in users
  void releaseIfIdle();  // counts the caller out; the last one out closes fd
  platform::Error waitReady(short events);  // poll fd and wake; ErrClosed on wake

  std::string name;
  platform::UniqueFd fd;    // the TUN descriptor; closed by the last thread out
  platform::UniqueFd wake;  // eventfd written by Close to wake poll()
  std::mutex mu;            // guards closed, users and the closing of fd
  bool closed = false;
  int users = 0;  // threads inside Read or Write
};

// CreateTun opens a TUN device (name empty: the first of zodoriz0 ..
// zodoriz255 that opens), gives it clientIP/24 and brings it up with `ip`
// (looked up on PATH). On success returns the device, which the caller owns
// and closes, and its interface name. On failure nothing stays open:
// "no free TUN device after 256 attempts: <last open error>",
// "open TUN device: <open error>" for a given name, or
// "ip addr add: <run error> (<ip output>)" / "ip link set up: <run error>
// (<ip output>)", each wrapping its cause. gateway plays no part in
// configuring the device. Blocks while `ip` runs; any thread.
struct Created {
  std::shared_ptr<Device> device;
  std::string name;
};
platform::Result<Created> CreateTun(const std::string& name, const std::string& clientIP,
                                    const std::string& gateway);

}  // namespace brisk1::tun
