#include "cli/cmd/rozozid/select.h"

#include <set>

#include "cli/pkg/directory/snapshot.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace rozozid {

namespace {

// decodeRune reads one UTF-8 character of s at i and advances i. Returns -1
// (and advances one byte) for a byte that does not start a valid, shortest
// encoding of a scalar value.
long decodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  size_t n;
  long r;
  long min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    i++;
    return -1;
  }
  if (i + n > s.size()) {
    i++;
    return -1;
  }
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) {
      i++;
      return -1;
    }
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    i++;
    return -1;
  }
  i += n;
  return r;
}

bool inPairs(long r, long lo, long hi) { return r >= lo && r <= hi; }

// pairFold folds a letter of a block where capitals and small letters
// alternate: the capital sits at even code points (upperEven) or odd ones,
// its small letter right after it.
long pairFold(long r, bool upperEven) {
  bool even = r % 2 == 0;
  return even == upperEven ? r + 1 : r;
}

// foldRune maps r to one fixed member of its simple case folding orbit
// (Unicode CaseFolding.txt, status C and S), the small letter in all but a
// few orbits, so that two characters fold together exactly when their
// results are equal.
long foldRune(long r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  }
  switch (r) {
    case 0x00B5:
      return 0x03BC;  // MICRO SIGN -> mu
    case 0x0178:
      return 0x00FF;  // Y WITH DIAERESIS
    case 0x017F:
      return 's';  // LONG S
    case 0x01C4:
    case 0x01C5:
      return 0x01C6;  // DZ WITH CARON
    case 0x01C7:
    case 0x01C8:
      return 0x01C9;  // LJ
    case 0x01CA:
    case 0x01CB:
      return 0x01CC;  // NJ
    case 0x01F1:
    case 0x01F2:
      return 0x01F3;  // DZ
    case 0x0345:
      return 0x03B9;  // COMBINING GREEK YPOGEGRAMMENI -> iota
    case 0x0386:
      return 0x03AC;
    case 0x038C:
      return 0x03CC;
    case 0x03C2:
      return 0x03C3;  // final sigma
    case 0x03D0:
      return 0x03B2;  // beta symbol
    case 0x03D1:
    case 0x03F4:
      return 0x03B8;  // theta symbol, capital theta symbol
    case 0x03D5:
      return 0x03C6;  // phi symbol
    case 0x03D6:
      return 0x03C0;  // pi symbol
    case 0x03F0:
      return 0x03BA;  // kappa symbol
    case 0x03F1:
      return 0x03C1;  // rho symbol
    case 0x03F5:
      return 0x03B5;  // lunate epsilon
    case 0x04C0:
      return 0x04CF;  // palochka
    case 0x1E9B:
      return 0x1E61;  // long s with dot above
    case 0x1E9E:
      return 0x00DF;  // CAPITAL SHARP S
    case 0x1FBE:
      return 0x03B9;  // prosgegrammeni -> iota
    case 0x2126:
      return 0x03C9;  // OHM SIGN -> omega
    case 0x212A:
      return 'k';  // KELVIN SIGN
    case 0x212B:
      return 0x00E5;  // ANGSTROM SIGN
    default:
      break;
  }
  if (inPairs(r, 0x00C0, 0x00DE) && r != 0x00D7) {
    return r + 32;
  }
  if (inPairs(r, 0x0100, 0x012F) || inPairs(r, 0x0132, 0x0137) || inPairs(r, 0x014A, 0x0177) ||
      inPairs(r, 0x01DE, 0x01EF) || inPairs(r, 0x01F4, 0x01F5) || inPairs(r, 0x01F8, 0x021F) ||
      inPairs(r, 0x0222, 0x0233) || inPairs(r, 0x0246, 0x024F) || inPairs(r, 0x03D8, 0x03EF) ||
      inPairs(r, 0x0460, 0x0481) || inPairs(r, 0x048A, 0x04BF) || inPairs(r, 0x04D0, 0x052F) ||
      inPairs(r, 0x1E00, 0x1E95) || inPairs(r, 0x1EA0, 0x1EFF)) {
    return pairFold(r, true);
  }
  if (inPairs(r, 0x0139, 0x0148) || inPairs(r, 0x0179, 0x017E) || inPairs(r, 0x01CD, 0x01DC) ||
      inPairs(r, 0x04C1, 0x04CE)) {
    return pairFold(r, false);
  }
  if (inPairs(r, 0x0388, 0x038A)) {
    return r + 37;
  }
  if (inPairs(r, 0x038E, 0x038F)) {
    return r + 63;
  }
  if ((inPairs(r, 0x0391, 0x03A1) || inPairs(r, 0x03A3, 0x03AB)) || inPairs(r, 0x0410, 0x042F) ||
      inPairs(r, 0xFF21, 0xFF3A)) {
    return r + 32;
  }
  if (inPairs(r, 0x0400, 0x040F)) {
    return r + 80;
  }
  if (inPairs(r, 0x0531, 0x0556)) {
    return r + 48;
  }
  return r;
}

// dedupKey is the key under which gathered entries are told apart.
const std::string& dedupKey(const directory::ServerEntry& e) {
  return e.ID.empty() ? e.Endpoint : e.ID;
}

}  // namespace

bool geoMatches(std::string_view serverGeo, std::string_view wanted) {
  size_t i = 0;
  size_t j = 0;
  while (i < serverGeo.size() && j < wanted.size()) {
    size_t i0 = i;
    size_t j0 = j;
    long a = decodeRune(serverGeo, i);
    long b = decodeRune(wanted, j);
    if (a < 0 || b < 0) {
      // Bytes that are not UTF-8 match only themselves.
      if (a >= 0 || b >= 0 || serverGeo[i0] != wanted[j0]) {
        return false;
      }
      continue;
    }
    if (a != b && foldRune(a) != foldRune(b)) {
      return false;
    }
  }
  return i == serverGeo.size() && j == wanted.size();
}

platform::Result<directory::ServerEntry> resolveServer(const platform::Context& ctx,
                                                       const voucher::Claims& claims,
                                                       const std::string& serverID,
                                                       const std::string& serverGeo, bool insecure,
                                                       const fetchFunc& fetch) {
  if (!serverGeo.empty()) {
    return resolveByGeo(ctx, claims, serverGeo, insecure, fetch);
  }
  if (!serverID.empty()) {
    return resolveByID(ctx, claims, serverID, insecure, fetch);
  }
  return resolveFirst(ctx, claims, insecure, fetch);
}

platform::Result<directory::ServerEntry> resolveByGeo(const platform::Context& ctx,
                                                      const voucher::Claims& claims,
                                                      const std::string& geo, bool insecure,
                                                      const fetchFunc& fetch) {
  for (const directory::ServerEntry& s : claims.Servers) {
    if (geoMatches(s.Geo, geo)) {
      platform::Logf("[zarnvpn] server selected by geo={}: {} (fixed)", geo, s.Endpoint);
      return s;
    }
  }
  for (const std::string& url : claims.Resolvers) {
    if (std::optional<directory::ServerEntry> found =
            fetchAndFindGeo(ctx, url, geo, insecure, fetch)) {
      return std::move(*found);
    }
  }
  return platform::Wrapf(errGeoNotFound, "no server selected: geo {}: {}", platform::Quote(geo),
                         errGeoNotFound);
}

std::optional<directory::ServerEntry> fetchAndFindGeo(const platform::Context& ctx,
                                                      const std::string& url,
                                                      const std::string& geo, bool insecure,
                                                      const fetchFunc& fetch) {
  auto data = fetch(ctx, url, insecure);
  if (!data.Ok()) {
    platform::Logf("[zarnvpn] resolver {}: fetch error: {}", url, data.GetError());
    return std::nullopt;
  }
  auto snap = directory::ParseSnapshot(data.Value());
  if (!snap.Ok()) {
    platform::Logf("[zarnvpn] resolver {}: parse error: {}", url, snap.GetError());
    return std::nullopt;
  }
  platform::Logf("[zarnvpn] resolver {}: ok, got {} servers", url, snap->Servers.size());
  for (directory::ServerEntry& s : snap->Servers) {
    if (geoMatches(s.Geo, geo)) {
      platform::Logf("[zarnvpn] server selected by geo={}: {} (resolver {})", geo, s.Endpoint, url);
      return std::move(s);
    }
  }
  return std::nullopt;
}

platform::Result<directory::ServerEntry> resolveByID(const platform::Context& ctx,
                                                     const voucher::Claims& claims,
                                                     const std::string& serverID, bool insecure,
                                                     const fetchFunc& fetch) {
  for (const directory::ServerEntry& s : claims.Servers) {
    if (s.ID == serverID) {
      return s;
    }
  }
  // Every resolver is fetched before the search, even when an early one
  // already lists the server.
  auto gathered = fetchAllResolvers(ctx, claims.Resolvers, insecure, fetch);
  if (!gathered.Ok()) {
    return platform::Wrapf(gathered.GetError(),
                           "server {} not found in voucher; resolver fetch failed: {}",
                           platform::Quote(serverID), gathered.GetError());
  }
  for (directory::ServerEntry& s : gathered.Value()) {
    if (s.ID == serverID) {
      return std::move(s);
    }
  }
  return platform::Wrapf(errServerIDNotFound, "server with ID {}: {}", platform::Quote(serverID),
                         errServerIDNotFound);
}

platform::Result<directory::ServerEntry> resolveFirst(const platform::Context& ctx,
                                                      const voucher::Claims& claims, bool insecure,
                                                      const fetchFunc& fetch) {
  if (!claims.Servers.empty()) {
    return claims.Servers.front();
  }
  auto gathered = fetchAllResolvers(ctx, claims.Resolvers, insecure, fetch);
  if (!gathered.Ok()) {
    return platform::Wrapf(gathered.GetError(),
                           "no fixed servers in voucher; resolver fetch failed: {}",
                           gathered.GetError());
  }
  if (gathered->empty()) {
    return errNoServerFound;
  }
  return std::move(gathered->front());
}

platform::Result<std::vector<directory::ServerEntry>> fetchAllResolvers(
    const platform::Context& ctx, const std::vector<std::string>& resolvers, bool insecure,
    const fetchFunc& fetch) {
  std::set<std::string, std::less<>> seen;
  std::vector<directory::ServerEntry> gathered;
  platform::Error lastErr;
  for (const std::string& url : resolvers) {
    auto data = fetch(ctx, url, insecure);
    if (!data.Ok()) {
      platform::Logf("[zarnvpn] resolver {}: fetch error: {}", url, data.GetError());
      lastErr = data.GetError();
      continue;
    }
    auto snap = directory::ParseSnapshot(data.Value());
    if (!snap.Ok()) {
      platform::Logf("[zarnvpn] resolver {}: parse error: {}", url, snap.GetError());
      lastErr = snap.GetError();
      continue;
    }
    platform::Logf("[zarnvpn] resolver {}: ok, got {} servers", url, snap->Servers.size());
    for (directory::ServerEntry& s : snap->Servers) {
      if (seen.insert(dedupKey(s)).second) {
        gathered.push_back(std::move(s));
      }
    }
  }
  if (!gathered.empty() || lastErr.Ok()) {
    return gathered;
  }
  return lastErr;
}

}  // namespace rozozid
