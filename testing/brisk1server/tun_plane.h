#pragma once

// The server's TUN data plane (Options::TunName): a TUN interface in the
// server's network namespace that carries the clients' packets to the host
// there and back.
//
// Threads: every session's handler thread writes the packets of its client
// to the device (Plane::Packet); one reader thread (Run, started by
// Server::Start and joined by Server::Stop, which closes the device to end
// it) reads what the host routes into the device and queues it for the
// client the packet is for, in that session's send queue, whose sender
// thread (Session::StartSender) writes it to the connection. A handler
// about to wait for its client also forwards what the device has ready
// (Forward), which often is the answer to what it just wrote. Neither must be what limits a tunnel's speed.
// While a session's send queue is crowded (its sender falls behind at a
// speed CoDel does not see), neither reads the device: the reader waits for
// that queue to make room, a handler leaves the device alone, and the
// backlog waits in the device's own queue.

#include <cstdint>
#include <array>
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

  // Forward queues what the device has ready now, unless the reader thread
  // is at it. Any thread.
  void Forward();

  // Close closes the device, which ends Run.
  void Close() { device->Close(); }

 private:
  friend class tunPlane;
  void attach(const std::shared_ptr<Session>& s);
  void detach(const Session* s);
  void learn(const std::shared_ptr<Session>& s, uint32_t addr);
  // pick returns the session for a packet, or null; routesMu held.
  std::shared_ptr<Session> pick(std::span<const uint8_t> packet);
  // crowded returns an attached session whose send queue is crowded, or
  // null.
  std::shared_ptr<Session> crowded();

  enum class readResult { empty, more, closed };
  // forwardLocked reads one batch from the device and queues each packet
  // for its session: empty when the device had no more, more when the batch
  // filled up first; readMu held.
  readResult forwardLocked();

  std::shared_ptr<brisk1::tun::Device> device;
  // Held while reading the device and queueing what was read: the reader
  // thread and handlers that forward take turns. Before routesMu.
  std::mutex readMu;
  // The batch being read and sent, storage reused; guarded by readMu.
  std::vector<uint8_t> in = std::vector<uint8_t>(256 * 1024);
  std::array<std::span<const uint8_t>, 64> packets;
  std::vector<std::pair<std::shared_ptr<Session>, std::vector<std::span<const uint8_t>>>> out;
  std::mutex routesMu;  // guards attached and routes; a leaf lock
  std::vector<std::shared_ptr<Session>> attached;
  std::map<uint32_t, std::shared_ptr<Session>> routes;  // client address -> session
};

}  // namespace brisk1server
