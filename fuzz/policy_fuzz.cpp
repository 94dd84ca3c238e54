// Fuzzes the server policy decoder, parsePolicy, with the input as the
// policy bytes of a server hello.
//
// Properties: decoding never fails and is the same twice; every value is
// trimmed, holds no line feed, and the list entries are not empty; written
// back as one statement per line (flags, lists, addresses) the record
// decodes to itself; the getters' joined lists split back at "," into the
// entries split at ",".

#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/strings.h"
#include "protocol/brisk1/mobile/session_internal.h"

namespace {

using brisk1::mobile::Policy;

bool samePolicy(const Policy& a, const Policy& b) {
  return a.VpnIP == b.VpnIP && a.Gateway == b.Gateway && a.Routes == b.Routes &&
         a.RoutesSet == b.RoutesSet && a.DNS == b.DNS && a.DNSSet == b.DNSSet;
}

void checkValue(const std::string& v, bool mayBeEmpty) {
  fuzz::check(mayBeEmpty || !v.empty(), "an empty list entry was kept");
  fuzz::check(platform::TrimSpace(v) == v, "a value is not trimmed: " + platform::Quote(v));
  fuzz::check(v.find('\n') == std::string::npos, "a value holds a line feed");
}

// encode writes a record as policy text, one statement per line.
std::string encode(const Policy& p) {
  std::string out;
  if (p.RoutesSet) {
    out += "ROUTES_SET=1\n";
  }
  if (p.DNSSet) {
    out += "DNS_SET=1\n";
  }
  for (const std::string& r : p.Routes) {
    out += "ROUTE=" + r + "\n";
  }
  for (const std::string& d : p.DNS) {
    out += "DNS=" + d + "\n";
  }
  out += "VPN_IP=" + p.VpnIP + "\nGATEWAY=" + p.Gateway + "\n";
  return out;
}

std::vector<std::string> splitAll(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    for (std::string& piece : platform::SplitString(e, ",")) {
      out.push_back(std::move(piece));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Policy p = brisk1::mobile::parsePolicy(bytes);
  fuzz::check(samePolicy(p, brisk1::mobile::parsePolicy(bytes)), "two decodings differ");

  checkValue(p.VpnIP, true);
  checkValue(p.Gateway, true);
  for (const std::string& r : p.Routes) {
    checkValue(r, false);
  }
  for (const std::string& d : p.DNS) {
    checkValue(d, false);
  }

  std::string text = encode(p);
  Policy again = brisk1::mobile::parsePolicy(std::vector<uint8_t>(text.begin(), text.end()));
  fuzz::check(samePolicy(p, again), "a decoded policy written back decodes differently:\n" + text);

  // What GetVpnPolicyRoutes and GetVpnPolicyDNS hand to the lifecycle.
  if (!p.Routes.empty()) {
    fuzz::check(
        platform::SplitString(platform::JoinStrings(p.Routes, ","), ",") == splitAll(p.Routes),
        "the joined routes do not split back into their entries");
  }
  if (!p.DNS.empty()) {
    fuzz::check(platform::SplitString(platform::JoinStrings(p.DNS, ","), ",") == splitAll(p.DNS),
                "the joined DNS servers do not split back into their entries");
  }
  return 0;
}
