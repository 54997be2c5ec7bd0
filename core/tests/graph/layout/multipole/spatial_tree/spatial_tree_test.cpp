#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "test_util.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

using quorvane::testing::bits;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();
// 1 / 16777215 rounded to f32: one step above 2^-24.
constexpr float k_unit_of_one = 5.960465e-8f;

SpatialTree built(const std::vector<Vec2>& positions) {
  SpatialTree tree;
  tree.build(positions);
  return tree;
}

std::vector<std::uint32_t> kids(const SpatialTree& tree, std::size_t v) {
  const auto view = tree.children_of(v);
  return {view.begin(), view.end()};
}

std::vector<std::size_t> bottom_up(const SpatialTree& tree,
                                   std::optional<std::size_t> start = std::nullopt) {
  std::vector<std::size_t> order;
  tree.traverse_bottom_up([&](std::size_t v) { order.push_back(v); }, start);
  return order;
}

std::vector<std::size_t> top_down(const SpatialTree& tree,
                                  std::optional<std::size_t> start = std::nullopt) {
  std::vector<std::size_t> order;
  tree.traverse_top_down([&](std::size_t v) { order.push_back(v); }, start);
  return order;
}

Pairs pairs_of(const SpatialTree& tree, std::size_t v) {
  Pairs pairs;
  tree.forall_ordered_pairs_of_children(
      v, [&](std::size_t a, std::size_t b) { pairs.emplace_back(a, b); });
  return pairs;
}

std::vector<std::uint32_t> inner_order(const SpatialTree& tree) {
  const auto order = tree.inner_nodes_bottom_up();
  return {order.begin(), order.end()};
}

std::vector<std::uint32_t> sorted_indices(const SpatialTree& tree) {
  std::vector<std::uint32_t> indices;
  for (const TreePoint& p : tree.points())
    indices.push_back(p.index);
  return indices;
}

std::uint32_t grid_x(const TreePoint& p) {
  return morton::decode(p.code);
}
std::uint32_t grid_y(const TreePoint& p) {
  return morton::decode(p.code >> 1);
}

// The bit patterns agree, or both are NaN.
::testing::AssertionResult same_float(float actual, float expected) {
  if (bits(actual) == bits(expected) || (std::isnan(actual) && std::isnan(expected)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " (0x" << std::hex << bits(actual)
                                       << ") != " << expected << " (0x" << bits(expected) << ")";
}

// ---------------------------------------------------------------------------------------------
// Degenerate inputs

TEST(SpatialTree, NoPointsIsAnInternalError) {
  SpatialTree tree;
  EXPECT_INTERNAL_ERROR(tree.build({}), "index out of bounds: the len is 0 but the index is 0");
}

TEST(SpatialTree, AnUnbuiltTreeHasNoNodes) {
  const SpatialTree tree;
  EXPECT_EQ(tree.root(), 0u);
  EXPECT_EQ(tree.inner_count(), 0u);
  EXPECT_TRUE(tree.points().empty());
  EXPECT_ANY_INTERNAL_ERROR(tree.node(0));
  EXPECT_ANY_INTERNAL_ERROR(bottom_up(tree));
}

struct SingleLeafCase {
  std::string name;
  std::vector<Vec2> positions;
  float size;
  Vec2 centre;
};

// With one code there is nothing to split: the tree is leaf 0 holding every point, and its size
// and centre come out of the leaf formula even when the square is empty or not finite.
TEST(SpatialTree, PointsSharingOneCodeFormASingleLeafRoot) {
  const float k = std::bit_cast<float>(std::uint32_t{0xB3000001});
  // One grid unit of the fallback extent, which stays at the most negative finite f32.
  const float fallback_unit = std::numeric_limits<float>::lowest() / 16777215.0f;
  const SingleLeafCase cases[] = {
      {"coincident", {{2, -1}, {2, -1}, {2, -1}}, 0.0f, {2, -1}},
      {"one point", {{5, 7}}, 0.0f, {5, 7}},
      {"one point at the origin", {{0, 0}}, 0.0f, {k, k}},
      {"all NaN", {{k_nan, k_nan}, {k_nan, k_nan}}, fallback_unit, {k_nan, k_nan}},
      {"all infinite", {{k_inf, k_inf}, {k_inf, k_inf}}, fallback_unit, {k_inf, k_inf}},
      // The centre offset is just over half a step below 1, so y rounds down.
      {"infinite x, equal y", {{k_inf, 1}, {k_inf, 1}}, 0.0f, {k_inf, 0.99999994f}},
      {"NaN and one finite point", {{k_nan, k_nan}, {3, 4}, {k_nan, 4}}, 0.0f, {3, 4}},
  };
  for (const SingleLeafCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.positions.size());
    const SpatialTree tree = built(c.positions);
    EXPECT_EQ(tree.root(), 0u);
    EXPECT_EQ(tree.inner_count(), 0u);
    const TreeNode& leaf = tree.node(0);
    EXPECT_EQ(leaf.level, 0u);
    EXPECT_EQ(leaf.child_count, 0u);
    EXPECT_EQ(leaf.first_point, 0u);
    EXPECT_EQ(leaf.point_count, n);
    EXPECT_TRUE(tree.children_of(0).empty());
    std::vector<std::uint32_t> expected_indices(n);
    for (std::uint32_t j = 0; j < n; ++j)
      expected_indices[j] = j;
    EXPECT_EQ(sorted_indices(tree), expected_indices);
    for (const TreePoint& p : tree.points())
      EXPECT_EQ(p.leaf, 0u);
    EXPECT_EQ(bottom_up(tree), std::vector<std::size_t>{0});
    EXPECT_EQ(top_down(tree), std::vector<std::size_t>{0});
    EXPECT_TRUE(pairs_of(tree, 0).empty());
    EXPECT_TRUE(same_float(tree.size(0), c.size));
    EXPECT_TRUE(same_float(tree.centre(0).x, c.centre.x));
    EXPECT_TRUE(same_float(tree.centre(0).y, c.centre.y));
  }
}

// ---------------------------------------------------------------------------------------------
// Quantisation

TEST(SpatialTree, SaturatingCastTruncatesAndClampsToTheU32Range) {
  const std::pair<float, std::uint32_t> cases[] = {
      {k_nan, 0},
      {-k_nan, 0},
      {-k_inf, 0},
      {-1e9f, 0},
      {-0.5f, 0},
      {-0.0f, 0},
      {0.99f, 0},
      {1.5f, 1},
      {16777215.0f, 16777215},
      {4294967040.0f, 4294967040u},  // the largest f32 below 2^32 still fits
      {4294967296.0f, 4294967295u},
      {1e30f, 4294967295u},
      {k_inf, 4294967295u},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(saturating_u32(value), expected) << value;
}

struct QuantiseCase {
  float d;
  float min_d;
  float extent;
  std::uint32_t expected;
};

const QuantiseCase k_quantise_cases[] = {
    {0.0f, 0.0f, 1.0f, 0},
    {1.0f, 0.0f, 1.0f, 16777215},
    {3.0f, 0.0f, 3.0f, 16777215},
    {0.7f, 0.0f, 0.7f, 16777215},
    {0.6f, 0.0f, 0.6f, 16777214},  // 0.6 * 16777215 rounds down in f32
    {0.1f, 0.0f, 1.0f, 1677721},
    {1.0f, -1.0f, 2.0f, 16777215},
    {0.5f, 0.0f, 1.0f, 8388607},
    {k_nan, 0.0f, 1.0f, 0},
    {1.0f, k_nan, 1.0f, 0},
    {3.0f, 3.0f, 0.0f, 0},  // zero extent: 0 / 0 is NaN
    {1.0f, 0.0f, -1.0f, 0},
    {1e38f, 0.0f, 1e38f, 4294967295u},  // the product overflows to infinity
    {0.0f, -k_inf, 1.0f, 4294967295u},
    {k_inf, 0.0f, k_inf, 0},
};

TEST(SpatialTree, QuantiseRoundsTheProductBeforeDividing) {
  for (const QuantiseCase& c : k_quantise_cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " from " << c.min_d << " over " << c.extent);
    EXPECT_EQ(quantise(c.d, c.min_d, c.extent), c.expected);
  }
}

// The tree quantises and encodes both axes at once; it must agree with the one-axis functions
// on the table above, on every kind of float (bit patterns drawn at random: NaN, infinities,
// subnormals, huge and tiny values) and near the saturation bounds.
TEST(SpatialTree, GridCodeIsQuantiseAndEncodeOfEachAxis) {
  std::vector<std::array<float, 3>> cases;  // d, min_d, extent
  for (const QuantiseCase& c : k_quantise_cases)
    cases.push_back({c.d, c.min_d, c.extent});
  std::mt19937 random(99);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  for (int k = 0; k < 200000; ++k) {
    cases.push_back({std::bit_cast<float>(any_bits(random)), std::bit_cast<float>(any_bits(random)),
                     std::bit_cast<float>(any_bits(random))});
    // Ordinary drawings, and quotients near 2^31, 2^32 and the largest f32 below 2^32.
    const float extent = std::ldexp(fraction(random), static_cast<int>(any_bits(random) % 40) - 20);
    const float scale = std::ldexp(1.0f, static_cast<int>(any_bits(random) % 10));
    cases.push_back({fraction(random) * extent, 0.0f, extent});
    cases.push_back({fraction(random) * extent * scale * 256.0f, 0.0f, extent});
  }
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    // Pair each case's x with the next case's y.
    const auto [dx, min_x, extent] = cases[i];
    const Vec2 p{dx, cases[i + 1][0]};
    const Vec2 min{min_x, cases[i + 1][1]};
    const std::uint32_t gx = quantise(p.x, min.x, extent);
    const std::uint32_t gy = quantise(p.y, min.y, extent);
    const GridCode g = grid_code(p, min, extent);
    ASSERT_EQ(g.x, gx) << p.x << " from " << min.x << " over " << extent;
    ASSERT_EQ(g.y, gy) << p.y << " from " << min.y << " over " << extent;
    ASSERT_EQ(g.code, morton::encode(gx, gy));
  }
}

// The box is the sequential NaN-skipping folds in index order whatever the number of points,
// the place of NaNs, and ties of +0 and -0 (where the first one stays). Values from a small set
// make such ties, and equal extremes, common.
TEST(SpatialTree, BoundingBoxIsTheSequentialFoldOfEachAxis) {
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, -2.5f, k_nan, k_inf, -k_inf};
  std::mt19937 random(99);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
  std::uniform_int_distribution<std::size_t> count(1, 40);
  for (int round = 0; round < 20000; ++round) {
    std::vector<Vec2> positions(count(random));
    // Some rounds keep to the zeros and one other value, so that ties decide the result.
    const std::size_t range = round % 2 == 0 ? std::size(values) - 1 : 2;
    std::uniform_int_distribution<std::size_t> narrow(0, range);
    for (Vec2& p : positions)
      p = {values[narrow(random)], values[narrow(random)]};
    if (round % 5 == 0) positions[pick(random) % positions.size()].x = k_nan;
    Vec2 min = positions[0];
    Vec2 max = positions[0];
    for (const Vec2 p : positions) {
      min = {min_num(min.x, p.x), min_num(min.y, p.y)};
      max = {max_num(max.x, p.x), max_num(max.y, p.y)};
    }
    for (const support::InstructionSet set : testing::supported_sets()) {
      const Box box = bounding_box(positions, set);
      SCOPED_TRACE(::testing::Message() << testing::name_of(set) << ", round " << round << ", "
                                        << positions.size() << " points");
      ASSERT_TRUE(same_float(box.min.x, min.x));
      ASSERT_TRUE(same_float(box.min.y, min.y));
      ASSERT_TRUE(same_float(box.max.x, max.x));
      ASSERT_TRUE(same_float(box.max.y, max.y));
    }
  }
}

TEST(SpatialTree, TheNarrowAxisUsesPartOfTheGrid) {
  // A vertical line: the square's side is the y range, and every x grid coordinate is 0.
  const SpatialTree tree = built({{3, 0.5f}, {3, -1}, {3, 2}, {3, 0}});
  for (const TreePoint& p : tree.points())
    EXPECT_EQ(grid_x(p), 0u) << p.index;
  EXPECT_EQ(sorted_indices(tree), (std::vector<std::uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(grid_y(tree.point(0)), 0u);
  EXPECT_EQ(grid_y(tree.point(3)), 16777215u);

  // A wide box: y spans half the square.
  const SpatialTree wide = built({{0, 0}, {2, 1}});
  EXPECT_EQ(grid_x(wide.point(1)), 16777215u);
  EXPECT_EQ(grid_y(wide.point(1)), 8388607u);
}

TEST(SpatialTree, NaNCoordinatesLeaveTheSquareAloneAndQuantiseToZero) {
  // The NaN point comes first, so both folds start from a NaN.
  const SpatialTree tree = built({{k_nan, k_nan}, {0, 0}, {k_nan, 0.5f}, {1, 1}, {0.25f, k_nan}});
  const SpatialTree plain = built({{0, 0}, {1, 1}});
  for (const TreePoint& p : tree.points()) {
    SCOPED_TRACE(p.index);
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {0, 0}, {0, 0}, {0, 8388607}, {16777215, 16777215}, {4194303, 0}};
    EXPECT_EQ(grid_x(p), expected[p.index].first);
    EXPECT_EQ(grid_y(p), expected[p.index].second);
  }
  EXPECT_EQ(bits(tree.size(tree.root())), bits(plain.size(plain.root())));
  EXPECT_EQ(tree.centre(tree.root()), plain.centre(plain.root()));
}

// Coordinates near the f32 limit overflow the grid product and saturate to a full 32-bit grid
// coordinate, so the root sits at level 32, where the whole code is the cell offset.
TEST(SpatialTree, SaturatedCoordinatesReachLevel32) {
  const SpatialTree tree = built({{0, 0}, {1e38f, 0}, {0, 1}});
  EXPECT_EQ(tree.point(2).code, 0x5555555555555555u);
  const TreeNode& root = tree.node(tree.root());
  EXPECT_EQ(root.level, 32u);
  EXPECT_EQ(root.point_count, 3u);
  EXPECT_EQ(root.first_point, 0u);
  EXPECT_EQ(tree.size(tree.root()), k_inf);  // 2^32 grid units of 1e38 / 16777215
  EXPECT_EQ(tree.centre(tree.root()).x, k_inf);
}

// ---------------------------------------------------------------------------------------------
// Small trees, exactly

TEST(SpatialTree, FourCornersMergeIntoOneRoot) {
  const SpatialTree tree = built({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  std::vector<std::uint64_t> codes;
  for (const TreePoint& p : tree.points())
    codes.push_back(p.code);
  EXPECT_EQ(codes, (std::vector<std::uint64_t>{0, 0x555555555555, 0xAAAAAAAAAAAA, 0xFFFFFFFFFFFF}));
  EXPECT_EQ(tree.root(), 4u);
  EXPECT_EQ(tree.inner_count(), 1u);
  EXPECT_EQ(tree.node(4).level, 24u);
  EXPECT_EQ(kids(tree, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(inner_order(tree), (std::vector<std::uint32_t>{4}));

  EXPECT_EQ(bits(tree.size(4)), bits(1.0000001f));
  EXPECT_EQ(tree.centre(4), (Vec2{0.5f, 0.5f}));
  const Vec2 corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (std::uint32_t leaf = 0; leaf < 4; ++leaf) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(bits(tree.size(leaf)), bits(k_unit_of_one));
    EXPECT_EQ(bits(tree.size(leaf)), bits(std::ldexp(1.0f, -24)) + 1);
    // Bit-exact: the centre offset cancels half a grid unit exactly.
    EXPECT_EQ(tree.centre(leaf), corners[leaf]);
  }
}

TEST(SpatialTree, ThreePointsNestACloseSplitUnderTheRoot) {
  const SpatialTree tree = built({{0, 0}, {0.1f, 0}, {1, 1}});
  EXPECT_EQ(tree.root(), 4u);
  EXPECT_EQ(tree.inner_count(), 2u);

  const TreeNode& inner = tree.node(3);
  EXPECT_EQ(inner.level, 21u);
  EXPECT_EQ(kids(tree, 3), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(inner.first_point, 0u);
  EXPECT_EQ(inner.point_count, 2u);
  EXPECT_EQ(bits(tree.size(3)), bits(0.12500001f));

  const TreeNode& root = tree.node(4);
  EXPECT_EQ(root.level, 24u);
  EXPECT_EQ(kids(tree, 4), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(root.first_point, 0u);
  EXPECT_EQ(root.point_count, 3u);
  EXPECT_EQ(bits(tree.size(4)), bits(1.0000001f));
  EXPECT_EQ(tree.centre(4), (Vec2{0.5f, 0.5f}));

  // Inner nodes in post-order: the first child's subtree, then the node itself.
  EXPECT_EQ(inner_order(tree), (std::vector<std::uint32_t>{3, 4}));

  EXPECT_EQ(bottom_up(tree), (std::vector<std::size_t>{0, 1, 3, 2, 4}));
  EXPECT_EQ(top_down(tree), (std::vector<std::size_t>{4, 3, 0, 1, 2}));
  EXPECT_EQ(bottom_up(tree, 3), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(top_down(tree, 3), (std::vector<std::size_t>{3, 0, 1}));
  EXPECT_EQ(bottom_up(tree, 2), (std::vector<std::size_t>{2}));
}

TEST(SpatialTree, CoincidentPointsShareOneLeaf) {
  const SpatialTree tree = built({{2, 0}, {0, 0}, {0, 0}, {2, 1}});
  EXPECT_EQ(sorted_indices(tree), (std::vector<std::uint32_t>{1, 2, 0, 3}));
  const TreeNode& leaf = tree.node(0);
  EXPECT_EQ(leaf.point_count, 2u);
  EXPECT_EQ(tree.point(0).leaf, 0u);
  EXPECT_EQ(tree.point(1).leaf, 0u);
  EXPECT_EQ(tree.point(2).leaf, 2u);
  EXPECT_EQ(tree.point(3).leaf, 3u);

  // The inner nodes are numbered from n in post-order: the smaller cell first.
  EXPECT_EQ(tree.root(), 5u);
  EXPECT_EQ(tree.node(5).level, 24u);
  EXPECT_EQ(kids(tree, 5), (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(tree.node(4).level, 23u);
  EXPECT_EQ(kids(tree, 4), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(tree.node(4).first_point, 2u);
  EXPECT_EQ(tree.node(4).point_count, 2u);
  EXPECT_EQ(tree.inner_count(), 2u);
  EXPECT_EQ(inner_order(tree), (std::vector<std::uint32_t>{4, 5}));
  // Index 1 is inside leaf 0's run and never names a node.
  const auto reached = top_down(tree);
  EXPECT_EQ(std::count(reached.begin(), reached.end(), 1u), 0);
}

TEST(SpatialTree, PairsOfChildrenComeInSlotOrder) {
  struct Case {
    std::string name;
    std::vector<Vec2> positions;
    std::size_t node;
    Pairs pairs;
  };
  const Case cases[] = {
      {"two", {{0, 0}, {1, 1}}, 2, {{0, 1}}},
      {"three", {{0, 0}, {1, 0}, {0, 1}}, 3, {{0, 1}, {0, 2}, {1, 2}}},
      {"four",
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
       4,
       {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
      {"nested", {{0, 0}, {0.1f, 0}, {1, 1}}, 4, {{3, 2}}},
      {"leaf", {{0, 0}, {1, 0}, {0, 1}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairs_of(built(c.positions), c.node), c.pairs);
  }
}

TEST(SpatialTree, AccessorsAreBoundsTested) {
  const SpatialTree tree = built({{0, 0}, {0.1f, 0}, {1, 1}});
  EXPECT_INTERNAL_ERROR(tree.node(6), "index out of bounds: the len is 6 but the index is 6");
  EXPECT_INTERNAL_ERROR(tree.point(3), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_ANY_INTERNAL_ERROR(tree.children_of(6));
  EXPECT_ANY_INTERNAL_ERROR(tree.size(6));
  EXPECT_ANY_INTERNAL_ERROR(tree.centre(6));
  EXPECT_ANY_INTERNAL_ERROR(bottom_up(tree, 6));
}

// ---------------------------------------------------------------------------------------------
// Invariants over generated point sets

// Checks every structural property a build promises, using only the public accessors.
void expect_well_formed(const SpatialTree& tree, const std::vector<Vec2>& positions) {
  const std::size_t n = positions.size();
  const auto points = tree.points();
  ASSERT_EQ(points.size(), n);

  // The same bounding square, folded independently.
  float min_x = k_nan, max_x = k_nan, min_y = k_nan, max_y = k_nan;
  for (const Vec2 p : positions) {
    if (!std::isnan(p.x)) {
      min_x = std::isnan(min_x) ? p.x : std::min(min_x, p.x);
      max_x = std::isnan(max_x) ? p.x : std::max(max_x, p.x);
    }
    if (!std::isnan(p.y)) {
      min_y = std::isnan(min_y) ? p.y : std::min(min_y, p.y);
      max_y = std::isnan(max_y) ? p.y : std::max(max_y, p.y);
    }
  }
  float extent = std::numeric_limits<float>::lowest();
  if (!std::isnan(max_x - min_x)) extent = std::max(extent, max_x - min_x);
  if (!std::isnan(max_y - min_y)) extent = std::max(extent, max_y - min_y);

  // Sorted points: a permutation, ascending codes, ties by index, codes from the positions.
  std::vector<bool> seen(n, false);
  for (std::size_t p = 0; p < n; ++p) {
    const TreePoint& tp = points[p];
    ASSERT_LT(tp.index, n);
    ASSERT_FALSE(seen[tp.index]) << "point " << tp.index << " appears twice";
    seen[tp.index] = true;
    const Vec2 pos = positions[tp.index];
    ASSERT_EQ(grid_x(tp), quantise(pos.x, min_x, extent)) << tp.index;
    ASSERT_EQ(grid_y(tp), quantise(pos.y, min_y, extent)) << tp.index;
    if (p > 0) {
      ASSERT_LE(points[p - 1].code, tp.code) << p;
      if (points[p - 1].code == tp.code) {
        ASSERT_LT(points[p - 1].index, tp.index) << p;
      }
    }
  }

  // Leaves: each run of equal codes, named by its first sorted position.
  std::vector<std::uint32_t> leaves;
  for (std::size_t p = 0; p < n; ++p) {
    if (p == 0 || points[p - 1].code != points[p].code) leaves.push_back(p);
    ASSERT_EQ(points[p].leaf, leaves.back()) << p;
  }
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    const TreeNode& leaf = tree.node(leaves[k]);
    const std::uint32_t end = k + 1 < leaves.size() ? leaves[k + 1] : n;
    ASSERT_EQ(leaf.level, 0u);
    ASSERT_EQ(leaf.child_count, 0u);
    ASSERT_EQ(leaf.first_point, leaves[k]);
    ASSERT_EQ(leaf.point_count, end - leaves[k]);
  }

  // Structure, walked top-down from the root.
  const TreeNode& root = tree.node(tree.root());
  ASSERT_EQ(root.first_point, 0u);
  ASSERT_EQ(root.point_count, n);
  std::vector<std::size_t> reached = top_down(tree);
  std::vector<std::uint32_t> inner_order;  // post-order
  std::vector<std::uint32_t> reached_leaves;
  const auto walk = [&](auto&& self, std::uint32_t v) -> void {
    const TreeNode& node = tree.node(v);
    if (node.child_count == 0) {
      reached_leaves.push_back(v);
      return;
    }
    ASSERT_GE(node.child_count, 2u);
    ASSERT_LE(node.child_count, 4u);
    ASSERT_GE(node.level, 1u);
    ASSERT_LE(node.level, 32u);
    const auto children = kids(tree, v);
    const std::uint64_t cell =
        node.level == 32 ? 0 : points[node.first_point].code >> 2 * node.level;
    std::uint32_t next_point = node.first_point;
    int last_sub_cell = -1;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const TreeNode& child = tree.node(children[i]);
      SCOPED_TRACE(::testing::Message() << "node " << v << " child " << children[i]);
      ASSERT_LT(child.level, node.level);
      ASSERT_EQ(child.first_point, next_point);
      ASSERT_GE(child.point_count, 1u);
      next_point += child.point_count;
      const std::uint64_t code = points[child.first_point].code;
      const int sub_cell = static_cast<int>((code >> 2 * (node.level - 1)) & 3);
      ASSERT_GT(sub_cell, last_sub_cell) << "children share a sub-cell or are out of order";
      last_sub_cell = sub_cell;
      // Every point of the child lies in the parent's cell.
      for (std::uint32_t p = child.first_point; p < child.first_point + child.point_count; ++p) {
        if (node.level < 32) {
          ASSERT_EQ(points[p].code >> 2 * node.level, cell) << p;
        }
      }
      self(self, children[i]);
    }
    inner_order.push_back(v);
    ASSERT_EQ(next_point, node.first_point + node.point_count);
  };
  walk(walk, static_cast<std::uint32_t>(tree.root()));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(reached_leaves, leaves);  // every leaf once, in code order
  ASSERT_EQ(reached.size(), leaves.size() + inner_order.size());
  std::sort(reached.begin(), reached.end());
  ASSERT_TRUE(std::adjacent_find(reached.begin(), reached.end()) == reached.end());

  // Every reachable inner node counts once, and they are numbered n, n + 1, ... in post-order.
  ASSERT_EQ(tree.inner_count(), inner_order.size());
  for (std::size_t k = 0; k < inner_order.size(); ++k)
    ASSERT_EQ(inner_order[k], n + k);
  ASSERT_EQ(inner_order, std::vector<std::uint32_t>(tree.inner_nodes_bottom_up().begin(),
                                                    tree.inner_nodes_bottom_up().end()));

  // Sizes double per level; centres sit within their cells.
  if (!(extent > 0) || !std::isfinite(extent)) return;
  const float unit = tree.size(leaves.front());
  for (const std::uint32_t leaf : leaves) {
    ASSERT_EQ(bits(tree.size(leaf)), bits(unit));
    const Vec2 c = tree.centre(leaf);
    for (std::uint32_t p = leaf; p < leaf + tree.node(leaf).point_count; ++p) {
      const Vec2 pos = positions[points[p].index];
      // Half a grid unit, plus the rounding of the offsets from the corner, plus the fixed offset
      // of about -2^-25 that every centre carries, which exceeds a unit in a small drawing.
      const float tol_x = 2 * unit + 1e-6f * (std::abs(pos.x) + std::abs(min_x)) + 0x1p-24f;
      const float tol_y = 2 * unit + 1e-6f * (std::abs(pos.y) + std::abs(min_y)) + 0x1p-24f;
      if (!std::isnan(pos.x)) {
        ASSERT_NEAR(c.x, pos.x, tol_x) << points[p].index;
      }
      if (!std::isnan(pos.y)) {
        ASSERT_NEAR(c.y, pos.y, tol_y) << points[p].index;
      }
    }
  }
  for (const std::size_t v : reached) {
    const TreeNode& node = tree.node(v);
    ASSERT_EQ(bits(tree.size(v)), bits(std::ldexp(unit, static_cast<int>(node.level)))) << v;
    for (const std::uint32_t child : kids(tree, v)) {
      const Vec2 d = tree.centre(child) - tree.centre(v);
      const float reach = (tree.size(v) - tree.size(child)) * 0.5f * 1.0001f + 1e-5f;
      ASSERT_LE(std::abs(d.x), reach) << v << " -> " << child;
      ASSERT_LE(std::abs(d.y), reach) << v << " -> " << child;
    }
  }
}

enum class Shape { uniform, few_values, clusters, with_nan };

std::vector<Vec2> generate(Shape shape, std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
  std::uniform_int_distribution<int> pick(0, 4);
  std::vector<Vec2> positions;
  for (std::size_t j = 0; j < n; ++j) {
    Vec2 p{uniform(rng), uniform(rng)};
    switch (shape) {
      case Shape::uniform:
        break;
      case Shape::few_values:  // many exact duplicates
        p = {static_cast<float>(pick(rng)), static_cast<float>(pick(rng))};
        break;
      case Shape::clusters:  // tight clusters: deep, compressed chains of single sub-cells
        if (pick(rng) < 3) p = Vec2{3.0f, -2.0f} + Vec2{p.x * 1e-5f, p.y * 1e-5f};
        if (pick(rng) == 0) p = p * 1e-3f;
        break;
      case Shape::with_nan:
        if (pick(rng) == 0) p.x = k_nan;
        if (pick(rng) == 0) p.y = k_nan;
        if (pick(rng) == 0) p = positions.empty() ? p : positions[j / 2];
        break;
    }
    positions.push_back(p);
  }
  return positions;
}

TEST(SpatialTree, GeneratedPointSetsBuildWellFormedTrees) {
  std::mt19937 rng(20240611);
  const Shape shapes[] = {Shape::uniform, Shape::few_values, Shape::clusters, Shape::with_nan};
  const std::size_t sizes[] = {2, 3, 5, 17, 150, 1000};
  SpatialTree reused;  // also shows that a rebuild leaves nothing behind from a larger build
  for (const Shape shape : shapes) {
    for (const std::size_t n : sizes) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message()
                     << "shape " << static_cast<int>(shape) << " n " << n << " round " << round);
        const std::vector<Vec2> positions = generate(shape, n, rng);
        SpatialTree fresh;
        fresh.build(positions);
        expect_well_formed(fresh, positions);
        if (::testing::Test::HasFatalFailure()) return;
        reused.build(positions);
        expect_well_formed(reused, positions);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(reused.root(), fresh.root());
        ASSERT_EQ(top_down(reused), top_down(fresh));
        for (const std::size_t v : top_down(fresh)) {
          ASSERT_EQ(bits(reused.size(v)), bits(fresh.size(v)));
          ASSERT_EQ(bits(reused.centre(v).x), bits(fresh.centre(v).x));
          ASSERT_EQ(bits(reused.centre(v).y), bits(fresh.centre(v).y));
        }
      }
    }
  }
}

// Every node's size and centre, bit for bit, against the formula worked one step at a time:
// 2^level grid units, and the corner (the first point's grid point with the low `level` bits
// cleared, converted from a 64-bit integer) times the unit, plus the offset, plus the minimum,
// plus half the size. Saturated grid coordinates reach 2^32 - 1, past the range a 32-bit signed
// conversion covers, while a huge but finite unit keeps their centres finite. Every set's linking
// pass, each of which places the cells with its own lane layer.
TEST(SpatialTree, SizesAndCentresOfEverySetFollowTheCellFormula) {
  const float k = std::bit_cast<float>(std::uint32_t{0xB3000001});
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    std::vector<Vec2> positions;
  };
  const Case cases[] = {
      {"uniform", generate(Shape::uniform, 400, rng)},
      {"clusters", generate(Shape::clusters, 400, rng)},
      {"with NaN", generate(Shape::with_nan, 400, rng)},
      {"odd extent", {{0.3f, -0.1f}, {0.7f, 0.2f}, {0.1f, 0.6f}, {0.69f, 0.61f}, {0.2f, 0.2f}}},
      {"saturated x", {{0, 0}, {1e35f, 0}, {0, 1}, {3e34f, 2}, {1e35f, 5e34f}}},
      {"saturated both", {{0, 0}, {1e35f, 1e35f}, {1e35f, 0}, {0, 1e35f}, {1, 1}, {5e34f, 1}}},
  };
  for (const Case& c : cases) {
    const auto [min, max] = bounding_box(c.positions);
    const float extent = std::max(max.x - min.x, max.y - min.y);
    const float unit = extent / 16777215.0f;
    for (const support::InstructionSet set : testing::supported_sets()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << testing::name_of(set));
      SpatialTree tree;
      tree.build(c.positions, set);
      for (const std::size_t v : top_down(tree)) {
        SCOPED_TRACE(v);
        const TreeNode& node = tree.node(v);
        const std::uint64_t code = tree.point(node.first_point).code;
        const std::uint64_t keep = ~((std::uint64_t{1} << node.level) - 1);
        const auto corner_x = static_cast<float>(morton::decode(code) & keep);
        const auto corner_y = static_cast<float>(morton::decode(code >> 1) & keep);
        const float size = static_cast<float>(std::uint64_t{1} << node.level) * unit;
        const float half = size * 0.5f;
        EXPECT_TRUE(same_float(tree.size(v), size));
        EXPECT_TRUE(same_float(tree.centre(v).x, corner_x * unit + k + min.x + half));
        EXPECT_TRUE(same_float(tree.centre(v).y, half + (corner_y * unit + k + min.y)));
      }
    }
  }
}

TEST(SpatialTree, RebuildingAfterALargerSetMatchesAFreshTree) {
  std::mt19937 rng(5);
  SpatialTree tree;
  tree.build(generate(Shape::uniform, 500, rng));
  // Indices 1, 6 and 7 name no node here, so only clearing shows in them.
  const std::vector<Vec2> small = {{2, 0}, {0, 0}, {0, 0}, {2, 1}};
  tree.build(small);
  const SpatialTree fresh = built(small);
  EXPECT_EQ(tree.root(), fresh.root());
  EXPECT_EQ(tree.inner_count(), fresh.inner_count());
  for (std::size_t v = 0; v < 2 * small.size(); ++v) {
    SCOPED_TRACE(v);
    const TreeNode& a = tree.node(v);
    const TreeNode& b = fresh.node(v);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.child_count, b.child_count);
    EXPECT_EQ(a.first_point, b.first_point);
    EXPECT_EQ(a.point_count, b.point_count);
    EXPECT_EQ(kids(tree, v), kids(fresh, v));
  }
  for (const std::size_t v : top_down(fresh)) {
    EXPECT_EQ(bits(tree.size(v)), bits(fresh.size(v)));
    EXPECT_EQ(tree.centre(v), fresh.centre(v));
  }
  for (const std::size_t v : {1, 6, 7}) {
    SCOPED_TRACE(v);
    const TreeNode& cleared = tree.node(v);
    EXPECT_EQ(cleared.level, 0u);
    EXPECT_EQ(cleared.child_count, 0u);
    EXPECT_EQ(cleared.first_point, 0u);
    EXPECT_EQ(cleared.point_count, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// What the force iteration relies on from a rebuilt tree

TEST(SpatialTree, SplitLevelIsTheF32CeilingFormulaForEveryBitPosition) {
  for (std::uint32_t fsb = 0; fsb <= 64; ++fsb) {
    // Codes whose difference has its highest set bit just below fsb leading zeros.
    const std::uint64_t a = fsb == 64 ? 0 : std::uint64_t{1} << (63 - fsb);
    const float reference = std::ceil(static_cast<float>(fsb) * -0.5f + 32.0f);
    EXPECT_EQ(split_level(a, 0), static_cast<std::uint32_t>(reference)) << "fsb " << fsb;
  }
}

// Every field of two trees agrees: points, node records, child slots, centres and sizes of the
// nodes on the tree, the root, and the post-order of the inner nodes.
void expect_same_tree(const SpatialTree& tree, const SpatialTree& fresh) {
  ASSERT_EQ(tree.points().size(), fresh.points().size());
  for (std::size_t t = 0; t < fresh.points().size(); ++t) {
    ASSERT_EQ(tree.points()[t].code, fresh.points()[t].code) << "point " << t;
    ASSERT_EQ(tree.points()[t].index, fresh.points()[t].index) << "point " << t;
    ASSERT_EQ(tree.points()[t].leaf, fresh.points()[t].leaf) << "point " << t;
  }
  ASSERT_EQ(tree.root(), fresh.root());
  ASSERT_EQ(tree.inner_count(), fresh.inner_count());
  for (std::size_t v = 0; v < fresh.nodes().size(); ++v) {
    const TreeNode& a = tree.node(v);
    const TreeNode& b = fresh.node(v);
    ASSERT_EQ(a.level, b.level) << "node " << v;
    ASSERT_EQ(a.child_count, b.child_count) << "node " << v;
    ASSERT_EQ(a.first_point, b.first_point) << "node " << v;
    ASSERT_EQ(a.point_count, b.point_count) << "node " << v;
    ASSERT_EQ(kids(tree, v), kids(fresh, v)) << "node " << v;
  }
  for (const std::size_t v : top_down(fresh)) {
    ASSERT_EQ(bits(tree.size(v)), bits(fresh.size(v))) << "node " << v;
    ASSERT_EQ(tree.centre(v), fresh.centre(v)) << "node " << v;
  }
  const auto order = tree.inner_nodes_bottom_up();
  ASSERT_EQ(std::vector<std::uint32_t>(order.begin(), order.end()),
            std::vector<std::uint32_t>(fresh.inner_nodes_bottom_up().begin(),
                                       fresh.inner_nodes_bottom_up().end()));
}

// A rebuild over as many points starts from the previous sorted order; whatever that order,
// the tree must be the one a fresh build gives, equal codes still in index order.
TEST(SpatialTree, RebuildingOverMovedPointsMatchesAFreshTree) {
  std::mt19937 random(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t n = 3000;
  std::vector<Vec2> positions(n);
  for (Vec2& p : positions)
    p = {normal(random), normal(random)};
  // Some stacks of one point repeated, so that leaves hold several points.
  for (std::size_t k = 0; k < 200; ++k)
    positions[n - 1 - k] = positions[k % 7];

  struct Move {
    const char* name;
    float jitter;  // spread of the random step of every point
    bool shuffle;  // positions change places
    bool mirror;   // the drawing is mirrored, reversing much of the order
  };
  const Move moves[] = {
      {"unchanged", 0.0f, false, false},
      {"tiny steps", 1e-6f, false, false},
      {"small steps", 1e-3f, false, false},
      {"large steps", 0.5f, false, false},
      {"shuffled", 0.0f, true, false},
      {"mirrored", 0.0f, false, true},
      {"small steps again", 1e-3f, false, false},
      // Builds that give up on the previous order skip it in the next builds; the tree must not
      // depend on which builds skip, nor on when starting from it resumes.
      {"shuffled again", 0.0f, true, false},
      {"shuffled a third time", 0.0f, true, false},
      {"small steps after skipping", 1e-3f, false, false},
      {"small steps, skips over", 1e-3f, false, false},
      {"tiny steps, skips over", 1e-6f, false, false},
      {"tiny steps, resumed", 1e-6f, false, false},
  };
  SpatialTree tree;
  tree.build(positions);
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    for (Vec2& p : positions) {
      p.x += move.jitter * normal(random);
      p.y += move.jitter * normal(random);
      if (move.mirror) p.x = -p.x;
    }
    if (move.shuffle) std::shuffle(positions.begin(), positions.end(), random);
    tree.build(positions);
    expect_same_tree(tree, built(positions));
  }
}

// Every set's kernels build the scalar set's tree: fresh builds of generated point sets of sizes
// off the groups of eight, and rebuilds over moved points, which recode the previous order.
TEST(SpatialTree, EverySetBuildsTheScalarTree) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1e-3f);
  const Shape shapes[] = {Shape::uniform, Shape::few_values, Shape::clusters, Shape::with_nan};
  for (const Shape shape : shapes) {
    for (const std::size_t n : {2u, 7u, 8u, 13u, 150u, 1001u}) {
      std::vector<Vec2> positions = generate(shape, n, rng);
      for (const support::InstructionSet set : testing::supported_sets()) {
        SCOPED_TRACE(::testing::Message() << testing::name_of(set) << ", shape "
                                          << static_cast<int>(shape) << ", n " << n);
        std::vector<Vec2> moved = positions;
        SpatialTree tree;
        SpatialTree reference;
        for (int build = 0; build < 3; ++build) {
          tree.build(moved, set);
          reference.build(moved, support::InstructionSet::scalar);
          expect_same_tree(tree, reference);
          if (::testing::Test::HasFatalFailure()) return;
          for (Vec2& p : moved)
            p = {p.x + normal(rng), p.y + normal(rng)};
        }
      }
    }
  }
}

TEST(SpatialTree, InnerNodesBottomUpArePostOrderAndOnlyTreeNodesAreInTheTree) {
  std::mt19937 random(4);
  std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
  std::vector<Vec2> positions(500);
  for (Vec2& p : positions)
    p = {coordinate(random), coordinate(random)};
  const SpatialTree tree = built(positions);
  std::vector<std::uint32_t> inner;
  std::set<std::size_t> on_tree;
  for (const std::size_t v : top_down(tree))
    on_tree.insert(v);
  for (const std::size_t v : bottom_up(tree))
    if (tree.node(v).child_count != 0) inner.push_back(static_cast<std::uint32_t>(v));
  const auto order = tree.inner_nodes_bottom_up();
  EXPECT_EQ(std::vector<std::uint32_t>(order.begin(), order.end()), inner);
  for (std::size_t v = 0; v < tree.nodes().size() + 2; ++v)
    EXPECT_EQ(tree.in_tree(v), on_tree.count(v) == 1) << v;
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
