/*
 * Checks Result<T>, which holds either a value or error text, and Status, its form without a
 * value. fail("...") converts to either one, and failure() carries an error over to a Result of
 * another type.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace plomix {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd number");
  return n / 2;
}

TEST(Result, CarriesValueOrText) {
  auto even = half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "odd number");
  EXPECT_EQ(odd.value_or(-1), -1);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  // Moving the result lets value() hand out a move-only value.
  auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = fail("broken");
  EXPECT_EQ(failed.error(), "broken");
  Result<std::string> passed_on = failed.failure();
  EXPECT_EQ(passed_on.error(), "broken");
}

}  // namespace
}  // namespace plomix
