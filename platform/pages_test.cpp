#include "platform/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {
namespace {

// residentPages counts the pages of p that are in memory (mincore); only
// the mapping itself is looked at, not what a sanitizer keeps beside it.
size_t residentPages(const Pages& p) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(p.Size() / page);
  EXPECT_EQ(::mincore(p.Data(), p.Size(), in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) {
    n += c & 1;
  }
  return n;
}

TEST(PagesTest, ReleaseGivesBackWholePagesAfterTheOffset) {
  constexpr size_t size = 8 << 20;
  Pages p(size);
  ASSERT_EQ(p.Size(), size);
  EXPECT_EQ(residentPages(p), 0u) << "untouched pages take no memory";
  std::memset(p.Data(), 0xAB, size);
  EXPECT_EQ(residentPages(p), size / 4096);

  // The page that holds byte 5000 is kept whole: from rounds up.
  p.Release(5000);
  EXPECT_EQ(residentPages(p), 2u);
  for (size_t i : {size_t{0}, size_t{4999}, size_t{8191}}) {
    EXPECT_EQ(p.Data()[i], 0xAB) << i;
  }
  for (size_t i : {size_t{8192}, size / 2, size - 1}) {
    EXPECT_EQ(p.Data()[i], 0) << i;
  }
  // Still usable.
  p.Data()[size - 1] = 7;
  EXPECT_EQ(p.Data()[size - 1], 7);
  p.Release(size);  // nothing to give back
  EXPECT_EQ(p.Data()[size - 1], 7);
}

}  // namespace
}  // namespace platform
