#include <openssl/crypto.h>

#include <algorithm>

#include "protocol/brisk1/internal/handshake/handshake.h"
#include "protocol/brisk1/internal/handshake/handshake_internal.h"

namespace brisk1::handshake {

platform::Error ExportKeys(platform::TLSStream& conn, B1State& state) {
  // RFC 5705 (TLS 1.2) and RFC 8446 section 7.5 (TLS 1.3). The context is
  // passed as present and empty, so a TLS 1.2 PRF seed ends in 00 00.
  auto km = conn.ExportKeyingMaterial(ExporterLabel, ExporterContext, ExporterKeyLen);
  if (!km.Ok() || km->size() != ExporterKeyLen) {
    if (km.Ok()) {
      OPENSSL_cleanse(km->data(), km->size());
    }
    return errExporter;
  }
  auto at = km->begin();
  std::copy(at, at + 16, state.KCtrl.begin());
  std::copy(at + 16, at + 32, state.KMux.begin());
  std::copy(at + 32, at + 48, state.KRekey.begin());
  std::copy(at + 48, at + 64, state.KAuth.begin());
  OPENSSL_cleanse(km->data(), km->size());
  return platform::Error();
}

}  // namespace brisk1::handshake
