#pragma once

// The server's TUN data plane (Options::TunName): a TUN interface in the
// server's network namespace that carries the clients' packets to the host
// there and back.
//
// Threads: every session's handler thread writes the packets of its client
// to the device (Plane::Packet); one reader thread (Run, started by
// Server::Start and joined by Server::Stop, which closes the device to end
// it) reads what the host routes into the device and sends it to the client
// the packet is for, as many packets in one connection write as it got from
// one round of device reads. Neither must be what limits a tunnel's speed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/brisk1/tun/tun.h"
#include "testing/brisk1server/server.h"

namespace brisk1server {

// tunRouter owns the device and knows which session gets which packet:
// the one whose client sent packets from the packet's destination address,
// and, while a single client is attached, that one for everything.
class tunRouter {
 public:
  explicit tunRouter(std::shared_ptr<brisk1::tun::Device> device) : device(std::move(device)) {}

  // Plane makes the data plane of one session, attached to the router
  // while it lives.
  std::unique_ptr<DataPlane> Plane(std::shared_ptr<Session> s);

  // Run reads the device until it is closed. On the reader thread.
  void Run();

  // Close closes the device, which ends Run.
  void Close() { device->Close(); }

 private:
  friend class tunPlane;
  void attach(const std::shared_ptr<Session>& s);
  void detach(const Session* s);
  void learn(const std::shared_ptr<Session>& s, uint32_t addr);
  // pick returns the session for a packet, or null; routesMu held.
  std::shared_ptr<Session> pick(std::span<const uint8_t> packet);

  std::shared_ptr<brisk1::tun::Device> device;
  std::mutex routesMu;  // guards attached and routes; a leaf lock
  std::vector<std::shared_ptr<Session>> attached;
  std::map<uint32_t, std::shared_ptr<Session>> routes;  // client address -> session
};

}  // namespace brisk1server
