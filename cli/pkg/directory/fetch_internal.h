#pragma once

// What FetchSnapshot's tests control: which fetcher program it runs.

#include <string>

namespace directory {

// useFetcher makes FetchSnapshot run the program at path instead of the one
// found beside this program; "" goes back to that. Not for concurrent use
// with FetchSnapshot.
void useFetcher(std::string path);

// fetcherPath is the program FetchSnapshot runs.
std::string fetcherPath();

}  // namespace directory
