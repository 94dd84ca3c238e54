#include "platform/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace platform {
namespace {

// privateKiB is this process's Private_Clean + Private_Dirty.
long privateKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  long total = 0;
  for (std::string key; in >> key;) {
    long kib = 0;
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> kib) {
      total += kib;
    }
  }
  return total;
}

TEST(PagesTest, ReleaseGivesBackWholePagesAfterTheOffset) {
  constexpr size_t size = 8 << 20;
  Pages p(size);
  ASSERT_EQ(p.Size(), size);
  const long before = privateKiB();
  std::memset(p.Data(), 0xAB, size);
  EXPECT_GE(privateKiB() - before, 7 << 10) << "writing should have made the pages ours";

  // The page that holds byte 5000 is kept whole: from rounds up.
  p.Release(5000);
  EXPECT_LT(privateKiB() - before, 1 << 10);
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
