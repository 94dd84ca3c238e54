#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/defer.h"

namespace platform {

namespace {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool candidate = false;  // read-only, private, file-backed
  size_t rssKiB = 0;
  size_t anonKiB = 0;
};

// parseHeader reads a mapping's first line in /proc/self/smaps,
// "start-end perms offset dev inode [path]"; it fails on the field lines
// that follow ("Rss:   12 kB").
bool parseHeader(const char* line, Mapping& m) {
  unsigned long start = 0;
  unsigned long end = 0;
  char perms[8] = {};
  unsigned long long offset = 0;
  char dev[32] = {};
  unsigned long inode = 0;
  int pathAt = 0;
  if (std::sscanf(line, "%lx-%lx %7s %llx %31s %lu %n", &start, &end, perms, &offset, dev, &inode,
                  &pathAt) < 6) {
    return false;
  }
  m = Mapping{};
  m.start = start;
  m.end = end;
  // Private (p), not writable; inode 0 means no file (stacks, [vdso]).
  m.candidate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != 0 &&
                line[pathAt] == '/';
  return true;
}

}  // namespace

Result<Released> ReleaseStartupMemory() {
  malloc_trim(0);

  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) {
    return Errorf("read /proc/self/smaps: {}", std::strerror(errno));
  }
  std::vector<Mapping> found;
  {
    auto closeFile = Defer([&] { std::fclose(f); });
    char line[512];
    Mapping current;  // not a candidate until a header is read
    auto finish = [&] {
      if (current.candidate && current.rssKiB > 0 && current.anonKiB == 0) {
        found.push_back(current);
      }
    };
    bool continued = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // A line longer than the buffer (a header with a long path) arrives
      // in pieces; the first one holds all that is read from it.
      bool piece = continued;
      size_t len = std::strlen(line);
      continued = len > 0 && line[len - 1] != '\n';
      if (piece) {
        continue;
      }
      size_t kib = 0;
      if (std::sscanf(line, "Rss: %zu kB", &kib) == 1) {
        current.rssKiB = kib;
      } else if (std::sscanf(line, "Anonymous: %zu kB", &kib) == 1) {
        current.anonKiB = kib;
      } else if (std::sscanf(line, "Locked: %zu kB", &kib) == 1) {
        // Locked pages must stay; madvise would refuse them anyway.
        if (kib > 0) {
          current.candidate = false;
        }
      } else if (Mapping next; parseHeader(line, next)) {
        finish();
        current = next;
      }
    }
    finish();
  }

  Released r;
  for (const Mapping& m : found) {
    if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      r.codeBytes += m.rssKiB * 1024;
      r.mappings++;
    }
  }
  return r;
}

}  // namespace platform
