// The null-safe release of library memory.
#include "base/memory.h"

#include <gtest/gtest.h>

namespace {

TEST(Memory, FreeTakesNull)
{
  vek_free(nullptr); // must not allocate (a leak the sanitizer build would report)
  vek_free(vek_realloc(nullptr, 16));
}

TEST(Memory, ReleaseForgetsTheBlock)
{
  char *block = static_cast<char *>(vek_realloc(nullptr, 8));
  vek_release(block);
  EXPECT_EQ(block, nullptr);
  vek_release(block); // a second release is harmless
  EXPECT_EQ(block, nullptr);
}

} // namespace
