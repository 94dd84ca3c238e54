// brisk1server: runs the project's brisk1 test server until SIGINT or
// SIGTERM. Prints the listening address and the base64 public key that a
// voucher pins. See --help.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/base64.h"
#include "platform/strings.h"
#include "testing/brisk1server/server.h"

namespace {

// Printed to stdout for --help, and to stderr before the error when an option is not recognised.
const char usage[] = R"(usage: brisk1server [options]

  --listen ADDR               address to listen on (default 127.0.0.1:4433)
  --cert FILE --key FILE      PEM certificate and key (default: self-signed,
                              made at start for localhost, 127.0.0.1, ::1)
  --write-cert FILE           write the certificate in use to FILE (to trust it)
  --signing-key FILE          base64 of the 32-byte Ed25519 seed (default: new)
  --policy TEXT               policy text; the two characters \n make a line feed
  --policy-file FILE          policy text from a file
  --tls12                     speak at most TLS 1.2
  --no-ems                    refuse the extended master secret (with --tls12)
  --accept-voucher TEXT       accept only this voucher text
  --voucher-answer WHAT       ack (default), reject, silent or drop
  --reject-type N             frame type of a rejection (default 8)
  --ack-id TEXT               session ID text in the acknowledgement
  --close-after-voucher       send a close frame right after the acknowledgement
  --close-after-ms N          send a close frame N ms after the acknowledgement
  --close-reason TEXT         reason of the close frame (default server_shutdown)
  --close-stream N            stream of the close frame (default 0)
  --keep-after-close          keep the connection open after a close frame
  --silent-after-voucher      acknowledge, then answer nothing more
  --drop-after-voucher        acknowledge, then drop the connection
  --silent-before-tls         never answer the TLS handshake
  --silent-after-tls          finish TLS, then answer nothing
  --close-after-client-hello  drop the connection after the client hello
  --cut-server-hello          send 10 bytes of the server hello, then drop
  --bad-signature             sign the policy alone, not the server hello
  --oversized-policy          announce a policy of 1025 bytes
  --hold POINT                stop every connection at POINT until the server
                              stops: before-tls, before-voucher-answer or
                              after-voucher-ack (then neither read nor write)
  --tun NAME                  carry the clients' packets through a TUN interface
                              of this name instead of echoing them
  --tun-addr ADDR             its IPv4 address without prefix; /24 is added
                              (default: the policy's GATEWAY=, else 10.8.0.1)
)";

// Reads the whole file as bytes into out. It reports failure only when the file cannot be opened.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Turns each two-character sequence backslash-n into a line feed and keeps every other character
// as it is. For example, "A=1\nB=2" becomes two lines. A trailing lone backslash, or "\t", is
// copied unchanged.
std::string unescapeNewlines(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back('\n');
      i++;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Prints the message and returns exit status 2, which main uses for bad input. A failed server
// start exits with 1 instead.
int fail(const std::string& msg) {
  std::fprintf(stderr, "brisk1server: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a connection the peer closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  brisk1server::Options o;
  o.Listen = "127.0.0.1:4433";
  std::string certFile, keyFile, writeCert, signingKey;
  // Each branch either matches and takes its value, or falls to the final else. An option missing
  // its argument, or with a number that does not parse or is out of range, therefore ends as "bad
  // option". The empty branches need no body because value() has already stored the argument.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as this option's value and advances i past it. It returns false when
    // the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Accepts only a value that parses as a 64-bit integer and is not negative. Branches that use
    // it add their own upper bound.
    auto number = [&](long long& out) {
      std::string v;
      return value(v) && platform::ParseInt64(v, out) && out >= 0;
    };
    std::string v;
    long long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--listen" && value(o.Listen)) {
    } else if (a == "--cert" && value(certFile)) {
    } else if (a == "--key" && value(keyFile)) {
    } else if (a == "--write-cert" && value(writeCert)) {
    } else if (a == "--signing-key" && value(signingKey)) {
    } else if (a == "--policy" && value(v)) {
      o.Policy = unescapeNewlines(v);
    } else if (a == "--policy-file" && value(v)) {
      if (!readFile(v, o.Policy)) {
        return fail("cannot read " + v);
      }
    } else if (a == "--tls12") {
      o.MaxVersion = platform::TLSVersion::TLS12;
    } else if (a == "--no-ems") {
      o.DisableExtendedMasterSecret = true;
    } else if (a == "--accept-voucher" && value(o.AcceptVoucher)) {
    } else if (a == "--voucher-answer" && value(v)) {
      if (v == "ack") {
        o.Answer = brisk1server::VoucherAnswer::Ack;
      } else if (v == "reject") {
        o.Answer = brisk1server::VoucherAnswer::Reject;
      } else if (v == "silent") {
        o.Answer = brisk1server::VoucherAnswer::Silent;
      } else if (v == "drop") {
        o.Answer = brisk1server::VoucherAnswer::Drop;
      } else {
        return fail("unknown voucher answer " + v);
      }
    } else if (a == "--reject-type" && number(n) && n < 256) {
      o.RejectType = static_cast<uint8_t>(n);
    } else if (a == "--ack-id" && value(o.AckSessionID)) {
    } else if (a == "--close-after-voucher") {
      o.CloseAfterVoucher = true;
    } else if (a == "--close-after-ms" && number(n)) {
      o.CloseAfter = std::chrono::milliseconds(n);
    } else if (a == "--close-reason" && value(o.CloseReason)) {
    } else if (a == "--close-stream" && number(n) && n <= 0xFFFFFFFFLL) {
      o.CloseStreamID = static_cast<uint32_t>(n);
    } else if (a == "--keep-after-close") {
      o.KeepAfterClose = true;
    } else if (a == "--silent-after-voucher") {
      o.SilentAfterVoucher = true;
    } else if (a == "--drop-after-voucher") {
      o.DropAfterVoucher = true;
    } else if (a == "--silent-before-tls") {
      // All six handshake flags set the same field, so only the last one given takes effect.
      o.HandshakeFault = brisk1server::Fault::SilentBeforeTLS;
    } else if (a == "--silent-after-tls") {
      o.HandshakeFault = brisk1server::Fault::SilentAfterTLS;
    } else if (a == "--close-after-client-hello") {
      o.HandshakeFault = brisk1server::Fault::CloseAfterClientHello;
    } else if (a == "--cut-server-hello") {
      o.HandshakeFault = brisk1server::Fault::CutServerHello;
    } else if (a == "--bad-signature") {
      o.HandshakeFault = brisk1server::Fault::BadSignature;
    } else if (a == "--oversized-policy") {
      o.HandshakeFault = brisk1server::Fault::OversizedPolicy;
    } else if (a == "--hold" && value(v)) {
      if (v == "before-tls") {
        o.HoldAt = brisk1server::Hold::BeforeTLS;
      } else if (v == "before-voucher-answer") {
        o.HoldAt = brisk1server::Hold::BeforeVoucherAnswer;
      } else if (v == "after-voucher-ack") {
        o.HoldAt = brisk1server::Hold::AfterVoucherAck;
      } else {
        return fail("unknown hold point " + v);
      }
    } else if (a == "--tun" && value(o.TunName)) {
    } else if (a == "--tun-addr" && value(o.TunAddress)) {
    } else {
      std::fputs(usage, stderr);
      return fail("bad option " + a);
    }
  }
  // Either both --cert and --key are given or neither is. Given one alone, the program stops with
  // an error.
  if (certFile.empty() != keyFile.empty()) {
    return fail("--cert and --key go together");
  }
  if (!certFile.empty() &&
      (!readFile(certFile, o.CertificatePEM) || !readFile(keyFile, o.PrivateKeyPEM))) {
    return fail("cannot read the certificate or key");
  }
  // The file holds base64 text. Surrounding whitespace such as a final newline is trimmed, and the
  // text must decode to exactly 32 bytes. Without this option, SigningSeed stays unset.
  if (!signingKey.empty()) {
    std::string text;
    if (!readFile(signingKey, text)) {
      return fail("cannot read " + signingKey);
    }
    auto raw = platform::Base64Decode(platform::TrimSpace(text));
    if (!raw.Ok() || raw->size() != 32) {
      return fail("signing key: want the base64 of 32 bytes");
    }
    o.SigningSeed.assign(raw->begin(), raw->end());
  }
  // Each log message goes to stderr with one fwrite, so a line from one thread is not split by
  // another's.
  o.Log = [](std::string_view msg) {
    std::string line = "brisk1server: " + std::string(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };

  // Start takes the options by move, so o must not be used after this point.
  auto srv = brisk1server::Server::Start(std::move(o));
  if (!srv.Ok()) {
    std::fprintf(stderr, "brisk1server: %s\n", srv.GetError().Message().c_str());
    return 1;
  }
  // Writes the certificate the server actually uses, whether it was supplied or generated, so a
  // client can trust it.
  if (!writeCert.empty()) {
    std::ofstream out(writeCert, std::ios::binary);
    out << (*srv)->CertificatePEM();
    if (!out) {
      return fail("cannot write " + writeCert);
    }
  }
  // This address and key are printed on stdout, and the flush pushes them out at once even when
  // stdout is a pipe.
  std::printf("listening on %s\npublic key %s\n", (*srv)->Addr().c_str(),
              (*srv)->PublicKeyBase64().c_str());
  if (!(*srv)->TunName().empty()) {
    std::printf("tun %s\n", (*srv)->TunName().c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  // Because SIGINT and SIGTERM were blocked before any thread started, they stay pending for this
  // call. The main thread sleeps here until one arrives and then stops the server.
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "brisk1server: stopping on signal %d\n", sig);
  (*srv)->Stop();
  return 0;
}
