#include "graph/layout/multipole/expansion/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

using Grid = std::array<std::uint32_t, 2>;

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();
constexpr float k_denorm_min = std::numeric_limits<float>::denorm_min();

// What the kernels must give for one point: grid_code, which its own tests tie to quantise and
// morton::encode.
void expect_coded(const TreePoint& got, const Grid& got_grid, Vec2 p, std::uint32_t index, Vec2 min,
                  float extent) {
  const GridCode g = grid_code(p, min, extent);
  EXPECT_EQ(got.code, g.code) << p.x << ", " << p.y;
  EXPECT_EQ(got.index, index);
  EXPECT_EQ(got.leaf, 0u);
  EXPECT_EQ(got_grid, (Grid{g.x, g.y})) << p.x << ", " << p.y;
}

struct Frame {
  Vec2 min;
  float extent;
};

// Squares to quantise onto: ordinary ones, one where a coordinate's quotient is the coordinate
// itself, a zero, negative, infinite or NaN extent, an infinite or NaN corner, and drawings of
// any bits.
std::vector<Frame> frames(std::mt19937& random) {
  std::vector<Frame> result = {
      {{0.0f, 0.0f}, k_grid_steps}, {{0.0f, 0.0f}, 1.0f},   {{-1.0f, -3.0f}, 2.0f},
      {{0.0f, 0.0f}, 0.6f},         {{3.0f, 3.0f}, 0.0f},   {{0.0f, 0.0f}, -1.0f},
      {{0.0f, 0.0f}, 1e38f},        {{-k_inf, 0.0f}, 1.0f}, {{0.0f, k_nan}, 1.0f},
      {{0.0f, 0.0f}, k_inf},        {{0.0f, 0.0f}, k_nan},  {{-0.0f, -0.0f}, 1e-30f},
      {{1e-38f, -1e-38f}, 1e-40f},
  };
  std::uniform_int_distribution<std::uint32_t> any_bits;
  for (int k = 0; k < 40; ++k) {
    result.push_back(
        {{std::bit_cast<float>(any_bits(random)), std::bit_cast<float>(any_bits(random))},
         std::bit_cast<float>(any_bits(random))});
  }
  return result;
}

// Coordinates for a frame: its corner and far edge, NaN, infinities, signed zeros, any bits, and
// quotients near the saturation bounds (2^31, the largest f32 below 2^32, and beyond), which
// the frame of extent k_grid_steps meets exactly.
std::vector<Vec2> points_for(const Frame& f, std::size_t n, std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  const float hard[] = {f.min.x,       f.min.x + f.extent,
                        f.min.y,       k_nan,
                        -k_nan,        k_inf,
                        -k_inf,        0.0f,
                        -0.0f,         1e38f,
                        -1e38f,        k_denorm_min,
                        2147483520.0f, 2147483648.0f,
                        4294967040.0f, 4294967296.0f,
                        4294967808.0f};
  constexpr std::size_t k_hard = std::size(hard);
  std::vector<Vec2> result(n);
  // Every hard value on both axes first, then drawings of each kind.
  const auto coordinate = [&](float min_d, std::size_t k) {
    if (k < k_hard) return hard[k];
    switch (k % 3) {
      case 0:
        return std::bit_cast<float>(any_bits(random));
      case 1:
        return min_d + fraction(random) * f.extent;
      default:
        return min_d + fraction(random) * f.extent *
                           std::ldexp(1.0f, static_cast<int>(any_bits(random) % 10) + 6);
    }
  };
  for (std::size_t k = 0; k < n; ++k)
    result[k] = {coordinate(f.min.x, k), coordinate(f.min.y, k < k_hard ? k_hard - 1 - k : k + 1)};
  return result;
}

// Every set's coding kernels, each against grid_code (the portable coding), on counts that are
// whole groups of eight and of four, and that leave one, two or three points after them.
class PointCodes : public ::testing::TestWithParam<support::InstructionSet> {
 protected:
  void SetUp() override {
    if (!support::supported(GetParam())) GTEST_SKIP() << "not supported here";
  }
  std::mt19937 random{23};
};

INSTANTIATE_TEST_SUITE_P(
    EverySet, PointCodes,
    ::testing::Values(support::InstructionSet::scalar, support::InstructionSet::sse2,
                      support::InstructionSet::avx2, support::InstructionSet::neon),
    [](const auto& info) {
      return std::string(info.param == support::InstructionSet::scalar ? "scalar"
                         : info.param == support::InstructionSet::sse2 ? "sse2"
                         : info.param == support::InstructionSet::avx2 ? "avx2"
                                                                       : "neon");
    });

// Every lane of the kernels against grid_code, on a run that starts past the first point: the
// codes, indices and grid coordinates, the codes' union, and no grid entry outside the run.
TEST_P(PointCodes, InOrderCodesEveryLaneAsTheNarrowPath) {
  const expansion::Engine& kernels = expansion::engine(GetParam());
  constexpr std::uint32_t first = 8;
  constexpr Grid untouched = {0xDEADBEEF, 0xDEADBEEF};
  for (const Frame& f : frames(random)) {
    for (const std::size_t count : {64u, 63u, 62u, 61u, 5u, 3u}) {
      SCOPED_TRACE(::testing::Message() << f.min.x << ", " << f.min.y << " over " << f.extent
                                        << ", " << count << " points");
      std::vector<Vec2> positions(first, Vec2{1.0f, 1.0f});
      const std::vector<Vec2> run = points_for(f, count + 8, random);
      positions.insert(positions.end(), run.begin(), run.end());
      std::vector<Grid> grid(positions.size(), untouched);
      std::vector<TreePoint> out(count);
      const std::uint64_t any_bits = kernels.code_in_order(positions.data(), first, count, f.min,
                                                           f.extent, grid.data(), out.data());
      std::uint64_t expected_bits = 0;
      for (std::uint32_t k = 0; k < count; ++k) {
        expect_coded(out[k], grid[first + k], positions[first + k], first + k, f.min, f.extent);
        expected_bits |= grid_code(positions[first + k], f.min, f.extent).code;
      }
      EXPECT_EQ(any_bits, expected_bits);
      for (std::size_t j = 0; j < positions.size(); ++j) {
        if (j < first || j >= first + count) {
          EXPECT_EQ(grid[j], untouched) << j;
        }
      }
    }
  }
}

// The same by index, from points in a shuffled order whose codes and leaves are stale, written
// to another array and in place.
TEST_P(PointCodes, ByIndexCodesEveryLaneAsTheNarrowPath) {
  const expansion::Engine& kernels = expansion::engine(GetParam());
  for (const Frame& f : frames(random)) {
    for (const std::size_t n : {72u, 71u, 70u, 69u, 3u}) {
      SCOPED_TRACE(::testing::Message() << f.min.x << ", " << f.min.y << " over " << f.extent);
      const std::vector<Vec2> positions = points_for(f, n, random);
      std::vector<TreePoint> in(n);
      for (std::uint32_t j = 0; j < n; ++j)
        in[j] = TreePoint{0x0123456789ABCDEFull * j, j, 7 * j + 1};
      std::shuffle(in.begin(), in.end(), random);
      for (const bool in_place : {false, true}) {
        std::vector<Grid> grid(n);
        std::vector<TreePoint> out(n);
        std::vector<TreePoint> points = in;
        TreePoint* const to = in_place ? points.data() : out.data();
        ASSERT_TRUE(kernels.code_by_index(positions.data(), static_cast<std::uint32_t>(n),
                                          points.data(), n, f.min, f.extent, grid.data(), to));
        for (std::size_t k = 0; k < n; ++k)
          expect_coded(to[k], grid[in[k].index], positions[in[k].index], in[k].index, f.min,
                       f.extent);
      }
    }
  }
}

// An index out of range, at any place, stops the coding before its position is read; one just
// below n does not. Nineteen points reach every path: whole groups of eight and of four, and the
// three left over. Indices from 2^31 up would pass a signed comparison.
TEST_P(PointCodes, ByIndexRefusesAnIndexNotBelowN) {
  const expansion::Engine& kernels = expansion::engine(GetParam());
  constexpr std::uint32_t n = 19;
  const std::vector<Vec2> positions(n, Vec2{0.5f, 0.5f});
  std::vector<Grid> grid(n);
  std::vector<TreePoint> out(n);
  const std::uint32_t bad_indices[] = {n, n + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (std::size_t at = 0; at < n; ++at) {
    std::vector<TreePoint> in(n);
    for (std::uint32_t j = 0; j < n; ++j)
      in[j].index = n - 1 - j;
    EXPECT_TRUE(kernels.code_by_index(positions.data(), n, in.data(), n, {0.0f, 0.0f}, 1.0f,
                                      grid.data(), out.data()));
    for (const std::uint32_t bad : bad_indices) {
      in[at].index = bad;
      EXPECT_FALSE(kernels.code_by_index(positions.data(), n, in.data(), n, {0.0f, 0.0f}, 1.0f,
                                         grid.data(), out.data()))
          << "point " << at << ", index " << bad;
    }
  }
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
