#pragma once

// The status file of a run that stays connected: where it stands, for
// `cat` and `jq` and for whatever watches the tunnel. One JSON object,
// replaced whole at each change and every few seconds while the tunnel is
// up, removed at the end of the run.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace rozozid {

// runStatus is what the file says. state is "connecting", "up",
// "reconnecting" or "stopping"; since is when it entered that state.
struct runStatus {
  std::string state;
  std::string serverEndpoint;
  std::string serverID;
  std::string tun;
  std::string vpnIP;
  std::chrono::system_clock::time_point since;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t rxPackets = 0;
  uint64_t txPackets = 0;
  double lastFrameAgeS = -1;  // negative: no frame yet (written as null)
  uint64_t reconnects = 0;
  std::string lastReason;
};

// statusJSON is the file's content for st.
std::string statusJSON(const runStatus& st);

// statusFile writes st to path (nothing when path is empty); the first
// failure is logged, later ones are not. The destructor removes the file.
class statusFile {
 public:
  explicit statusFile(std::string path) : path(std::move(path)) {}
  ~statusFile();
  statusFile(const statusFile&) = delete;
  statusFile& operator=(const statusFile&) = delete;

  void Write(const runStatus& st);

 private:
  std::string path;
  bool warned = false;
};

}  // namespace rozozid
