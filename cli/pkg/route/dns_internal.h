#pragma once

// The DNS backends and their seams: every function that touches a fixed path
// has a twin that takes the path, so tests run on temporary files.

#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/route/dns.h"
#include "platform/error.h"

namespace route {

inline constexpr const char* resolvBackupPath = "/etc/resolv.conf.zodoriz.bak";
inline constexpr const char* resolvedStubPath = "/run/systemd/resolve/stub-resolv.conf";

// resolvFiles names the live resolver file and its backup.
struct resolvFiles {
  std::string live;
  std::string backup;
};

// hostResolvFiles returns /etc/resolv.conf and its backup.
resolvFiles hostResolvFiles();

// detectDNSBackendAt returns "resolvectl" or "file" for this host, with the
// systemd-resolved stub file at stubPath.
std::string detectDNSBackendAt(const std::string& stubPath);

// applyDNSAt is ApplyDNS with the stub file and the resolver files given.
platform::Result<RestoreFunc> applyDNSAt(const std::string& ifName,
                                         const std::vector<std::string>& dns,
                                         const std::string& stubPath, const resolvFiles& files);

// applyDNSResolvectl sets dns as ifName's servers and ifName as the route for
// every domain; on a failed domain step it reverts the link at once.
platform::Result<RestoreFunc> applyDNSResolvectl(const std::string& ifName,
                                                 const std::vector<std::string>& dns);

// applyDNSFileAt rewrites the live resolver file of files to use dns, saving
// a backup first.
platform::Result<RestoreFunc> applyDNSFileAt(const resolvFiles& files,
                                             const std::vector<std::string>& dns);

// buildResolvConf returns the rewritten resolver file: a banner, one
// nameserver line per server, then every previous line that does not start
// with "nameserver" once trimmed.
std::string buildResolvConf(std::string_view previous, const std::vector<std::string>& dns);

// replaceFile gives path the content data without ever exposing a partial
// file: a symbolic link at path is followed to its final target, the data
// goes to a new file beside that target, is synced, gets the target's mode
// and owner (0644 less the umask when there is no target yet), and is renamed
// over it. On failure the temporary file is removed and the target is as it
// was. The error names the step and the reason. A target that cannot be
// renamed over because it is a mount point (EBUSY, EXDEV) is overwritten in
// place instead; a failure part-way then writes its old bytes back.
platform::Error replaceFile(const std::string& path, std::string_view data);

}  // namespace route
