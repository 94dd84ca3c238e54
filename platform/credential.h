#pragma once

// Credentials that systemd hands a service (LoadCredential=): read-only files
// in the directory named by CREDENTIALS_DIRECTORY, which only the service can
// read. A secret passed this way never sits in the environment, where every
// child process would inherit it, nor on a command line.

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

// maxCredentialBytes bounds what ReadCredential reads: a credential is a
// token, not a document.
inline constexpr size_t maxCredentialBytes = 64 * 1024;

// ReadCredential returns the bytes of credential name, or nothing when
// CREDENTIALS_DIRECTORY is unset or empty or holds no such file. A file that
// exists but cannot be read, or is longer than maxCredentialBytes, is an
// error: "credential NAME: <reason>".
Result<std::optional<std::string>> ReadCredential(const std::string& name);

}  // namespace platform
