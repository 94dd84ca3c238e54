#pragma once

// The host side of the tunnel: a TUN interface that carries whole IP packets
// between the host's network stack and this process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/closeable.h"
#include "platform/error.h"
#include "platform/unique_fd.h"
#include "protocol/brisk1/tun/offload.h"

namespace brisk1::tun {

// Device is one open TUN device (IFF_TUN, no packet information, one queue,
// not persistent): the interface, its address and its routes disappear when
// it is closed. Read may block on one thread while Write and Close run on
// others; Read and TryRead are called by one thread at a time.
//
// An offloading device (see offload.h) takes and gives TCP segments of up
// to 64 KB; Read and TryRead still give one IP packet of the interface's
// MTU at a time, cutting what the kernel handed over, and Write takes one
// IP packet. WriteDatagram writes what a Coalescer joined.
class Device {
 public:
  enum class Offload { Off, On };

  // Open opens /dev/net/tun non-blocking and close-on-exec, and creates (or
  // attaches to) the TUN interface of that name, empty letting the kernel
  // pick one; the interface is down and has no address. Fails, with nothing
  // left open, when the name is longer than 15 bytes, the clone device cannot
  // be opened, or the kernel refuses the name (taken by an open TUN device or
  // by an interface of another kind, or no permission). Any thread.
  // With Offload::On the device hands over large TCP segments when the
  // kernel supports it, and works without otherwise.
  static platform::Result<std::shared_ptr<Device>> Open(const std::string& name,
                                                        Offload offload = Offload::Off);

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

  // WaitReadable waits until the device has something to read (which a
  // TryRead by another thread may then take first). Fails with
  // platform::ErrClosed when the device is (or gets) closed. Lets several
  // threads take turns at reading under a lock of their own without holding
  // it while they wait.
  platform::Error WaitReadable();

  // Write hands one IP packet to the host's network stack. Fails with
  // platform::ErrClosed after Close, or with the system error (a malformed
  // packet is refused by the kernel). Allocates nothing on success.
  platform::Error Write(std::span<const uint8_t> packet);

  // WriteDatagram writes one datagram of an offloading device: a virtio
  // header and the packet behind it (Coalescer::Datagram). Same errors as
  // Write; fails on a device that does not offload.
  platform::Error WriteDatagram(std::span<const uint8_t> datagram);

  // Offloading reports whether the device takes and gives virtio headers.
  bool Offloading() const { return offload; }

  // Close marks the device closed and wakes a blocked Read at once. The
  // descriptor is closed when no thread is inside Read or Write any more.
  // Idempotent; callable from any thread.
  void Close();

  // Name is the interface name the kernel reported after opening.
  const std::string& Name() const { return name; }

  // Duplicate returns another Device on the same interface (a duplicate of
  // the descriptor, with a wake of its own): closing either one wakes and
  // ends only its own callers, and the interface stays as long as one of
  // them is open. A packet is read by whichever reads first. So a reader
  // can be stopped and replaced while the interface, its address and its
  // routes stay. Fails with platform::ErrClosed once this one is closed.
  platform::Result<std::shared_ptr<Device>> Duplicate();

 private:
  Device(platform::UniqueFd fd, platform::UniqueFd wake, std::string name, bool offload);
  platform::Result<std::optional<size_t>> read(std::span<uint8_t> buf, bool wait);
  platform::Error write(const struct iovec* iov, int count, size_t size);
  platform::Error waitReady(short events);  // poll fd and wake; ErrClosed on wake

  std::string name;
  // The TUN descriptor: Read and Write are inside Enter and Leave and wait
  // in Wait; closed by the last thread out.
  platform::Closeable tunFd;
  const bool offload;
  // An offloading device's reader: the last datagram read and the packets
  // still to be cut from it. Only the reading thread touches them.
  std::vector<uint8_t> datagram;
  Segmenter segmenter;
};

// BatchWriter writes IP packets to a device. On an offloading device it
// joins consecutive segments of one TCP flow (Coalescer) and writes them
// as one datagram when the next packet does not continue them or on Flush;
// otherwise every packet is written at once. One thread at a time.
class BatchWriter {
 public:
  explicit BatchWriter(std::shared_ptr<Device> device) : device(std::move(device)) {}

  // Write writes packet or holds it for the next write. A packet the
  // device refuses is lost, like one lost on the way; the error reports
  // it all the same.
  platform::Error Write(std::span<const uint8_t> packet);

  // Flush writes what is held.
  platform::Error Flush();

 private:
  std::shared_ptr<Device> device;
  Coalescer held;
};

// CreateTun opens an offloading TUN device (name empty: the first of
// zodoriz0 .. zodoriz255 that opens), gives it clientIP/24 and brings it up
// with `ip` (looked up on PATH). On success returns the device, which the
// caller owns and closes, and its interface name. On failure nothing stays
// open:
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

// Readdress moves the interface name from oldIP/24 to newIP/24 with `ip`:
// the new address is added before the old one goes. Fails with
// "ip addr add: ..." or "ip addr del: ..." as CreateTun does; a failed
// delete leaves both. Blocks while `ip` runs; any thread.
platform::Error Readdress(const std::string& name, const std::string& oldIP,
                          const std::string& newIP);

}  // namespace brisk1::tun
