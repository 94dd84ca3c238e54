/*
 * Turns a runStatus into an indented JSON object ending in a newline and keeps it on disk.
 * statusFile::Write replaces the file atomically with statusJSON's text, and the destructor
 * deletes it. Only the first write failure is logged, so a bad path does not add a line at every
 * update.
 */
#include "cli/cmd/rozozid/status.h"

#include <fmt/chrono.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/log.h"

namespace rozozid {

std::string statusJSON(const runStatus& st) {
  // since is written in UTC to the second.
  nlohmann::json j = {
      {"state", st.state},
      {"server_endpoint", st.serverEndpoint},
      {"server_id", st.serverID},
      {"tun", st.tun},
      {"vpn_ip", st.vpnIP},
      {"since", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                            fmt::gmtime(std::chrono::system_clock::to_time_t(st.since)))},
      {"rx_bytes", st.rxBytes},
      {"tx_bytes", st.txBytes},
      {"rx_packets", st.rxPackets},
      {"tx_packets", st.txPackets},
      {"last_frame_age_s", nullptr},
      {"reconnects", st.reconnects},
      {"last_reason", st.lastReason},
  };
  // A negative age stays null. Otherwise the age is rounded to tenths: 1.26 gives 12.6, then 13,
  // then 1.3.
  if (st.lastFrameAgeS >= 0) {
    j["last_frame_age_s"] = std::round(st.lastFrameAgeS * 10) / 10;
  }
  // Server entries and reasons come from outside; the dump escapes what
  // JSON must, and replaces bytes that are not UTF-8.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

statusFile::~statusFile() {
  if (!path.empty()) {
    // A failed removal is ignored.
    platform::RemoveFile(path).Ok();
  }
}

void statusFile::Write(const runStatus& st) {
  if (path.empty()) {
    return;
  }
  // warned stays set after the first failure, even if later writes succeed.
  if (platform::Error err = platform::WritePrivateFileAtomic(path, statusJSON(st));
      err.Failed() && !warned) {
    warned = true;
    platform::Logf("[zarnvpn] status: {}", err);
  }
}

}  // namespace rozozid
