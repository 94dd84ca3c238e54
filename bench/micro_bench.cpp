// Microbenchmarks of what every tunnelled packet goes through: the frame
// header in and out, a batch of sealed data frames appended to one buffer,
// one seal and one open through aead::Session, and the same AEAD work done
// with bare OpenSSL calls as the yardstick for the session's own cost.
// parsePolicy runs once per policy getter call, so it is measured too. The
// send queue (flow queueing with CoDel) takes and gives every packet out, so
// one push and one pop are measured, with one flow and with many.
//
// Byte rates count payload bytes (1400 per packet, a typical TUN packet).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/io.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/internal/aead/session.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "protocol/brisk1/queue/queue.h"

namespace {

constexpr size_t packetSize = 1400;
// One burst of packets, as many as a reader takes from the TUN at a time.
constexpr size_t batchPackets = 64;

std::vector<uint8_t> testKey() {
  std::vector<uint8_t> k(brisk1::aead::KeySize);
  std::iota(k.begin(), k.end(), uint8_t{1});
  return k;
}

std::vector<uint8_t> testPacket() {
  std::vector<uint8_t> p(packetSize);
  for (size_t i = 0; i < p.size(); i++) {
    p[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return p;
}

std::unique_ptr<brisk1::aead::Session> newSession() {
  auto s = brisk1::aead::Session::NewSession(testKey());
  if (!s.Ok()) {
    return nullptr;
  }
  return std::move(s).Value();
}

// discardWriter takes every write and keeps nothing but a count.
class discardWriter : public platform::Writer {
 public:
  platform::Error Write(std::span<const uint8_t> data) override {
    written += data.size();
    return platform::Error();
  }
  size_t written = 0;
};

// loopReader hands out a fixed stream of whole frames over and over, as
// much per read as asked for up to the stream's end.
class loopReader : public platform::Reader {
 public:
  explicit loopReader(std::vector<uint8_t> s) : stream(std::move(s)) {}
  platform::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at == stream.size()) {
      at = 0;
    }
    size_t n = std::min(buf.size(), stream.size() - at);
    std::memcpy(buf.data(), stream.data() + at, n);
    at += n;
    return n;
  }

 private:
  std::vector<uint8_t> stream;
  size_t at = 0;
};

// plainFrames is batchPackets unsealed data frames back to back.
std::vector<uint8_t> plainFrames() {
  platform::StringWriter w;
  auto p = testPacket();
  for (size_t i = 0; i < batchPackets; i++) {
    if (brisk1::WriteFrame(w, brisk1::TypeData, brisk1::TunStreamID, p).Failed()) {
      return {};
    }
  }
  const std::string& s = w.Data();
  return std::vector<uint8_t>(s.begin(), s.end());
}

void BM_WriteFrame(benchmark::State& state) {
  discardWriter w;
  auto p = testPacket();
  for (auto _ : state) {
    if (brisk1::WriteFrame(w, brisk1::TypeData, brisk1::TunStreamID, p).Failed()) {
      state.SkipWithError("WriteFrame failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_WriteFrame);

void BM_ReadFrameInto(benchmark::State& state) {
  loopReader r(plainFrames());
  brisk1::Frame f;
  for (auto _ : state) {
    if (brisk1::ReadFrameInto(r, f).Failed()) {
      state.SkipWithError("ReadFrameInto failed");
      break;
    }
    benchmark::DoNotOptimize(f.Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_ReadFrameInto);

void BM_FrameReaderNext(benchmark::State& state) {
  loopReader stream(plainFrames());
  brisk1::FrameReader r(stream);
  brisk1::FrameView f;
  for (auto _ : state) {
    if (r.Next(f).Failed()) {
      state.SkipWithError("FrameReader::Next failed");
      break;
    }
    benchmark::DoNotOptimize(f.Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_FrameReaderNext);

// One burst: batchPackets sealed data frames appended to one buffer, as the
// TUN-to-server path builds a single write.
void BM_AppendFrameBatch(benchmark::State& state) {
  auto s = newSession();
  if (!s) {
    state.SkipWithError("NewSession failed");
    return;
  }
  brisk1::ClientSession cs(std::move(s), {});
  auto p = testPacket();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    for (size_t i = 0; i < batchPackets; i++) {
      if (cs.AppendFrame(out, brisk1::TypeData, brisk1::TunStreamID, p).Failed()) {
        state.SkipWithError("AppendFrame failed");
        return;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchPackets * packetSize));
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batchPackets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendFrameBatch);

// The receive side: sealed data frames cut out of a buffered stream and
// opened in place, one frame per iteration. The stream holds streamPackets
// frames under consecutive counters; when it comes round again the peer
// session starts afresh (outside the timing), since the counters repeat.
void BM_ReadFrameView(benchmark::State& state) {
  constexpr size_t streamPackets = 4096;
  auto sealer = newSession();
  if (!sealer) {
    state.SkipWithError("NewSession failed");
    return;
  }
  brisk1::ClientSession seal(std::move(sealer), {});
  auto p = testPacket();
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < streamPackets; i++) {
    if (seal.AppendFrame(stream, brisk1::TypeData, brisk1::TunStreamID, p).Failed()) {
      state.SkipWithError("AppendFrame failed");
      return;
    }
  }
  loopReader r(std::move(stream));
  brisk1::FrameReader fr(r);
  std::unique_ptr<brisk1::ClientSession> open;
  size_t left = 0;
  brisk1::FrameView f;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      open = std::make_unique<brisk1::ClientSession>(newSession(), std::vector<uint8_t>{});
      left = streamPackets;
      state.ResumeTiming();
    }
    if (open->ReadFrameView(fr, f).Failed()) {
      state.SkipWithError("ReadFrameView failed");
      return;
    }
    left--;
    benchmark::DoNotOptimize(f.Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_ReadFrameView);

// Seal one packet on one session and open it on its peer, through the
// destination-buffer forms, both buffers reused from call to call.
void BM_SealOpenSession(benchmark::State& state) {
  auto a = newSession();
  auto b = newSession();
  if (!a || !b) {
    state.SkipWithError("NewSession failed");
    return;
  }
  auto p = testPacket();
  std::vector<uint8_t> sealed;
  std::vector<uint8_t> opened;
  for (auto _ : state) {
    auto s = a->SealTo(std::move(sealed), p);
    if (!s.Ok()) {
      state.SkipWithError("SealTo failed");
      break;
    }
    sealed = std::move(s).Value();
    auto o = b->OpenTo(std::move(opened), sealed);
    if (!o.Ok()) {
      state.SkipWithError("OpenTo failed");
      break;
    }
    opened = std::move(o).Value();
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_SealOpenSession);

// The allocation-free forms the packet paths use: SealInto and OpenInPlace.
void BM_SealOpenSessionInPlace(benchmark::State& state) {
  auto a = newSession();
  auto b = newSession();
  if (!a || !b) {
    state.SkipWithError("NewSession failed");
    return;
  }
  auto p = testPacket();
  std::vector<uint8_t> buf(packetSize + brisk1::aead::Overhead);
  for (auto _ : state) {
    if (a->SealInto(buf, p).Failed()) {
      state.SkipWithError("SealInto failed");
      break;
    }
    auto n = b->OpenInPlace(buf);
    if (!n.Ok()) {
      state.SkipWithError("OpenInPlace failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_SealOpenSessionInPlace);

// The yardstick: the same seal and open with bare EVP calls. One context per
// direction, keyed once; each call only sets the nonce.
struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

ctxPtr keyedContext(const std::vector<uint8_t>& key, int encrypt) {
  ctxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                              encrypt) != 1) {
    return nullptr;
  }
  return c;
}

std::array<uint8_t, brisk1::aead::NonceSize> counterNonce(uint64_t counter) {
  std::array<uint8_t, brisk1::aead::NonceSize> n{};
  for (size_t i = 0; i < 8; i++) {
    n[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  }
  return n;
}

void BM_SealOpenBareEVP(benchmark::State& state) {
  auto key = testKey();
  ctxPtr enc = keyedContext(key, 1);
  ctxPtr dec = keyedContext(key, 0);
  if (!enc || !dec) {
    state.SkipWithError("EVP_CipherInit_ex failed");
    return;
  }
  auto p = testPacket();
  std::vector<uint8_t> sealed(packetSize + brisk1::aead::Overhead);
  std::vector<uint8_t> opened(packetSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = counterNonce(counter++);
    int n = 0;
    int fin = 0;
    bool ok =
        EVP_CipherInit_ex(enc.get(), nullptr, nullptr, nullptr, nonce.data(), -1) == 1 &&
        EVP_CipherUpdate(enc.get(), sealed.data(), &n, p.data(), static_cast<int>(p.size())) ==
            1 &&
        EVP_CipherFinal_ex(enc.get(), sealed.data() + n, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, brisk1::aead::Overhead,
                            sealed.data() + packetSize) == 1;
    ok = ok && EVP_CipherInit_ex(dec.get(), nullptr, nullptr, nullptr, nonce.data(), -1) == 1 &&
         EVP_CipherUpdate(dec.get(), opened.data(), &n, sealed.data(),
                          static_cast<int>(packetSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, brisk1::aead::Overhead,
                             sealed.data() + packetSize) == 1 &&
         EVP_CipherFinal_ex(dec.get(), opened.data() + n, &fin) == 1;
    if (!ok) {
      state.SkipWithError("EVP seal or open failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_SealOpenBareEVP);

void BM_ParsePolicy(benchmark::State& state) {
  const std::string text =
      "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nROUTES_SET=1\nROUTE=10.0.0.0/8\n"
      "ROUTE=172.16.0.0/12\nROUTE=192.168.0.0/16\nDNS_SET=1\nDNS=10.8.0.1\nDNS=10.8.0.2\n";
  const std::vector<uint8_t> policy(text.begin(), text.end());
  for (auto _ : state) {
    auto p = brisk1::mobile::parsePolicy(policy);
    benchmark::DoNotOptimize(p.Routes.data());
  }
}
BENCHMARK(BM_ParsePolicy);

// BM_QueuePushPop: one 1400-byte IPv4 TCP packet pushed into the send queue
// and one taken out, with 64 packets waiting, spread over range(0) flows;
// the clock advances 10 us per packet, so CoDel sees short waits and drops
// nothing. Time per packet.
void BM_QueuePushPop(benchmark::State& state) {
  const size_t flowCount = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> packets(flowCount, testPacket());
  for (size_t i = 0; i < flowCount; ++i) {
    std::vector<uint8_t>& p = packets[i];
    p[0] = 0x45;
    p[9] = 6;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 1;
    p[20] = static_cast<uint8_t>(i >> 8), p[21] = static_cast<uint8_t>(i);
  }
  brisk1::queue::FlowQueue q;
  std::vector<uint8_t> out(q.MaxPacket());
  auto now = std::chrono::steady_clock::now();
  size_t next = 0;
  for (int i = 0; i < 64; ++i) {
    q.Push(packets[next++ % flowCount], now);
  }
  for (auto _ : state) {
    now += std::chrono::microseconds(10);
    q.Push(packets[next++ % flowCount], now);
    benchmark::DoNotOptimize(q.Pop(now, out));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_QueuePushPop)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
