// The packet pump: the workers that carry packets between the TUN device
// and the server (see pump_internal.h for threads, ending and locks).
//
// A packet's road out: tun2server waits in a TUN read for the first packet,
// then takes every packet already queued behind it without waiting (up to
// batchPackets or batchBytes), and, holding writeMu, seals each under the
// next send counter into one buffer and writes that buffer with one
// connection write. The frames are byte for byte those of one WriteFrame
// per packet, in the same order.
//
// And in: server2tun reads the TLS stream through a FrameReader, which asks
// for as much as its buffer holds and cuts frames out of it; a data frame is
// opened in place in that buffer and written to the TUN device from there.
// Nothing is allocated per packet either way.

#include <array>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "protocol/brisk1/mobile/pump_internal.h"

namespace brisk1::mobile {

cancelToken::cancelToken() : s(std::make_shared<state>()) {}

void cancelToken::Cancel() const {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cancelled = true;
  }
  s->cv.notify_all();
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

// tun2server: blocks in a TUN read (woken by a packet or by closing the
// device) and in the connection write (woken by closing the connection).
// Ends on a failed TUN read, a failed write, or the cancelled token seen
// between batches; reports through workerEnded.
void tun2server(std::shared_ptr<pumpState> st) {
  const pumpParts& p = st->parts;
  // in holds the batch's packets one after the other; each read gets
  // tunReadSize bytes of room, so a packet longer than that is cut short
  // (and then dropped as too long).
  std::vector<uint8_t> in(batchBytes);
  std::array<std::span<const uint8_t>, batchPackets> packets;
  std::vector<uint8_t> out;
  out.reserve(batchBytes + batchPackets * (packet::HeaderSize + aead::Overhead));

  while (!p.cancel.Cancelled()) {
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
    if (count > 0) {
      platform::Error err;
      size_t sealed = 0;
      {
        std::lock_guard<std::mutex> lock(*p.writeMu);
        out.clear();
        for (; sealed < count; ++sealed) {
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
      for (size_t i = 0; i < sealed; ++i) {
        if (platform::TrafficLogEnabled()) {
          platform::Logf("[zarnvpn] dir=tun2server len={}", packets[i].size());
        }
      }
      if (err.Failed()) {
        if (platform::TrafficLogEnabled()) {
          platform::Logf("[zarnvpn] tun2server write error: {}", err);
        }
        break;
      }
    }
    if (readFailed) {
      break;
    }
  }
  workerEnded(*st);
}

// keepalive: blocks on the token's condition variable until the next tick
// or the cancellation, and in the keepalive's write (woken by closing the
// connection). Ends on cancellation or a failed write.
void keepalive(std::shared_ptr<pumpState> st) {
  const pumpParts& p = st->parts;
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
  workerEnded(*st);
}

void setReason(const pumpParts& p, std::string reason) {
  std::lock_guard<std::mutex> lock(*p.reasonMu);
  *p.reason = std::move(reason);
}

// endTunnel is how server2tun ends the tunnel on its own: the TUN device
// goes at once, which ends tun2server, and the token is cancelled, which
// ends the keepalive worker at once. Left to its next failed write, the
// keepalive worker would hold the done notification back for as long as
// the dead connection still takes writes: forever with a server that reads
// but no longer answers, some fifteen minutes of TCP retries on a network
// that went away. The connection stays open until StopTun or CloseSession.
void endTunnel(const pumpParts& p) {
  p.device->Close();
  p.cancel.Cancel();
}

// server2tun: blocks in the frame read (woken by a frame, the deadline, or
// closing the connection). Ends on the cancelled token seen between frames
// (leaving the TUN device open), or through endTunnel on a close frame, a
// failed read, or the deadline.
void server2tun(std::shared_ptr<pumpState> st) {
  const pumpParts& p = st->parts;
  FrameReader reader(*p.conn);
  FrameView f;
  while (!p.cancel.Cancelled()) {
    // A failure to set it means the connection is closed, which the read
    // reports.
    (void)p.conn->SetReadDeadline(std::chrono::steady_clock::now() + p.timings.frameDeadline);
    if (platform::Error err = p.session->ReadFrameView(reader, f); err.Failed()) {
      if (platform::Is(err, platform::ErrDeadlineExceeded)) {
        setReason(p, "keepalive_timeout");
        if (platform::TrafficLogEnabled()) {
          platform::LogLine("[zarnvpn] read timeout (keepalive failed), closing tunnel");
        }
      } else if (platform::TrafficLogEnabled()) {
        platform::Logf("[zarnvpn] read error (tunnel done): {}", err);
      }
      endTunnel(p);
      break;
    }
    if (f.Type == TypeData) {
      if (f.StreamID == TunStreamID && !f.Payload.empty()) {
        if (platform::TrafficLogEnabled()) {
          platform::Logf("[zarnvpn] dir=server2tun len={}", f.Payload.size());
        }
        // A packet the device refuses is lost, like one lost on the way.
        (void)p.device->Write(f.Payload);
      }
    } else if (f.Type == TypeClose) {
      std::string text(f.Payload.begin(), f.Payload.end());
      if (f.StreamID == ControlStreamID) {
        setReason(p, text);
      }
      if (platform::TrafficLogEnabled()) {
        platform::Logf("[zarnvpn] received TypeClose: {}", text);
      }
      endTunnel(p);
      break;
    } else if (f.Type == TypeKeepalive) {
      if (platform::TrafficLogEnabled()) {
        platform::LogLine("[zarnvpn] keepalive received (server ack)");
      }
    }
  }
  workerEnded(*st);
}

}  // namespace

void startPump(const pumpParts& parts) {
  auto st = std::make_shared<pumpState>(parts);
  std::thread(waiter, st).detach();
  std::thread(tun2server, st).detach();
  std::thread(keepalive, st).detach();
  std::thread(server2tun, st).detach();
}

}  // namespace brisk1::mobile
