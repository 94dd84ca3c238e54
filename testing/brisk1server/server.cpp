#include "testing/brisk1server/server.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/base64.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "protocol/brisk1/internal/handshake/handshake.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"
#include "testing/brisk1server/tun_plane.h"

namespace brisk1server {

namespace {

using namespace std::chrono_literals;

// echoPlane sends every packet straight back, sealed with the server's own
// counter.
class echoPlane : public DataPlane {
 public:
  explicit echoPlane(std::shared_ptr<Session> s) : session(std::move(s)) {}
  void Packet(std::span<const uint8_t> packet) override { (void)session->SendData(packet); }

 private:
  std::shared_ptr<Session> session;
};

std::string rawFrame(const brisk1::FrameView& f) {
  brisk1::packet::FrameHeader h;
  h.SetFrameHeader(f.Type, f.StreamID, static_cast<uint32_t>(f.Payload.size()));
  return std::string(h.Bytes.begin(), h.Bytes.end()) +
         std::string(f.Payload.begin(), f.Payload.end());
}

// policyGateway is the value of the policy's last GATEWAY= line, or the
// client's default gateway.
std::string policyGateway(const std::string& policy) {
  std::string gw = "10.8.0.1";
  for (const std::string& line : platform::SplitString(policy, "\n")) {
    std::string_view t = platform::TrimSpace(line);
    if (platform::HasPrefix(t, "GATEWAY=")) {
      gw = std::string(platform::TrimSpace(t.substr(8)));
    }
  }
  return gw;
}

}  // namespace

Session::Session(std::shared_ptr<platform::Conn> c, std::unique_ptr<brisk1::ClientSession> r)
    : conn(std::move(c)), record(std::move(r)) {}

platform::Error Session::SendData(std::span<const uint8_t> packet) {
  return SendFrame(brisk1::TypeData, brisk1::TunStreamID, packet);
}

platform::Error Session::SendFrame(uint8_t typ, uint32_t streamID,
                                   std::span<const uint8_t> payload) {
  std::lock_guard<std::mutex> lock(writeMu);
  return record->WriteFrame(*conn, typ, streamID, payload);
}

platform::Error Session::SendPackets(std::span<const std::span<const uint8_t>> packets) {
  std::lock_guard<std::mutex> lock(writeMu);
  batch.clear();
  for (std::span<const uint8_t> p : packets) {
    if (platform::Error e = record->AppendFrame(batch, brisk1::TypeData, brisk1::TunStreamID, p);
        e.Failed()) {
      return e;
    }
  }
  return batch.empty() ? platform::Error() : conn->Write(batch);
}

void Session::StartSender() {
  brisk1::queue::Config cfg;
  cfg.maxPacket = brisk1::MaxPayloadSize - brisk1::aead::Overhead;
  queue = std::make_unique<brisk1::queue::SharedQueue>(cfg);
  sender = std::thread([this] {
    std::vector<uint8_t> buf(brisk1::queue::MaxTakeBudget + queue->MaxPacket());
    std::array<std::span<const uint8_t>, 64> views;
    constexpr size_t overhead = brisk1::packet::HeaderSize + brisk1::aead::Overhead;
    while (size_t n = queue->Take(buf, views, brisk1::queue::BudgetFor(conn->UnsentLimit()),
                                  overhead)) {
      // A client that went away is the handler's business.
      if (SendPackets(std::span(views).first(n)).Failed()) {
        break;
      }
    }
    queue->Close();
  });
}

void Session::StopSender() {
  if (queue) {
    queue->Close();
  }
  if (sender.joinable()) {
    sender.join();
  }
}

void Session::QueuePackets(std::span<const std::span<const uint8_t>> packets) {
  constexpr size_t overhead = brisk1::packet::HeaderSize + brisk1::aead::Overhead;
  size_t size = 0;
  for (std::span<const uint8_t> p : packets) {
    size += p.size() + overhead;
  }
  // What the sender would take at once in one go is sent here, sparing the
  // handover (an answer to a ping, acknowledgements), and on a fast link
  // any batch (DirectBatch); more waits in the queue.
  if (!queue ||
      (brisk1::queue::DirectBatch(size, conn->UnsentLimit()) && queue->TryDirect())) {
    // A client that went away is the handler's business.
    (void)SendPackets(packets);
    if (queue) {
      queue->DirectDone();
    }
    return;
  }
  queue->Push(packets);
}

Server::Server(Options o) : opts(std::move(o)) {}

Server::~Server() {
  Stop();
  OPENSSL_cleanse(seed.data(), seed.size());
}

platform::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));  // private constructor
  if (s->opts.CertificatePEM.empty()) {
    auto made = GenerateCertificate(s->opts.CertNames);
    if (!made.Ok()) {
      return made.GetError();
    }
    s->certPEM = made->CertificatePEM;
    s->keyPEM = made->PrivateKeyPEM;
  } else {
    s->certPEM = s->opts.CertificatePEM;
    s->keyPEM = s->opts.PrivateKeyPEM;
  }
  s->seed = s->opts.SigningSeed;
  if (s->seed.empty()) {
    s->seed.resize(32);
    if (platform::Error e = brisk1::handshake::randomBytes(s->seed); e.Failed()) {
      return e;
    }
  }
  if (s->seed.size() != 32) {
    return platform::Errorf("signing key: want 32 bytes, have {}", s->seed.size());
  }
  auto pub = Ed25519PublicKey(s->seed);
  if (!pub.Ok()) {
    return pub.GetError();
  }
  s->publicKey = *pub;
  platform::TLSServerConfig tc;
  tc.CertificatePEM = s->certPEM;
  tc.PrivateKeyPEM = s->keyPEM;
  tc.MaxVersion = s->opts.MaxVersion;
  tc.DisableExtendedMasterSecret = s->opts.DisableExtendedMasterSecret;
  auto ctx = platform::TLSServerContext::Create(tc);
  if (!ctx.Ok()) {
    return ctx.GetError();
  }
  s->tls = *ctx;
  auto ln = platform::Listener::Listen(s->opts.Listen);
  if (!ln.Ok()) {
    return ln.GetError();
  }
  s->listener = std::move(ln.Value());
  if (!s->opts.TunName.empty()) {
    std::string addr =
        s->opts.TunAddress.empty() ? policyGateway(s->opts.Policy) : s->opts.TunAddress;
    auto created = brisk1::tun::CreateTun(s->opts.TunName, addr, "");
    if (!created.Ok()) {
      return platform::Wrap(created.GetError(), "server TUN");
    }
    s->router = std::make_shared<tunRouter>(created->device);
    s->tunReader = std::thread([r = s->router] { r->Run(); });
  }
  Server* raw = s.get();
  s->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

std::string Server::PublicKeyBase64() const {
  return platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(publicKey.data()),
                                                 publicKey.size()));
}

void Server::log(std::string_view msg) {
  if (opts.Log) {
    opts.Log(msg);
  }
}

// holdAt stops the calling handler when point is the one asked for, until
// Release or Stop; Stop also closes the connection, so a held handler then
// finds it closed.
void Server::holdAt(Hold point) {
  if (opts.HoldAt != point || released->HasFired()) {
    return;
  }
  static constexpr const char* names[] = {"", "before the TLS handshake",
                                          "before the voucher answer", "after the voucher ack"};
  log(fmt::format("holding {}", names[static_cast<int>(point)]));
  held->Fire();
  (void)platform::WaitAny({released->Fd(), stopped->Fd()});
}

template <class F>
void Server::update(size_t index, F f) {
  std::lock_guard<std::mutex> lock(mu);
  f(records[index]);
  changed.notify_all();
}

// acceptLoop runs on the acceptor thread until Stop closes the listener.
// Each connection gets a handler thread; handlers that have ended are
// joined here as new connections come, and the rest by Stop.
void Server::acceptLoop() {
  while (true) {
    auto c = listener->Accept();
    if (!c.Ok()) {
      return;
    }
    std::shared_ptr<platform::Conn> conn = std::move(c.Value());
    std::vector<std::thread> reap;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        conn->Close();
        return;
      }
      for (std::thread::id id : finished) {
        auto it = handlers.find(id);
        if (it != handlers.end()) {
          reap.push_back(std::move(it->second));
          handlers.erase(it);
        }
      }
      finished.clear();
      size_t index = records.size();
      records.emplace_back();
      conns.push_back(conn);
      std::thread t([this, conn, index] { handle(conn, index); });
      std::thread::id id = t.get_id();
      handlers.emplace(id, std::move(t));
    }
    for (std::thread& t : reap) {
      t.join();
    }
  }
}

void Server::drain(platform::Conn& conn, size_t index) {
  std::vector<uint8_t> buf(16384);
  while (true) {
    auto n = conn.Read(buf);
    if (!n.Ok()) {
      update(index, [&](Record& r) { r.End = n.GetError(); });
      return;
    }
    update(index, [&](Record& r) { r.BytesAfterTLS += *n; });
  }
}

// handle runs one connection on its handler thread: TLS, the tunnel
// handshake from the server side, then the frames. It ends when the client
// goes away, a fault drops the connection, or Stop closes it.
void Server::handle(std::shared_ptr<platform::Conn> conn, size_t index) {
  auto finish = [&] {
    conn->Close();
    std::lock_guard<std::mutex> lock(mu);
    records[index].Ended = true;
    conns.erase(std::remove(conns.begin(), conns.end(), conn), conns.end());
    finished.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  log(fmt::format("connection from {}", conn->RemoteAddr()));
  if (opts.HandshakeFault == Fault::SilentBeforeTLS) {
    stopped->Wait();
    finish();
    return;
  }
  holdAt(Hold::BeforeTLS);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + 30s);
  platform::Error err = conn->ServerHandshake(*tls);
  (void)conn->SetDeadline(std::nullopt);
  if (err.Failed()) {
    log(fmt::format("tls handshake: {}", err));
    update(index, [&](Record& r) { r.End = err; });
    finish();
    return;
  }
  std::string sni = conn->ServerName();
  int version = conn->Version();
  update(index, [&](Record& r) {
    r.TLSDone = true;
    r.ServerName = sni;
    r.TLSVersion = version;
  });
  if (opts.HandshakeFault == Fault::SilentAfterTLS) {
    drain(*conn, index);
    finish();
    return;
  }

  namespace hs = brisk1::handshake;
  hs::B1State st;
  if (platform::Error e = hs::ExportKeys(*conn, st); e.Failed()) {
    // Without keys nothing the client could send is usable; note what
    // arrives anyway (a correct client sends nothing).
    log(fmt::format("export keys: {}", e));
    drain(*conn, index);
    finish();
    return;
  }
  std::array<uint8_t, hs::ClientHelloB1Size> hello{};
  if (platform::Error e = platform::ReadFull(*conn, hello); e.Failed()) {
    update(index, [&](Record& r) { r.End = e; });
    finish();
    return;
  }
  auto mac = hs::hmacSha256(st.KAuth, std::span(hello).first(hs::clientHelloAuthLen));
  bool valid = hello[0] == hs::WireVersionByte &&
               std::equal(mac.begin(), mac.end(), hello.begin() + hs::clientHelloAuthLen);
  update(index, [&](Record& r) {
    r.ClientHello.assign(hello.begin(), hello.end());
    r.ClientHelloValid = valid;
  });
  if (!valid || opts.HandshakeFault == Fault::CloseAfterClientHello) {
    update(index, [&](Record& r) {
      r.End = platform::NewError(valid ? "closed after the client hello" : "bad client hello");
    });
    finish();
    return;
  }

  std::array<uint8_t, hs::SessionIDLen> sid{};
  (void)hs::randomBytes(sid);
  std::string policy = opts.Policy;
  if (opts.HandshakeFault == Fault::OversizedPolicy) {
    policy.assign(hs::MaxPolicyLen + 1, 'x');
  }
  std::string head(sid.begin(), sid.end());
  head.push_back(static_cast<char>(policy.size() >> 8));
  head.push_back(static_cast<char>(policy.size() & 0xFF));
  head += policy;
  auto sig = Ed25519Sign(seed, platform::AsBytes(opts.HandshakeFault == Fault::BadSignature
                                                     ? std::string_view(policy)
                                                     : std::string_view(head)));
  if (!sig.Ok()) {
    update(index, [&](Record& r) { r.End = sig.GetError(); });
    finish();
    return;
  }
  std::string wire = head + std::string(sig->begin(), sig->end());
  if (opts.HandshakeFault == Fault::CutServerHello) {
    (void)conn->Write(platform::AsBytes(std::string_view(wire).substr(0, 10)));
    update(index, [&](Record& r) { r.End = platform::NewError("cut the server hello"); });
    finish();
    return;
  }
  if (platform::Error e = conn->Write(platform::AsBytes(wire)); e.Failed()) {
    update(index, [&](Record& r) { r.End = e; });
    finish();
    return;
  }
  auto key = hs::DeriveAEADKeyFromB1(st);
  auto aead = brisk1::aead::Session::NewSession(*key);
  OPENSSL_cleanse(key->data(), key->size());
  auto session = std::make_shared<Session>(
      conn, std::make_unique<brisk1::ClientSession>(std::move(aead.Value()),
                                                    std::vector<uint8_t>{}));
  {
    std::lock_guard<std::mutex> lock(mu);
    live.push_back(session);
  }
  serveFrames(session, index);
  {
    std::lock_guard<std::mutex> lock(mu);
    live.erase(std::remove(live.begin(), live.end(), session), live.end());
  }
  finish();
}

void Server::closeSession(Session& s, const std::string& reason, uint32_t streamID) {
  (void)s.SendFrame(brisk1::TypeClose, streamID, platform::AsBytes(reason));
  if (!opts.KeepAfterClose) {
    s.Drop();
  }
}

// serveFrames answers the frames of one session until the connection ends.
// A close timer, when asked for, runs beside it on a thread of its own that
// waits for its time or for the end of this loop.
void Server::serveFrames(const std::shared_ptr<Session>& s, size_t index) {
  platform::Conn& conn = *s->conn;
  std::unique_ptr<DataPlane> plane;
  bool accepted = false;
  bool silent = false;
  auto sessionOver = platform::Notification::Create();
  std::thread closeTimer;
  // Frames are cut out of a buffer that takes what the stream has, and
  // data frames opened where they lie: at tunnel speed, two stream reads
  // and a copy per frame would make the server the bottleneck.
  brisk1::FrameReader reader(conn);
  brisk1::FrameView f;
  // With the TUN plane the data frames are not recorded: a transfer would
  // pile them up without bound.
  const bool recordData = !router;
  // When the last keepalive came: the gaps between them, logged, show how
  // late the client's keepalives get under load.
  std::optional<std::chrono::steady_clock::time_point> lastKeepalive;
  while (true) {
    if (plane && !reader.Ready()) {
      plane->Flush();
    }
    platform::Error err = reader.Next(f);
    if (err.Failed()) {
      update(index, [&](Record& r) { r.End = err; });
      break;
    }
    const bool record = recordData || f.Type != brisk1::TypeData;
    std::string raw = record ? rawFrame(f) : std::string();
    if (f.Type == brisk1::TypeData && !f.Payload.empty()) {
      auto n = s->record->AEAD().OpenInPlace(f.Payload);
      if (!n.Ok()) {
        update(index, [&](Record& r) {
          if (record) {
            r.RawFrames.push_back(raw);
          }
          r.End = n.GetError();
        });
        break;
      }
      f.Payload = f.Payload.first(*n);
    }
    if (record) {
      update(index, [&](Record& r) {
        r.RawFrames.push_back(raw);
        r.Frames.push_back(brisk1::Frame{f.Type, f.StreamID, {f.Payload.begin(), f.Payload.end()}});
      });
    }

    if (f.Type == brisk1::TypeKeepalive) {
      auto now = std::chrono::steady_clock::now();
      if (lastKeepalive) {
        log(fmt::format("keepalive {} ms after the last",
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastKeepalive)
                            .count()));
      }
      lastKeepalive = now;
      if (!silent) {
        (void)s->SendFrame(brisk1::TypeKeepalive, brisk1::ControlStreamID, {});
      }
      continue;
    }
    if (f.Type == brisk1::TypeData) {
      if (plane && !silent && f.StreamID == brisk1::TunStreamID && !f.Payload.empty()) {
        plane->Packet(f.Payload);
      }
      continue;
    }
    if (f.Type != brisk1::TypeVoucher) {
      continue;
    }
    std::string voucher(f.Payload.begin(), f.Payload.end());
    update(index, [&](Record& r) { r.Voucher = voucher; });
    log(fmt::format("voucher of {} bytes", voucher.size()));
    holdAt(Hold::BeforeVoucherAnswer);
    VoucherAnswer answer = opts.Answer;
    if (answer == VoucherAnswer::Ack && !opts.AcceptVoucher.empty() &&
        voucher != opts.AcceptVoucher) {
      answer = VoucherAnswer::Reject;
    }
    if (answer == VoucherAnswer::Silent) {
      continue;
    }
    if (answer == VoucherAnswer::Drop) {
      s->Drop();
      continue;  // the next read fails and ends the loop
    }
    if (answer == VoucherAnswer::Raw) {
      (void)conn.Write(platform::AsBytes(opts.RawAnswer));
      s->Drop();
      continue;
    }
    if (answer == VoucherAnswer::Reject) {
      (void)s->SendFrame(opts.RejectType, brisk1::ControlStreamID,
                         platform::AsBytes(opts.RejectPayload));
      continue;
    }
    (void)s->SendFrame(brisk1::TypeVoucherAck, opts.AckStreamID,
                       platform::AsBytes(opts.AckSessionID));
    // A server that goes quiet both ways: what it is sent piles up unread.
    holdAt(Hold::AfterVoucherAck);
    if (!accepted) {
      accepted = true;
      if (opts.DataPlanes) {
        plane = opts.DataPlanes(s);
      } else if (!router) {
        plane = std::make_unique<echoPlane>(s);
      } else if (!opts.SilentAfterVoucher && !opts.CloseAfterVoucher && !opts.DropAfterVoucher) {
        // A session that answers nothing gets no packets from the host
        // either.
        plane = router->Plane(s);
      }
      if (opts.CloseAfter && !closeTimer.joinable()) {
        closeTimer = std::thread([this, s, sessionOver, after = *opts.CloseAfter] {
          if (!sessionOver->WaitFor(after)) {
            closeSession(*s, opts.CloseReason, opts.CloseStreamID);
          }
        });
      }
    }
    if (opts.DropAfterVoucher) {
      s->Drop();
    } else if (opts.CloseAfterVoucher) {
      closeSession(*s, opts.CloseReason, opts.CloseStreamID);
      silent = true;
    } else if (opts.SilentAfterVoucher) {
      silent = true;
    }
  }
  sessionOver->Fire();
  if (closeTimer.joinable()) {
    closeTimer.join();
  }
  plane.reset();
  if (std::optional<brisk1::queue::Stats> q = s->QueueCounters()) {
    log(fmt::format(
        "send queue: {} packets queued, {} sent, {} dropped by CoDel, {} marked, {} dropped at "
        "the limits, {} waits for room",
        q->enqueued, q->dequeued, q->codelDrops, q->ecnMarks, q->overlimitDrops, q->pauses));
  }
}

std::vector<Record> Server::Records() {
  std::lock_guard<std::mutex> lock(mu);
  return records;
}

bool Server::WaitEnded(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                             [](const Record& r) { return r.Ended; })) >= n;
  });
}

bool Server::WaitFrames(size_t conn, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, timeout, [&] {
    return conn < records.size() && records[conn].Frames.size() >= n;
  });
}

void Server::SendCloseToAll(const std::string& reason, uint32_t streamID) {
  std::vector<std::shared_ptr<Session>> now;
  {
    std::lock_guard<std::mutex> lock(mu);
    now = live;
  }
  for (auto& s : now) {
    closeSession(*s, reason, streamID);
  }
}

void Server::DropAll() {
  std::vector<std::shared_ptr<platform::Conn>> now;
  {
    std::lock_guard<std::mutex> lock(mu);
    now = conns;
  }
  for (auto& c : now) {
    c->Close();
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      return;
    }
    stopping = true;
  }
  if (listener) {
    listener->Close();
  }
  if (acceptor.joinable()) {
    acceptor.join();
  }
  // No handler can start any more. Close what is open and wake the silent
  // ones, then join them all.
  DropAll();
  stopped->Fire();
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all.swap(handlers);
  }
  for (auto& [id, t] : all) {
    t.join();
  }
  if (router) {
    router->Close();
  }
  if (tunReader.joinable()) {
    tunReader.join();
  }
}

}  // namespace brisk1server
