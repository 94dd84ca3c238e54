#pragma once

// What FetchSnapshot's tests control: which fetcher program it runs.

#include <string>

#include "platform/error.h"

namespace directory {

// useFetcher makes FetchSnapshot run the program at path instead of the one
// found beside this program; "" goes back to that. Not for concurrent use
// with FetchSnapshot.
void useFetcher(std::string path);

// useProgramDir makes FetchSnapshot look for the fetcher as if this program
// were in dir; "" goes back to this program's own directory. Not for
// concurrent use with FetchSnapshot.
void useProgramDir(std::string dir);

// fetcherPath is the program FetchSnapshot runs: the one set by useFetcher,
// else <program dir>/../libexec/rozozid/rozozid-fetch if that is an
// executable file, else <program dir>/rozozid-fetch if that is. Fails with
// "directory fetch: <path>: not trusted: <why>" when anyone but root could
// have put the one found there or could change it
// (platform::CheckTrustedFile). When neither is there it returns the first,
// and starting it fails.
platform::Result<std::string> fetcherPath();

}  // namespace directory
