#include "platform/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

// With 4096-byte pages this is a 64 KiB file, so a fully resident mapping shows 64 kB of Rss.
constexpr size_t kPages = 16;

struct Resident {
  size_t rssKiB = 0;
  size_t anonKiB = 0;
};

// residentAt reads this process's smaps entry for the mapping at addr.
Resident residentAt(const void* addr) {
  Resident out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) {
    ADD_FAILURE() << "open smaps: " << std::strerror(errno);
    return out;
  }
  char line[1024];
  bool inside = false;
  auto want = reinterpret_cast<unsigned long>(addr);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    size_t kib = 0;
    // Only a mapping's header line matches all three fields. The Rss and Anonymous lines after it
    // fail here, so inside carries over to them.
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3) {
      // Reset on every header, so only the fields of the mapping that holds addr are taken.
      inside = start <= want && want < end;
      continue;
    }
    if (inside && std::sscanf(line, "Rss: %zu kB", &kib) == 1) {
      out.rssKiB = kib;
    } else if (inside && std::sscanf(line, "Anonymous: %zu kB", &kib) == 1) {
      out.anonKiB = kib;
    }
  }
  std::fclose(f);
  return out;
}

// A private mapping of a temporary file whose pages are all resident, as a
// library's code is after start-up.
class ReleaseStartupMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/rozozid-memory-XXXXXX";
    fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file lives on through fd and the mapping, so nothing is left in /tmp even if a test
    // fails.
    unlink(path);
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size = kPages * pageSize;
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i++) {
      // A varied pattern lets intact tell real data from the zero pages or wrong offsets a faulty
      // release would show.
      content[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(write(fd, content.data(), size), static_cast<ssize_t>(size));
  }
  void TearDown() override {
    if (base != nullptr) {
      munmap(base, size);
    }
    if (fd >= 0) {
      close(fd);
    }
  }

  // mapAll maps the file with prot, then touches every page.
  void mapAll(int prot) {
    base = static_cast<char*>(mmap(nullptr, size, prot, MAP_PRIVATE, fd, 0));
    ASSERT_NE(base, MAP_FAILED);
    // volatile keeps the reads, each of which faults one page in, so the whole mapping is resident
    // before the release.
    volatile char sum = 0;
    for (size_t i = 0; i < size; i += pageSize) {
      sum = static_cast<char>(sum + base[i]);
    }
  }

  bool intact() const {
    for (size_t i = 0; i < size; i++) {
      if (base[i] != static_cast<char>('a' + i % 26)) {
        return false;
      }
    }
    return true;
  }

  int fd = -1;
  size_t pageSize = 0;
  size_t size = 0;
  char* base = nullptr;
};

TEST_F(ReleaseStartupMemoryTest, LetsGoOfReadOnlyFilePagesAndReadsThemAgain) {
  mapAll(PROT_READ);
  ASSERT_EQ(residentAt(base).rssKiB, size / 1024);

  auto released = ReleaseStartupMemory();
  ASSERT_TRUE(released.Ok()) << released.GetError().Message();
  EXPECT_EQ(residentAt(base).rssKiB, 0u);
  // At least, not equal: the test binary's own read-only file mappings are released too and add to
  // the count.
  EXPECT_GE(released->codeBytes, size);
  // The pages come back from the file when read.
  EXPECT_TRUE(intact());
}

TEST_F(ReleaseStartupMemoryTest, KeepsWhatTheProcessWrote) {
  // Written, then made read-only: how the loader leaves relocated data.
  mapAll(PROT_READ | PROT_WRITE);
  // Writing a page gives the mapping a private anonymous copy of it. A mapping with Anonymous
  // above zero is skipped as a whole, so all 16 pages stay resident.
  std::memcpy(base + pageSize, "patched", 7);
  ASSERT_EQ(mprotect(base, size, PROT_READ), 0);
  ASSERT_GT(residentAt(base).anonKiB, 0u);

  ASSERT_TRUE(ReleaseStartupMemory().Ok());
  EXPECT_EQ(std::memcmp(base + pageSize, "patched", 7), 0);
  EXPECT_EQ(residentAt(base).rssKiB, size / 1024);
}

// A writable mapping fails the read-only check, so its pages stay even though none was written.
TEST_F(ReleaseStartupMemoryTest, KeepsWritableMappings) {
  mapAll(PROT_READ | PROT_WRITE);
  ASSERT_TRUE(ReleaseStartupMemory().Ok());
  EXPECT_EQ(residentAt(base).rssKiB, size / 1024);
  EXPECT_TRUE(intact());
}

}  // namespace
}  // namespace platform
