/*
 * Checks how a file field turns its per-file limit and file count into one body limit.
 */
#include "core/fields/field_file.h"

#include <gtest/gtest.h>

#include <limits>

namespace kd::core {
namespace {

TEST(FileFieldTest, MaxBodySizeIsEveryFileAtItsLimitAndNeverWraps) {
  constexpr int64_t kMaxSafe = 9007199254740991;  // the largest limit a field may have
  struct Case {
    int64_t max_size;
    int64_t max_select;
    int64_t want;
  };
  // Zero size takes the default and zero count means one file; the last product, near 2^106, is
  // capped at the int64 maximum.
  for (const Case& c :
       {Case{0, 0, kDefaultFileMaxSize}, Case{1000, 3, 3000}, Case{kMaxSafe, 3, 3 * kMaxSafe},
        Case{kMaxSafe, kMaxSafe, std::numeric_limits<int64_t>::max()}}) {
    FileField f;
    f.MaxSize = c.max_size;
    f.MaxSelect = c.max_select;
    EXPECT_EQ(f.CalculateMaxBodySize(), c.want) << c.max_size << " x " << c.max_select;
  }
}

}  // namespace
}  // namespace kd::core
