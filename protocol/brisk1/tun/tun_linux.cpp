// The TUN device over the Linux clone device /dev/net/tun.
//
// Waking a blocked reader: the descriptor is non-blocking and a Read that
// finds no packet waits in poll() on it and on the device's wake eventfd,
// which Close() writes; the descriptor is closed once no thread is inside
// Read or Write (platform/closeable.h).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/defer.h"
#include "platform/exec.h"
#include "platform/strings.h"
#include "protocol/brisk1/tun/tun.h"
#include "protocol/brisk1/tun/tun_internal.h"

namespace brisk1::tun {

namespace {

constexpr const char* cloneDevice = "/dev/net/tun";
constexpr int autoNameCount = 256;

platform::Error sysError(const std::string& step, int err) {
  return platform::Errorf("{}: {}", step, std::strerror(err));
}

}  // namespace

Device::Device(platform::UniqueFd fd, platform::UniqueFd wake, std::string name, bool offload)
    : name(std::move(name)), tunFd(std::move(fd), std::move(wake)), offload(offload) {
  if (offload) {
    datagram.resize(MaxOffloadDatagram);
  }
}

Device::~Device() { Close(); }

platform::Result<std::shared_ptr<Device>> Device::Open(const std::string& name, Offload mode) {
  // IFNAMSIZ counts the terminating zero. A longer name would be cut short by
  // the copy below and name another interface than the one asked for.
  if (name.size() >= IFNAMSIZ) {
    return platform::Errorf("TUN interface name {} is longer than {} bytes", platform::Quote(name),
                            IFNAMSIZ - 1);
  }
  platform::UniqueFd fd(::open(cloneDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    return sysError(fmt::format("open {}", cloneDevice), errno);
  }

  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // Layer 3 packets without the packet-information prefix, one queue.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (mode == Offload::On) {
    ifr.ifr_flags |= IFF_VNET_HDR;
  }
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
    return sysError(fmt::format("create TUN interface {}", platform::Quote(name)), errno);
  }
  // An interface left persistent by someone else is attached as it is; make
  // sure it goes away with this descriptor.
  if (::ioctl(fd.Get(), TUNSETPERSIST, 0) != 0) {
    return sysError("TUNSETPERSIST", errno);
  }
  if (mode == Offload::On) {
    // Checksums may be left to us, and TCP segments come unsplit. ECN flows
    // are split by the kernel, which knows what to do with their flags.
    // Without this the kernel sends plain packets behind blank headers.
    int hdrSize = VirtioHeaderSize;
    if (::ioctl(fd.Get(), TUNSETVNETHDRSZ, &hdrSize) != 0) {
      return sysError("TUNSETVNETHDRSZ", errno);
    }
    (void)::ioctl(fd.Get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  }
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return sysError("eventfd", errno);
  }
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  std::string got(ifr.ifr_name);
  return std::shared_ptr<Device>(
      new Device(std::move(fd), std::move(wake), std::move(got), mode == Offload::On));
}

platform::Error Device::waitReady(short events) {
  // Readiness, an error or a hang-up on the device: the next read or write
  // reports which.
  auto ready = tunFd.Wait(events, -1);
  return ready.Ok() ? platform::Error() : ready.GetError();
}

platform::Result<std::optional<size_t>> Device::read(std::span<uint8_t> buf, bool wait) {
  if (platform::Error err = tunFd.Enter(); err.Failed()) {
    return err;
  }
  auto leave = platform::Defer([this] { tunFd.Leave(); });

  while (true) {
    if (offload) {
      if (auto n = segmenter.Next(buf); n.has_value()) {
        return n;
      }
    }
    std::span<uint8_t> into = offload ? std::span<uint8_t>(datagram) : buf;
    ssize_t n = ::read(tunFd.Fd(), into.data(), into.size());
    if (n >= 0) {
      if (!offload) {
        return std::optional<size_t>(static_cast<size_t>(n));
      }
      // A datagram that holds no packet is skipped.
      segmenter.Start(into.first(static_cast<size_t>(n)));
      continue;
    }
    int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != EAGAIN) {
      return sysError(fmt::format("read {}", name), err);
    }
    if (!wait) {
      return std::optional<size_t>();
    }
    if (auto werr = waitReady(POLLIN); werr.Failed()) {
      return werr;
    }
  }
}

platform::Result<size_t> Device::Read(std::span<uint8_t> buf) {
  auto n = read(buf, true);
  if (!n.Ok()) {
    return n.GetError();
  }
  return **n;
}

platform::Result<std::optional<size_t>> Device::TryRead(std::span<uint8_t> buf) {
  return read(buf, false);
}

platform::Error Device::WaitReadable() {
  if (platform::Error err = tunFd.Enter(); err.Failed()) {
    return err;
  }
  platform::Error err = waitReady(POLLIN);
  tunFd.Leave();
  return err;
}

platform::Error Device::write(const struct iovec* iov, int count, size_t size) {
  if (platform::Error err = tunFd.Enter(); err.Failed()) {
    return err;
  }
  auto leave = platform::Defer([this] { tunFd.Leave(); });

  while (true) {
    ssize_t n = ::writev(tunFd.Fd(), iov, count);
    if (n >= 0) {
      if (static_cast<size_t>(n) != size) {
        return platform::Errorf("write {}: short write of {} of {} bytes", name, n, size);
      }
      return platform::Error();
    }
    int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != EAGAIN) {
      return sysError(fmt::format("write {}", name), err);
    }
    if (auto werr = waitReady(POLLOUT); werr.Failed()) {
      return werr;
    }
  }
}

platform::Error Device::Write(std::span<const uint8_t> packet) {
  // An offloading device takes a blank virtio header before the packet:
  // no segmentation, checksums as they are.
  static const uint8_t blank[VirtioHeaderSize] = {};
  struct iovec iov[2] = {
      {const_cast<uint8_t*>(blank), sizeof blank},
      {const_cast<uint8_t*>(packet.data()), packet.size()},
  };
  if (offload) {
    return write(iov, 2, sizeof blank + packet.size());
  }
  return write(iov + 1, 1, packet.size());
}

platform::Error Device::WriteDatagram(std::span<const uint8_t> datagram) {
  if (!offload) {
    return platform::Errorf("write {}: the device does not offload", name);
  }
  struct iovec iov = {const_cast<uint8_t*>(datagram.data()), datagram.size()};
  return write(&iov, 1, datagram.size());
}

void Device::Close() { tunFd.Close(); }

platform::Result<std::shared_ptr<Device>> Device::Duplicate() {
  if (platform::Error err = tunFd.Enter(); err.Failed()) {
    return err;
  }
  platform::UniqueFd fd(::fcntl(tunFd.Fd(), F_DUPFD_CLOEXEC, 0));
  int dupErr = errno;
  tunFd.Leave();
  if (!fd.Valid()) {
    return sysError("duplicate TUN descriptor", dupErr);
  }
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    return sysError("eventfd", errno);
  }
  return std::shared_ptr<Device>(new Device(std::move(fd), std::move(wake), name, offload));
}

platform::Error BatchWriter::Write(std::span<const uint8_t> packet) {
  if (!device->Offloading()) {
    return device->Write(packet);
  }
  platform::Error err;
  if (!held.Add(packet)) {
    err = Flush();
    held.Add(packet);
  }
  if (held.Full()) {
    if (platform::Error ferr = Flush(); ferr.Failed()) {
      err = ferr;
    }
  }
  return err;
}

platform::Error BatchWriter::Flush() {
  if (held.Empty()) {
    return platform::Error();
  }
  platform::Error err = device->WriteDatagram(held.Datagram());
  held.Clear();
  return err;
}

platform::Result<Created> setupTunInterface(std::shared_ptr<Device> ifce,
                                            const std::string& clientIP,
                                            const std::string& /*gateway*/) {
  // The gateway is reached through the /24 the address brings with it; no
  // peer address and no route is set here.
  const std::string& name = ifce->Name();
  platform::RunResult addr = platform::Run("ip", {"addr", "add", clientIP + "/24", "dev", name},
                                           platform::RunMode::Combined);
  if (addr.err.Failed()) {
    ifce->Close();
    return platform::Wrapf(addr.err, "ip addr add: {} ({})", addr.err, addr.output);
  }
  platform::RunResult up =
      platform::Run("ip", {"link", "set", name, "up"}, platform::RunMode::Combined);
  if (up.err.Failed()) {
    ifce->Close();
    return platform::Wrapf(up.err, "ip link set up: {} ({})", up.err, up.output);
  }
  return Created{std::move(ifce), name};
}

platform::Error Readdress(const std::string& name, const std::string& oldIP,
                          const std::string& newIP) {
  platform::RunResult add = platform::Run("ip", {"addr", "add", newIP + "/24", "dev", name},
                                          platform::RunMode::Combined);
  if (add.err.Failed()) {
    return platform::Wrapf(add.err, "ip addr add: {} ({})", add.err, add.output);
  }
  platform::RunResult del = platform::Run("ip", {"addr", "del", oldIP + "/24", "dev", name},
                                          platform::RunMode::Combined);
  if (del.err.Failed()) {
    return platform::Wrapf(del.err, "ip addr del: {} ({})", del.err, del.output);
  }
  return {};
}

platform::Result<Created> createTun(const std::string& name, const std::string& clientIP,
                                    const std::string& gateway, const Opener& open) {
  if (!name.empty()) {
    auto dev = open(name);
    if (!dev.Ok()) {
      return platform::Wrap(dev.GetError(), "open TUN device");
    }
    return setupTunInterface(std::move(dev).Value(), clientIP, gateway);
  }
  // Every failure moves on: the name may be taken by another tunnel or by an
  // interface of another kind, and a failure that no name can get past (no
  // permission, no TUN support) ends after the last number all the same.
  platform::Error last;
  for (int n = 0; n < autoNameCount; ++n) {
    auto dev = open(fmt::format("zodoriz{}", n));
    if (dev.Ok()) {
      return setupTunInterface(std::move(dev).Value(), clientIP, gateway);
    }
    last = dev.GetError();
  }
  return platform::Wrapf(last, "no free TUN device after {} attempts: {}", autoNameCount, last);
}

platform::Result<Created> CreateTun(const std::string& name, const std::string& clientIP,
                                    const std::string& gateway) {
  return createTun(name, clientIP, gateway, [](const std::string& n) {
    return Device::Open(n, Device::Offload::On);
  });
}

}  // namespace brisk1::tun
