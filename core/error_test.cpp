#include "core/error.h"

#include <gtest/gtest.h>

namespace lumvale {
namespace {

Result<int> inner() { return fail("missing field `x` at line 1 column 2"); }
Result<int> middle() {
  LV_ASSIGN_OR_RETURN(int v, inner(), "Failed to parse config file");
  return v;
}
Result<void> outer() {
  LV_RETURN_IF_ERROR(middle(), "Failed to load");
  return {};
}

TEST(Error, context_is_added_on_the_way_out) {
  auto r = outer();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Failed to load: Failed to parse config file: missing field `x` at line 1 column 2");
  EXPECT_EQ(r.error().message(), "missing field `x` at line 1 column 2");
  EXPECT_EQ(r.error().outer(), "Failed to load");

  Error e = Error::from_errno(ENOENT, "/x");
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.display(), "/x: No such file or directory");
}

}  // namespace
}  // namespace lumvale
