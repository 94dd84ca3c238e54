// The packet pump: the workers that carry packets between the TUN device
// and the server (see pump_internal.h for threads, ending and locks), and
// the session API's StartTun, StopTun, TunnelDone and GetDisconnectReason,
// which set it up on a session record and take it down again.
//
// A packet's road out: tun2server waits in a TUN read for the first packet,
// then takes every packet already queued behind it without waiting (up to
// batchPackets or batchBytes), and pushes them into the send queue
// (queue::SharedQueue: flow queueing with CoDel), each stamped with the time
// it arrived. So the device's own queue stays empty and a backlog builds
// only where it is managed. The sender thread takes packets from the queue,
// sparse flows first, about one TLS record's worth at a time, and, holding
// writeMu, seals each under the next send counter into one buffer and
// writes that buffer with one connection write. (A batch that small which
// finds the queue empty and the sender idle is written by tun2server
// itself, as the sender would have; on a fast link, any batch that finds
// them so.) The connection's socket keeps little
// unsent data (TCP_NOTSENT_LOWAT), so the sender waits while the network
// drains it, and the packets wait in the queue meanwhile. The frames are
// byte for byte those of one WriteFrame per packet, in the same order.
//
// And in: server2tun reads the TLS stream through a FrameReader, which asks
// for as much as its buffer holds and cuts frames out of it; a data frame is
// opened in place in that buffer and handed to a tun::BatchWriter, which
// joins consecutive segments of a TCP flow into one device write, flushed
// whenever the reader has no whole frame left. Nothing is allocated per
// packet either way: the queue copies packets into slots allocated with it.
//
// The device offloads TCP segmentation: one TUN read can give a 64 KB
// segment, which the device cuts into MTU-sized packets before tun2server
// sees them, so the tunnel still carries one IP packet per data frame.

#include <array>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/oom.h"
#include "platform/strings.h"
#include "protocol/brisk1/mobile/pump_internal.h"
#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace brisk1::mobile {

cancelToken::cancelToken() : s(std::make_shared<state>()) {}

void cancelToken::Cancel() const {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cancelled = true;
  }
  s->cv.notify_all();
  s->ctx.Cancel();
}

bool cancelToken::Cancelled() const { return s->cancelled.load(std::memory_order_acquire); }

bool cancelToken::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock<std::mutex> lock(s->mu);
  return s->cv.wait_until(lock, t, [&] { return s->cancelled.load(); });
}

std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration interval) {
  if (now < due) {
    return due + interval;
  }
  return due + interval * ((now - due) / interval + 1);
}

namespace {

// pumpState is the parts and the count of I/O workers still running.
struct pumpState {
  explicit pumpState(pumpParts p) : parts(std::move(p)) {}
  pumpParts parts;
  std::mutex runningMu;  // guards running; a leaf lock
  std::condition_variable runningChanged;
  int running = 3;
};

// workerEnded is the last thing every I/O worker does: the token first, so
// that all three are in the queue when the waiter fires the notification.
void workerEnded(pumpState& st) {
  st.parts.putToken();
  {
    std::lock_guard<std::mutex> lock(st.runningMu);
    --st.running;
  }
  st.runningChanged.notify_all();
}

// waiter: started first by startPump; blocks until the running count is
// zero, fires the done notification and ends.
void waiter(std::shared_ptr<pumpState> st) {
  {
    std::unique_lock<std::mutex> lock(st->runningMu);
    st->runningChanged.wait(lock, [&] { return st->running == 0; });
  }
  st->parts.done->Fire();
}

// sendPackets seals packets under the next send counters into out and
// writes them with one connection write, holding writeMu; logs each packet
// sent, or the failure.
platform::Error sendPackets(const pumpParts& p, std::span<const std::span<const uint8_t>> packets,
                            std::vector<uint8_t>& out) {
  platform::Error err;
  size_t sealed = 0;
  {
    std::lock_guard<std::mutex> lock(*p.writeMu);
    out.clear();
    for (; sealed < packets.size(); ++sealed) {
      err = p.session->AppendFrame(out, TypeData, TunStreamID, packets[sealed]);
      if (err.Failed()) {
        break;
      }
    }
    if (!out.empty()) {
      if (platform::Error werr = p.conn->Write(out); werr.Failed()) {
        err = werr;
        sealed = 0;
      }
    }
  }
  if (p.counters && sealed > 0) {
    size_t bytes = 0;
    for (size_t i = 0; i < sealed; ++i) {
      bytes += packets[i].size();
    }
    p.counters->txPackets.fetch_add(sealed, std::memory_order_relaxed);
    p.counters->txBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < sealed; ++i) {
    if (platform::TrafficLogEnabled()) {
      platform::Logf("[zarnvpn] dir=tun2server len={}", packets[i].size());
    }
  }
  if (err.Failed() && platform::TrafficLogEnabled()) {
    platform::Logf("[zarnvpn] tun2server write error: {}", err);
  }
  return err;
}

// endTunnel is how a worker ends the tunnel on its own (server2tun, or one
// that ran out of memory): the TUN device
// goes at once, which ends tun2server, and the token is cancelled, which
// ends the keepalive worker at once. Left to its next failed write, the
// keepalive worker would hold the done notification back for as long as
// the dead connection still takes writes: forever with a server that reads
// but no longer answers, some fifteen minutes of TCP retries on a network
// that went away. The connection is closed as well: a server that stopped
// reading leaves a writer (tun2server with a backlog, or the keepalive
// worker behind it on the write lock) blocked in a write that never
// completes, which only closing wakes; the done notification would never
// fire. StopTun and CloseSession close it again, which does nothing.
void endTunnel(const pumpParts& p) {
  p.device->Close();
  p.cancel.Cancel();
  p.conn->Close();
}

// outOfMemory ends the tunnel for a worker that could not get the memory or
// the thread it needed: the run then tears down as after a lost connection,
// and main reports the shortage. Allocates nothing.
void outOfMemory(const pumpParts& p) {
  platform::NoteOutOfMemory();
  endTunnel(p);
}

// queue2server: tun2server's sender. Waits in the queue's Take for packets
// (woken by a push or by closing the queue) and in the connection write
// (woken by closing the connection). Takes queue::TakeBudget bytes at a
// time (up to maxSendBudget on a fast link, queue::BudgetFor), so that a
// write that has to wait for the connection to drain holds back the next
// packet (a ping behind a bulk transfer, or a keepalive on the write lock)
// for little longer than that many bytes take on the wire. Ends on a
// closed queue or a failed write.
void queue2server(const pumpParts& p, queue::SharedQueue& q) {
  try {
    std::vector<uint8_t> in(maxSendBudget + maxPacketSize);
    std::array<std::span<const uint8_t>, batchPackets> packets;
    std::vector<uint8_t> out;
    out.reserve(in.size() + batchPackets * frameOverhead);
    while (size_t count =
               q.Take(in, packets, queue::BudgetFor(p.conn->UnsentLimit()), frameOverhead)) {
      if (sendPackets(p, std::span(packets).first(count), out).Failed()) {
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(p);
  }
  // What is still queued has nowhere to go.
  q.Close();
}

// tun2server: blocks in a TUN read (woken by a packet or by closing the
// device) and, writing a batch itself, in the connection write (woken by
// closing the connection). Drains the device as packets arrive into the
// send queue, where they wait, stamped, for its sender thread
// (queue2server), which it starts and, once it ends itself, stops and
// joins. Ends on a failed TUN read, a failed write of its own, the
// cancelled token seen between batches, or no thread for its sender.
void tun2server(const pumpParts& p) {
  queue::Config cfg;
  cfg.maxPacket = maxPacketSize;
  queue::SharedQueue q(cfg);
  // in holds the batch's packets one after the other; each read gets
  // tunReadSize bytes of room, so a packet longer than that is cut short
  // (and then dropped as too long).
  std::vector<uint8_t> in(batchBytes);
  std::array<std::span<const uint8_t>, batchPackets> packets;
  std::vector<uint8_t> out;
  out.reserve(batchBytes + batchPackets * frameOverhead);
  auto started = platform::StartThread([&p, &q] { queue2server(p, q); });
  if (!started.Ok()) {
    outOfMemory(p);
    return;
  }
  std::thread sender = std::move(started).Value();
  try {
    while (!p.cancel.Cancelled()) {
      // A queue filling faster than the sender empties it while its packets
      // still leave quickly (the CPU, not the network, is the bottleneck) is
      // not read into (see queue::FlowQueue::Crowded): the backlog waits in
      // the device's own queue, without loss, until the sender has made room.
      // A closed queue means the sender has ended.
      if (!q.WaitRoom()) {
        break;
      }
      size_t count = 0;
      size_t used = 0;
      auto take = [&](size_t n) {
        if (n == 0) {
          return;
        }
        if (n > maxPacketSize) {
          // It cannot be sealed into one frame; cut, it would not open at the
          // server, which then ends the tunnel.
          if (platform::TrafficLogEnabled()) {
            platform::Logf("[zarnvpn] tun2server: dropped packet len={} (longer than {})", n,
                           maxPacketSize);
          }
          return;
        }
        packets[count++] = std::span(in).subspan(used, n);
        used += n;
      };
      auto first = p.device->Read(std::span(in).first(tunReadSize));
      if (!first.Ok()) {
        break;
      }
      take(*first);
      bool readFailed = false;
      while (count < batchPackets && used + tunReadSize <= in.size() && !p.cancel.Cancelled()) {
        auto more = p.device->TryRead(std::span(in).subspan(used, tunReadSize));
        if (!more.Ok()) {
          readFailed = true;
          break;
        }
        if (!more->has_value()) {
          break;
        }
        take(**more);
      }
      // A batch the sender would take at once in one go is written here
      // instead, sparing the handover, and so is any batch on a fast link
      // (queue::DirectBatch); anything else waits in the queue.
      std::span<const std::span<const uint8_t>> batch = std::span(packets).first(count);
      if (count > 0 && queue::DirectBatch(used + count * frameOverhead, p.conn->UnsentLimit()) &&
          q.TryDirect()) {
        platform::Error err = sendPackets(p, batch, out);
        q.DirectDone();
        if (err.Failed()) {
          break;
        }
      } else if (count > 0) {
        q.Push(batch);
      }
      if (readFailed) {
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Before the join: closing the connection wakes a sender blocked in a
    // write.
    outOfMemory(p);
  }
  // The sender wakes from Take at once, or from its write when the
  // connection closes, which whatever ended this worker also does.
  q.Close();
  sender.join();
}

// keepalive: blocks on the token's condition variable until the next tick
// or the cancellation, and in the keepalive's write (woken by closing the
// connection). Ends on cancellation or a failed write.
void keepalive(const pumpParts& p) {
  const auto interval = p.timings.keepaliveInterval;
  auto due = std::chrono::steady_clock::now() + interval;
  while (!p.cancel.WaitUntil(due)) {
    due = nextTickAfter(due, std::chrono::steady_clock::now(), interval);
    platform::Error err;
    {
      std::lock_guard<std::mutex> lock(*p.writeMu);
      err = p.session->WriteFrame(*p.conn, TypeKeepalive, ControlStreamID, {});
    }
    if (err.Failed()) {
      break;
    }
    if (platform::TrafficLogEnabled()) {
      platform::LogLine("[zarnvpn] keepalive sent");
    }
  }
}

void setReason(const pumpParts& p, std::string reason) {
  std::lock_guard<std::mutex> lock(*p.reasonMu);
  *p.reason = std::move(reason);
}

// server2tun: blocks in the frame read (woken by a frame, the deadline, or
// closing the connection). Ends on the cancelled token seen between frames
// (leaving the TUN device open), or through endTunnel on a close frame, a
// failed read, or the deadline.
void server2tun(const pumpParts& p) {
  FrameReader reader(*p.conn);
  FrameView f;
  // Consecutive segments of one TCP flow go to the device in one write; what
  // is held is written before the reader next waits for the stream.
  tun::BatchWriter toTun(p.device);
  // What was heard is counted here and handed to the shared counters each
  // time the reader has taken every frame it holds: a few atomic writes a
  // batch, not a few a packet.
  uint64_t rxPackets = 0;
  uint64_t rxBytes = 0;
  bool heard = false;
  auto publish = [&](std::chrono::steady_clock::time_point now) {
    if (!p.counters || !heard) {
      return;
    }
    p.counters->rxPackets.fetch_add(rxPackets, std::memory_order_relaxed);
    p.counters->rxBytes.fetch_add(rxBytes, std::memory_order_relaxed);
    p.counters->lastFrame.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    rxPackets = rxBytes = 0;
    heard = false;
  };
  while (!p.cancel.Cancelled()) {
    auto now = std::chrono::steady_clock::now();
    if (!reader.Ready()) {
      (void)toTun.Flush();
      publish(now);
    }
    // A failure to set it means the connection is closed, which the read
    // reports.
    (void)p.conn->SetReadDeadline(now + p.timings.frameDeadline);
    if (platform::Error err = p.session->ReadFrameView(reader, f); err.Failed()) {
      if (platform::Is(err, platform::ErrDeadlineExceeded)) {
        setReason(p, "keepalive_timeout");
        if (platform::TrafficLogEnabled()) {
          platform::LogLine("[zarnvpn] read timeout (keepalive failed), closing tunnel");
        }
      } else if (platform::TrafficLogEnabled()) {
        platform::Logf("[zarnvpn] read error (tunnel done): {}", err);
      }
      (void)toTun.Flush();
      endTunnel(p);
      break;
    }
    heard = true;
    if (f.Type == TypeData) {
      if (f.StreamID == TunStreamID && !f.Payload.empty()) {
        ++rxPackets;
        rxBytes += f.Payload.size();
        if (platform::TrafficLogEnabled()) {
          platform::Logf("[zarnvpn] dir=server2tun len={}", f.Payload.size());
        }
        // A packet the device refuses is lost, like one lost on the way.
        (void)toTun.Write(f.Payload);
      }
    } else if (f.Type == TypeClose) {
      std::string text(f.Payload.begin(), f.Payload.end());
      if (f.StreamID == ControlStreamID) {
        setReason(p, text);
      }
      if (platform::TrafficLogEnabled()) {
        platform::Logf("[zarnvpn] received TypeClose: {}", text);
      }
      (void)toTun.Flush();
      endTunnel(p);
      break;
    } else if (f.Type == TypeKeepalive) {
      if (platform::TrafficLogEnabled()) {
        platform::LogLine("[zarnvpn] keepalive received (server ack)");
      }
    }
  }
  publish(std::chrono::steady_clock::now());
}

using workerBody = void (*)(const pumpParts&);

// runWorker runs one I/O worker and reports its end through workerEnded,
// however it ends: a worker that runs out of memory ends the tunnel instead
// of the process.
void runWorker(std::shared_ptr<pumpState> st, workerBody body) {
  try {
    body(st->parts);
  } catch (const std::bad_alloc&) {
    outOfMemory(st->parts);
  }
  workerEnded(*st);
}

}  // namespace

pumpThreads& pumpThreads::operator=(pumpThreads&& other) noexcept {
  if (this != &other) {
    detach();
    threads = std::move(other.threads);
  }
  return *this;
}

void pumpThreads::Join() {
  for (std::thread& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

void pumpThreads::detach() {
  for (std::thread& t : threads) {
    if (t.joinable()) {
      t.detach();
    }
  }
  threads.clear();
}

platform::Result<pumpThreads> startPump(const pumpParts& parts) {
  auto st = std::make_shared<pumpState>(parts);
  std::vector<std::thread> threads;
  threads.reserve(4);
  auto waiting = platform::StartThread(waiter, st);
  if (!waiting.Ok()) {
    return waiting.GetError();
  }
  threads.push_back(std::move(waiting).Value());
  const workerBody workers[] = {tun2server, keepalive, server2tun};
  for (size_t i = 0; i < std::size(workers); ++i) {
    auto started = platform::StartThread(runWorker, st, workers[i]);
    if (!started.Ok()) {
      // The workers that did not start count as ended; those that did end
      // on the closed connection and device, and the waiter after them.
      for (size_t j = i; j < std::size(workers); ++j) {
        workerEnded(*st);
      }
      endTunnel(parts);
      pumpThreads(std::move(threads)).Join();
      return started.GetError();
    }
    threads.push_back(std::move(started).Value());
  }
  return pumpThreads(std::move(threads));
}

// ---- The session API's pump functions --------------------------------------

namespace {

// tunPlan is what a pump is started on: the device it reads and writes,
// and for a kept interface the device that holds it, its address and the
// counters that go with it.
struct tunPlan {
  std::shared_ptr<tun::Device> device;
  std::shared_ptr<tun::Device> kept;
  std::string addr;
  std::string name;
  std::shared_ptr<pumpCounters> counters;
};

// startPumpOn starts the pump of h on plan and records it in h. On failure
// the devices are closed.
std::string startPumpOn(const std::shared_ptr<sessionHandle>& h, tunPlan plan,
                        const pumpTimings& timings) {
  pumpParts p;
  // The workers share the record with the registry: these pointers alias
  // its members and keep the whole record alive.
  p.conn = std::shared_ptr<platform::Conn>(h, h->conn.get());
  p.session = std::shared_ptr<ClientSession>(h, h->session.get());
  p.writeMu = std::shared_ptr<std::mutex>(h, &h->tunWriteMu);
  p.reasonMu = std::shared_ptr<std::mutex>(h, &h->disconnectReasonMu);
  p.reason = std::shared_ptr<std::string>(h, &h->disconnectReason);
  p.device = plan.device;
  auto done = std::make_shared<doneQueue>(3);
  p.putToken = [done] { done->Put(); };
  p.done = platform::Notification::Create();
  p.timings = timings;
  p.counters = plan.counters;
  if (p.counters) {
    p.counters->lastFrame.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                std::memory_order_relaxed);
  }
  // Started before the record shows the pump, so that a StopTun that sees
  // the pump also finds its threads to join.
  auto pump = startPump(p);
  if (!pump.Ok()) {
    platform::Logf("[zarnvpn] StartTun: start workers failed: {}", pump.GetError());
    p.device->Close();
    if (plan.kept) {
      plan.kept->Close();
    }
    return errorResult(pump.GetError());
  }
  pumpThreads threads = std::move(pump).Value();
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    h->tunCancel = p.cancel;
    h->tunIface = plan.device;
    h->tunKept = plan.kept;
    h->tunAddr = plan.addr;
    h->tunCounters = plan.counters;
    h->tunName = plan.name;
    h->tunDone = done;
    h->tunDoneNotify = p.done;
    h->tunThreads = std::move(threads);
  }
  return "";
}

// pumpView returns the duplicate of kept that a pump reads and writes, so
// that ending the pump closes the duplicate and leaves the interface.
platform::Result<std::shared_ptr<tun::Device>> pumpView(const std::shared_ptr<tun::Device>& kept) {
  auto view = kept->Duplicate();
  if (!view.Ok()) {
    return platform::Wrap(view.GetError(), "keep TUN interface");
  }
  return view;
}

// lookupForStart finds the session and refuses one with a pump; "" and the
// handle when it may start one.
std::string lookupForStart(const std::string& sessionID, const char* what,
                           std::shared_ptr<sessionHandle>& h) {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    h = lookupSessionLocked(sessionID);
    started = h && h->tunCancel.has_value();
  }
  if (!h) {
    platform::Logf("[zarnvpn] {}: session not found", what);
    return errorResult(errSessionNotFound);
  }
  // Also when the pump has ended on its own: only StopTun clears tunCancel.
  if (started) {
    platform::Logf("[zarnvpn] {}: TUN already started", what);
    return errorResult(errTunStarted);
  }
  return "";
}

}  // namespace

std::string startTun(const std::string& sessionID, const pumpTimings& timings, bool keep) {
  platform::Logf("[zarnvpn] StartTun: session={}", sessionID);
  std::shared_ptr<sessionHandle> h;
  if (std::string refused = lookupForStart(sessionID, "StartTun", h); !refused.empty()) {
    return refused;
  }
  Policy pol = parsePolicy(h->session->Policy());
  platform::Logf("[zarnvpn] StartTun: vpnIP={} gateway={} routesSet={} routes={} dnsSet={} dns={}",
                 pol.VpnIP, pol.Gateway, platform::FormatBool(pol.RoutesSet),
                 platform::FormatList(pol.Routes), platform::FormatBool(pol.DNSSet),
                 platform::FormatList(pol.DNS));
  auto created = tun::CreateTun("", pol.VpnIP, pol.Gateway);
  if (!created.Ok()) {
    platform::Logf("[zarnvpn] StartTun: CreateTun failed: {}", created.GetError());
    return errorResult(created.GetError());
  }
  platform::Logf("[zarnvpn] StartTun: TUN created ifName={}", created->name);
  tunPlan plan;
  plan.name = created->name;
  plan.counters = std::make_shared<pumpCounters>();
  plan.device = created->device;
  if (keep) {
    auto view = pumpView(created->device);
    if (!view.Ok()) {
      created->device->Close();
      return errorResult(view.GetError());
    }
    plan.kept = created->device;
    plan.addr = pol.VpnIP;
    plan.device = std::move(view).Value();
  }
  return startPumpOn(h, std::move(plan), timings);
}

std::string resumeTun(const std::string& sessionID, const std::string& fromSessionID,
                      const pumpTimings& timings) {
  platform::Logf("[zarnvpn] ResumeTun: session={} from={}", sessionID, fromSessionID);
  std::shared_ptr<sessionHandle> h;
  if (std::string refused = lookupForStart(sessionID, "ResumeTun", h); !refused.empty()) {
    return refused;
  }
  tunPlan plan;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    std::shared_ptr<sessionHandle> from = lookupSessionLocked(fromSessionID);
    if (!from || !from->tunKept || from == h) {
      platform::LogLine("[zarnvpn] ResumeTun: no TUN interface to resume");
      return errorResult(errNoTunToResume);
    }
    // Taken out first: the other session's stop below leaves it open.
    plan.kept = std::move(from->tunKept);
    plan.addr = from->tunAddr;
    plan.name = from->tunName;
    plan.counters = from->tunCounters;
  }
  StopTun(fromSessionID);
  CloseSession(fromSessionID);
  Policy pol = parsePolicy(h->session->Policy());
  if (pol.VpnIP != plan.addr) {
    if (platform::Error err = tun::Readdress(plan.name, plan.addr, pol.VpnIP); err.Failed()) {
      plan.kept->Close();
      platform::Logf("[zarnvpn] ResumeTun: {}", err);
      return errorResult(err);
    }
    platform::Logf("[zarnvpn] ResumeTun: {} moved from {} to {}", plan.name, plan.addr, pol.VpnIP);
    plan.addr = pol.VpnIP;
  }
  auto view = pumpView(plan.kept);
  if (!view.Ok()) {
    plan.kept->Close();
    return errorResult(view.GetError());
  }
  plan.device = std::move(view).Value();
  return startPumpOn(h, std::move(plan), timings);
}

std::string StartTun(const std::string& sessionID) { return startTun(sessionID, pumpTimings{}); }

std::string StartKeptTun(const std::string& sessionID) {
  return startTun(sessionID, pumpTimings{}, true);
}

std::string ResumeTun(const std::string& sessionID, const std::string& fromSessionID) {
  return resumeTun(sessionID, fromSessionID, pumpTimings{});
}

TunStats GetTunStats(const std::string& sessionID) {
  std::shared_ptr<pumpCounters> c;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    std::shared_ptr<sessionHandle> h = lookupSessionLocked(sessionID);
    if (h) {
      c = h->tunCounters;
    }
  }
  TunStats st;
  if (!c) {
    return st;
  }
  st.rxBytes = c->rxBytes.load(std::memory_order_relaxed);
  st.txBytes = c->txBytes.load(std::memory_order_relaxed);
  st.rxPackets = c->rxPackets.load(std::memory_order_relaxed);
  st.txPackets = c->txPackets.load(std::memory_order_relaxed);
  auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(c->lastFrame.load(std::memory_order_relaxed)));
  st.lastFrameAgeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last)
          .count();
  return st;
}

void StopTun(const std::string& sessionID) {
  std::shared_ptr<sessionHandle> h;
  std::optional<cancelToken> cancel;
  std::shared_ptr<tun::Device> iface;
  std::shared_ptr<tun::Device> kept;
  std::shared_ptr<doneQueue> done;
  pumpThreads threads;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    h = lookupSessionLocked(sessionID);
    if (h) {
      cancel = h->tunCancel;
      iface = h->tunIface;
      kept = std::move(h->tunKept);
      done = h->tunDone;
      threads = std::move(h->tunThreads);
    }
  }
  if (!h || !cancel) {
    return;
  }
  platform::Logf(
      "[zarnvpn] StopTun: session={}, cancelling tunnel, closing connection and TUN, waiting for "
      "workers",
      sessionID);
  // The keepalive worker wakes on the cancellation; a frame read or write
  // fails on the closed connection, a TUN read on the closed device. Only
  // then are the tokens awaited, so the wait is short.
  cancel->Cancel();
  h->conn->Close();
  if (iface) {
    iface->Close();
  }
  if (kept) {
    kept->Close();
  }
  if (done) {
    for (int i = 0; i < 3; ++i) {
      done->Take();
    }
  }
  // The workers are done with the connection; joining makes sure their
  // threads have also let go of the record and fired the notification.
  threads.Join();
  platform::Logf("[zarnvpn] StopTun: tunnel workers exited for session={}", sessionID);
  std::lock_guard<std::mutex> lock(sessionsMu);
  h->tunCancel.reset();
  h->tunIface.reset();
  h->tunAddr.clear();
  h->tunCounters.reset();
  h->tunName.clear();
  h->tunDone.reset();
  h->tunDoneNotify.reset();
}

std::shared_ptr<platform::Notification> TunnelDone(const std::string& sessionID) {
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    std::shared_ptr<sessionHandle> h = lookupSessionLocked(sessionID);
    if (h && h->tunDoneNotify) {
      return h->tunDoneNotify;
    }
  }
  return platform::Notification::AlreadyFired();
}

std::string GetDisconnectReason(const std::string& sessionID) {
  std::shared_ptr<sessionHandle> h = lookupSession(sessionID);
  if (!h) {
    return "";
  }
  std::lock_guard<std::mutex> lock(h->disconnectReasonMu);
  return h->disconnectReason;
}

}  // namespace brisk1::mobile
