#include "graph/layout/multipole/spatial_tree/morton.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace quorvane::graph::layout::multipole::spatial_tree::morton {
namespace {

struct EncodeCase {
  std::uint32_t x;
  std::uint32_t y;
  std::uint64_t code;
};

TEST(Morton, EncodeInterleavesXIntoEvenAndYIntoOddBits) {
  const EncodeCase cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {0, 1, 2},
      {1, 1, 3},
      {3, 5, 0x27},  // x 011, y 101 -> y2 x2 y1 x1 y0 x0 = 100111
      {0xFFFFFF, 0, 0x555555555555},
      {0, 0xFFFFFF, 0xAAAAAAAAAAAA},
      {0xFFFFFF, 0xFFFFFF, 0xFFFFFFFFFFFF},
      {0x80000000, 0, std::uint64_t{1} << 62},
      {0, 0x80000000, std::uint64_t{1} << 63},
      {0xFFFFFFFF, 0, 0x5555555555555555},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " y " << c.y);
    EXPECT_EQ(encode(c.x, c.y), c.code);
  }
}

// The order the tree relies on: within a cell, (low x, low y), (high x, low y), (low x, high y),
// (high x, high y), and every point of one cell before any point of the next cell.
TEST(Morton, CodesFollowTheZOrderCurve) {
  EXPECT_LT(encode(0, 0), encode(1, 0));
  EXPECT_LT(encode(1, 0), encode(0, 1));
  EXPECT_LT(encode(0, 1), encode(1, 1));
  EXPECT_LT(encode(1, 1), encode(2, 0));
  EXPECT_LT(encode(0xFFFF, 0xFFFF), encode(0x10000, 0));
}

TEST(Morton, DecodeKeepsOnlyTheEvenBits) {
  EXPECT_EQ(decode(0), 0u);
  EXPECT_EQ(decode(0xAAAAAAAAAAAAAAAA), 0u);
  EXPECT_EQ(decode(0x5555555555555555), 0xFFFFFFFFu);
  EXPECT_EQ(decode(std::uint64_t{1} << 62), 0x80000000u);
  EXPECT_EQ(decode(0x27), 3u);
  EXPECT_EQ(decode(0x27 >> 1), 5u);
}

TEST(Morton, DecodeInvertsEncodeForBothCoordinates) {
  std::mt19937 rng(17);
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t x = rng();
    const std::uint32_t y = rng();
    const std::uint64_t code = encode(x, y);
    ASSERT_EQ(decode(code), x) << "x " << x << " y " << y;
    ASSERT_EQ(decode(code >> 1), y) << "x " << x << " y " << y;
  }
}

TEST(Morton, FirstSetBitCountsZerosAboveTheHighestSetBit) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 64},
      {1, 63},
      {2, 62},
      {3, 62},
      {std::uint64_t{1} << 32, 31},
      {0x555555555555, 17},
      {0x7FFFFFFFFFFFFFFF, 1},
      {std::uint64_t{1} << 63, 0},
      {0xFFFFFFFFFFFFFFFF, 0},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(first_set_bit(value), expected) << value;
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree::morton
