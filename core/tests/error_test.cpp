#include "error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "test_util.hpp"

namespace quorvane {
namespace {

// Runs `call` and returns the internal error it throws.
template <class Call>
InternalError thrown_by(Call call) {
  try {
    call();
  } catch (const InternalError& error) {
    return error;
  }
  throw std::logic_error("no internal error was thrown");
}

void expect_raised_here(const InternalError& error, std::uint_least32_t line,
                        std::string_view description) {
  EXPECT_EQ(error.description(), description);
  EXPECT_STREQ(error.what(), error.description().c_str());
  // The location must be the test's call, not a line inside the error helpers.
  EXPECT_TRUE(std::string_view(error.where().file_name()).ends_with("error_test.cpp"))
      << error.where().file_name();
  EXPECT_EQ(error.where().line(), line);
}

TEST(InternalErrorTest, NamesTheCallersLocation) {
  const std::uint_least32_t check_line = __LINE__ + 1;
  const InternalError checked = thrown_by([] { check(false, "assertion failed: a < b"); });
  expect_raised_here(checked, check_line, "assertion failed: a < b");

  const std::uint_least32_t fail_line = __LINE__ + 1;
  const InternalError failed = thrown_by([] { fail("invalid internal graph"); });
  expect_raised_here(failed, fail_line, "invalid internal graph");

  const std::vector<int> items = {1, 2, 3};
  const std::uint_least32_t at_line = __LINE__ + 1;
  const InternalError out_of_range = thrown_by([&] { at(items, 3); });
  expect_raised_here(out_of_range, at_line, "index out of bounds: the len is 3 but the index is 3");
}

TEST(InternalErrorTest, PassingChecksAndInRangeAccessDoNotThrow) {
  EXPECT_NO_THROW(check(true, "assertion failed: true"));
  std::vector<int> items = {1, 2, 3};
  // `at` must hand out the element itself, so that writes through it land in the sequence.
  at(items, 2) = 7;
  EXPECT_EQ(items, (std::vector<int>{1, 2, 7}));
}

}  // namespace
}  // namespace quorvane
