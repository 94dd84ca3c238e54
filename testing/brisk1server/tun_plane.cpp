#include "testing/brisk1server/tun_plane.h"

#include <algorithm>
#include <array>

namespace brisk1server {

namespace {

constexpr size_t readSize = brisk1::MaxPayloadSize;
constexpr size_t maxPacket = brisk1::MaxPayloadSize - brisk1::aead::Overhead;

// ipv4Addr reads the address at offset at of an IPv4 packet; 0 for anything
// else (0.0.0.0 is never a client's address).
uint32_t ipv4Addr(std::span<const uint8_t> p, size_t at) {
  if (p.size() < 20 || p[0] >> 4 != 4) {
    return 0;
  }
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 |
         uint32_t{p[at + 3]};
}

}  // namespace

// tunPlane writes a session's packets to the device and keeps the route to
// its client's address up to date.
class tunPlane : public DataPlane {
 public:
  tunPlane(tunRouter& r, std::shared_ptr<Session> s)
      : router(r), session(std::move(s)), toTun(router.device) {
    // The download direction waits in the session's send queue, so that a
    // bulk transfer to the client does not delay its other flows.
    session->StartSender();
    router.attach(session);
  }
  ~tunPlane() override {
    (void)toTun.Flush();
    router.detach(session.get());
    // The plane goes when the session's handler ends, and the connection
    // with it: closing it now wakes a sender that waits in a write to a
    // client that no longer reads.
    session->Drop();
    session->StopSender();
  }

  void Packet(std::span<const uint8_t> packet) override {
    // Only a change of source address takes the routes' lock.
    uint32_t src = ipv4Addr(packet, 12);
    if (src != 0 && src != known) {
      known = src;
      router.learn(session, src);
    }
    // A packet the host refuses is lost, as on any link.
    (void)toTun.Write(packet);
  }

  // Flush writes what is held, then forwards what the host answered: a
  // reply to a packet written to the device is often there as soon as the
  // write returns, and taking it here saves waking the reader thread for it.
  void Flush() override {
    (void)toTun.Flush();
    router.Forward();
  }

 private:
  tunRouter& router;
  std::shared_ptr<Session> session;
  uint32_t known = 0;  // on the session's handler thread only
  // Joins consecutive segments of a TCP flow into one device write; on the
  // handler thread only.
  brisk1::tun::BatchWriter toTun;
};

std::unique_ptr<DataPlane> tunRouter::Plane(std::shared_ptr<Session> s) {
  return std::make_unique<tunPlane>(*this, std::move(s));
}

void tunRouter::attach(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(routesMu);
  attached.push_back(s);
}

void tunRouter::detach(const Session* s) {
  std::lock_guard<std::mutex> lock(routesMu);
  attached.erase(std::remove_if(attached.begin(), attached.end(),
                                [&](const std::shared_ptr<Session>& a) { return a.get() == s; }),
                 attached.end());
  for (auto it = routes.begin(); it != routes.end();) {
    it = it->second.get() == s ? routes.erase(it) : std::next(it);
  }
}

void tunRouter::learn(const std::shared_ptr<Session>& s, uint32_t addr) {
  std::lock_guard<std::mutex> lock(routesMu);
  routes[addr] = s;
}

std::shared_ptr<Session> tunRouter::pick(std::span<const uint8_t> packet) {
  if (uint32_t dst = ipv4Addr(packet, 16); dst != 0) {
    if (auto it = routes.find(dst); it != routes.end()) {
      return it->second;
    }
  }
  return attached.size() == 1 ? attached.front() : nullptr;
}

std::shared_ptr<Session> tunRouter::crowded() {
  std::lock_guard<std::mutex> lock(routesMu);
  for (const std::shared_ptr<Session>& s : attached) {
    if (s->Crowded()) {
      return s;
    }
  }
  return nullptr;
}

tunRouter::readResult tunRouter::forwardLocked() {
  size_t count = 0, used = 0;
  auto take = [&](size_t n) {
    if (n > 0 && n <= maxPacket) {
      packets[count++] = std::span(in).subspan(used, n);
      used += n;
    }
  };
  readResult result = readResult::empty;
  while (count < packets.size() && used + readSize <= in.size()) {
    auto more = device->TryRead(std::span(in).subspan(used, readSize));
    if (!more.Ok()) {
      result = readResult::closed;
      break;
    }
    if (!more->has_value()) {
      break;
    }
    take(**more);
  }
  if (result != readResult::closed && (count == packets.size() || used + readSize > in.size())) {
    result = readResult::more;
  }
  for (auto& [s, list] : out) {
    s.reset();
    list.clear();
  }
  size_t groups = 0;
  {
    std::lock_guard<std::mutex> lock(routesMu);
    for (size_t i = 0; i < count; ++i) {
      std::shared_ptr<Session> s = pick(packets[i]);
      if (!s) {
        continue;
      }
      size_t g = 0;
      while (g < groups && out[g].first != s) {
        ++g;
      }
      if (g == groups) {
        if (groups == out.size()) {
          out.emplace_back();
        }
        out[g].first = s;
        ++groups;
      }
      out[g].second.push_back(packets[i]);
    }
  }
  for (size_t g = 0; g < groups; ++g) {
    out[g].first->QueuePackets(out[g].second);
  }
  return result;
}

void tunRouter::Run() {
  while (true) {
    // The wait ends once there is room or the queue is closed: a session's
    // plane closes its queue when the session ends, and Server::Stop ends
    // them all before it closes the device.
    while (std::shared_ptr<Session> s = crowded()) {
      s->WaitRoom();
    }
    readResult r;
    {
      std::lock_guard<std::mutex> lock(readMu);
      r = forwardLocked();
    }
    if (r == readResult::closed) {
      return;
    }
    // Only an empty device is waited for: packets left over from a batch
    // are taken at once.
    if (r == readResult::empty && device->WaitReadable().Failed()) {
      return;
    }
  }
}

void tunRouter::Forward() {
  if (crowded()) {
    return;  // the reader thread reads again once there is room
  }
  std::unique_lock<std::mutex> lock(readMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;  // the reader thread is at it
  }
  while (forwardLocked() == readResult::more && !crowded()) {
  }
}

}  // namespace brisk1server
