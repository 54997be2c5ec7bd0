#include "graph/layout/multipole/expansion/expansion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/layout/multipole/expansion/awkward_points.hpp"
#include "graph/layout/multipole/expansion/bin_coeff.hpp"
#include "graph/layout/multipole/expansion/binomials.hpp"
#include "graph/layout/multipole/expansion/node_expansion.hpp"
#include "graph/layout/multipole/expansion/pair_ranges.hpp"
#include "rng.hpp"
#include "test_util.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

using spatial_tree::SpatialTree;
using spatial_tree::TreeNode;
using spatial_tree::TreePoint;
using testing::awkward_points;
using testing::bits;
using Cplx = std::complex<double>;

Cplx to_std(Complex c) {
  return {c.re, c.im};
}
Cplx widen(Vec2 v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y)};
}

bool all_zero(const Coefficients& record) {
  return std::all_of(record.begin(), record.end(), [](Complex c) { return c == Complex{}; });
}

// Compares against an independently evaluated closed form; the tolerance only absorbs rounding.
void expect_close(Complex actual, Cplx expected, const std::string& what) {
  const double tolerance = 1e-12 * std::max(1.0, std::abs(expected));
  EXPECT_NEAR(actual.re, expected.real(), tolerance) << what;
  EXPECT_NEAR(actual.im, expected.imag(), tolerance) << what;
}

// ---------------------------------------------------------------------------------------------
// Binomial table

TEST(BinCoeffTest, OrderEightHoldsPascalsTriangleWithZerosAboveTheDiagonal) {
  const BinCoeff binomials = BinCoeff::create(8);
  EXPECT_EQ(binomials.row_length, 9u);
  ASSERT_EQ(binomials.table.size(), 81u);
  const double row5[] = {1, 5, 10, 10, 5, 1, 0, 0, 0};
  for (std::size_t c = 0; c < 9; ++c)
    EXPECT_EQ(binomials.value(5, c), row5[c]) << "column " << c;
  EXPECT_EQ(binomials.value(2, 3), 0.0);
  EXPECT_EQ(binomials.value(8, 4), 70.0);
  EXPECT_EQ(binomials.value(8, 8), 1.0);
  EXPECT_EQ(binomials.value(0, 0), 1.0);
  EXPECT_EQ(binomials.value(0, 8), 0.0);
}

TEST(BinCoeffTest, SmallestOrders) {
  const BinCoeff order0 = BinCoeff::create(0);
  EXPECT_EQ(order0.row_length, 1u);
  EXPECT_EQ(order0.table, std::vector<double>{1.0});
  const BinCoeff order1 = BinCoeff::create(1);
  EXPECT_EQ(order1.table, (std::vector<double>{1.0, 0.0, 1.0, 1.0}));
}

TEST(BinCoeffTest, IndexBeyondTheTableIsAnInternalError) {
  const BinCoeff binomials = BinCoeff::create(8);
  EXPECT_INTERNAL_ERROR(binomials.value(9, 0), "assertion failed: row < row_count");
  // (0, 9) would land inside the table, on entry (1, 0).
  EXPECT_INTERNAL_ERROR(binomials.value(0, 9), "assertion failed: col < row_length");
  EXPECT_INTERNAL_ERROR(BinCoeff{}.value(0, 0), "assertion failed: col < row_length");
}

// The operators read their binomials from rows fixed at compile time; Pascal's rule at run time
// must give every entry of them, zeros above the diagonal included.
TEST(BinCoeffTest, HoldsTheOperatorsCompileTimeRows) {
  const BinCoeff binomials = BinCoeff::create(5);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c)
      EXPECT_EQ(binomials.value(r, c), k_binomial.c[r][c]) << "C(" << r << ", " << c << ")";
}

// ---------------------------------------------------------------------------------------------
// Expansion operators

TEST(ExpansionTest, SetupLeavesExactlyTwoZeroRecordsPerPointWhateverCameBefore) {
  const Coefficients junk{Complex{1, 2}, Complex{3, 4}, Complex{5, 6}, Complex{7, 8}};
  for (const std::size_t earlier : {0u, 4u, 6u, 13u}) {
    NodeExpansion expansion;
    expansion.multipoles.assign(earlier, junk);
    expansion.locals.assign(earlier, junk);
    expansion.binomials = BinCoeff::create(2);
    expansion.setup(3);
    ASSERT_EQ(expansion.multipoles.size(), 6u) << "earlier length " << earlier;
    ASSERT_EQ(expansion.locals.size(), 6u) << "earlier length " << earlier;
    EXPECT_TRUE(std::all_of(expansion.multipoles.begin(), expansion.multipoles.end(), all_zero));
    EXPECT_TRUE(std::all_of(expansion.locals.begin(), expansion.locals.end(), all_zero));
    ASSERT_TRUE(expansion.binomials.has_value());
    EXPECT_EQ(expansion.binomials->row_length, 9u);
  }
}

TEST(ExpansionTest, TranslationsBeforeSetupAreInternalErrors) {
  NodeExpansion expansion;
  expansion.multipoles.resize(2);
  expansion.locals.resize(2);
  const char* text = "assertion failed: binomials.has_value()";
  EXPECT_INTERNAL_ERROR(expansion.m2m({0, 0}, {1, 1}, 0, 1), text);
  EXPECT_INTERNAL_ERROR(expansion.m2l(0, 1, {0, 0}, {5, 5}), text);
  EXPECT_INTERNAL_ERROR(expansion.l2l({0, 0}, {1, 1}, 0, 1), text);
}

TEST(ExpansionTest, NodeIndicesAreBoundsTested) {
  NodeExpansion expansion;
  expansion.setup(2);
  const std::string text = "index out of bounds: the len is 4 but the index is 4";
  Vec2 displacement;
  EXPECT_INTERNAL_ERROR(expansion.p2m({1, 1}, {0, 0}, 4, 1.0f), text);
  EXPECT_INTERNAL_ERROR(expansion.m2m({0, 0}, {1, 1}, 4, 0), text);
  EXPECT_INTERNAL_ERROR(expansion.m2m({0, 0}, {1, 1}, 0, 4), text);
  EXPECT_INTERNAL_ERROR(expansion.m2l(4, 0, {0, 0}, {5, 5}), text);
  EXPECT_INTERNAL_ERROR(expansion.m2l(0, 4, {0, 0}, {5, 5}), text);
  EXPECT_INTERNAL_ERROR(expansion.l2l({0, 0}, {1, 1}, 4, 0), text);
  EXPECT_INTERNAL_ERROR(expansion.l2l({0, 0}, {1, 1}, 0, 4), text);
  EXPECT_INTERNAL_ERROR(expansion.l2p(displacement, {0, 0}, {1, 1}, 4), text);
}

TEST(ExpansionTest, P2mOfAPointAtTheCentreOnlyAddsItsWeight) {
  NodeExpansion expansion;
  expansion.setup(1);
  const Vec2 centre{0.3f, -1.7f};
  expansion.p2m(centre, centre, 1, 1.25f);
  expansion.p2m(centre, centre, 1, 1.25f);
  const Coefficients expected{Complex{2.5, 0}, Complex{}, Complex{}, Complex{}};
  EXPECT_EQ(expansion.multipoles[1], expected);
  EXPECT_TRUE(all_zero(expansion.multipoles[0]));
}

TEST(ExpansionTest, P2mSubtractsScaledPowersOfTheOffset) {
  NodeExpansion expansion;
  expansion.setup(1);
  // z = (1.5, 1) - (0.5, 0) = 1 + i: z^2 = 2i, z^3 = -2 + 2i, all exact.
  expansion.p2m({1.5f, 1.0f}, {0.5f, 0.0f}, 0, 3.0f);
  const Coefficients expected{Complex{3, 0}, Complex{-3, -3}, Complex{0, -3}, Complex{2, -2}};
  EXPECT_EQ(expansion.multipoles[0], expected);
}

TEST(ExpansionTest, TranslationsBetweenCoincidentCentresAddCoefficientsUnchanged) {
  const Coefficients child{Complex{0.7, 0}, Complex{-1.3, 0.25}, Complex{0.1, -2.9},
                           Complex{3.3, 1.1}};
  const Coefficients parent{Complex{1.9, 0}, Complex{0.6, -0.4}, Complex{-0.05, 0.35},
                            Complex{-7.5, 2.25}};
  const Vec2 centre{0.375f, -2.5f};
  NodeExpansion expansion;
  expansion.setup(1);
  expansion.multipoles = {child, parent};
  expansion.locals = {child, parent};
  expansion.m2m(centre, centre, 0, 1);
  expansion.l2l(centre, centre, 1, 0);
  for (std::size_t l = 0; l < 4; ++l) {
    EXPECT_EQ(expansion.multipoles[1][l],
              (Complex{parent[l].re + child[l].re, parent[l].im + child[l].im}))
        << "m2m coefficient " << l;
  }
  // Coefficient 0 of a local expansion is never evaluated.
  for (std::size_t l = 1; l < 4; ++l) {
    EXPECT_EQ(expansion.locals[0][l],
              (Complex{child[l].re + parent[l].re, child[l].im + parent[l].im}))
        << "l2l coefficient " << l;
  }
}

TEST(ExpansionTest, TranslationsMatchTheirClosedForms) {
  const Coefficients source{Complex{1.5, 0}, Complex{-0.3, 0.2}, Complex{0.05, -0.11},
                            Complex{0.013, 0.021}};
  const Vec2 from{1.25f, -0.5f};
  const Vec2 to{-3.0f, 2.75f};
  NodeExpansion expansion;
  expansion.setup(1);
  expansion.multipoles[0] = source;
  expansion.locals[0] = source;
  expansion.m2m(from, to, 0, 1);
  expansion.m2l(0, 1, from, to);
  expansion.l2l(to, from, 0, 1);

  const Cplx a0 = to_std(source[0]), a1 = to_std(source[1]), a2 = to_std(source[2]),
             a3 = to_std(source[3]);
  const Cplx z = widen(from - to);
  expect_close(expansion.multipoles[1][0], a0, "m2m [0]");
  expect_close(expansion.multipoles[1][1], a1 - a0 * z, "m2m [1]");
  expect_close(expansion.multipoles[1][2], a2 + a1 * z - a0 * z * z / 2.0, "m2m [2]");
  expect_close(expansion.multipoles[1][3], a3 + 2.0 * a2 * z + a1 * z * z - a0 * z * z * z / 3.0,
               "m2m [3]");

  const Cplx m2l1 = (-a0 - a1 / z + 2.0 * a2 / (z * z) - 3.0 * a3 / (z * z * z)) / z;
  const Cplx m2l2 = (-a0 / 2.0 - a1 / z + 3.0 * a2 / (z * z) - 6.0 * a3 / (z * z * z)) / (z * z);
  const Cplx m2l3 =
      (-a0 / 3.0 - a1 / z + 4.0 * a2 / (z * z) - 10.0 * a3 / (z * z * z)) / (z * z * z);
  // l2l below adds to the same local record, so the m2l result is read from its sum.
  const Cplx w = widen(from - to);
  expect_close(expansion.locals[1][1], m2l1 + a1 + 2.0 * a2 * w + 3.0 * a3 * w * w, "[1]");
  expect_close(expansion.locals[1][2], m2l2 + a2 + 3.0 * a3 * w, "[2]");
  expect_close(expansion.locals[1][3], m2l3 + a3, "[3]");
}

TEST(ExpansionTest, PointAtTheSourceCentreRepelsTheTargetCentreBySizeOverDistance) {
  NodeExpansion expansion;
  expansion.setup(1);
  const Vec2 source{1.0f, 2.0f};
  const Vec2 target{7.0f, -1.0f};
  expansion.p2m(source, source, 0, 1.5f);
  expansion.m2l(0, 1, source, target);
  Vec2 displacement;
  expansion.l2p(displacement, target, target, 1);
  // 1.5 * (6, -3) / 45
  EXPECT_EQ(bits(displacement.x), bits(0.2f));
  EXPECT_EQ(bits(displacement.y), bits(-0.1f));
}

TEST(ExpansionTest, L2pRoundsToF32AtAndBeyondTheEdgeOfItsRange) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float largest = std::numeric_limits<float>::max();
  struct Case {
    double value;
    float rounded;
  };
  const Case cases[] = {
      {1e39, inf},
      {-1e39, -inf},
      {0x1.ffffffp127, inf},             // halfway to 2^128 rounds to even, which is infinity
      {0x1.fffffefffffffp127, largest},  // just below halfway
      {-0x1.fffffe8p127, -largest},
      {0.1, 0.1f},
  };
  for (const Case c : cases) {
    NodeExpansion expansion;
    expansion.setup(1);
    expansion.locals[0][1] = Complex{c.value, -c.value};
    Vec2 displacement;
    expansion.l2p(displacement, {0.0f, 0.0f}, {0.0f, 0.0f}, 0);
    EXPECT_EQ(displacement.x, c.rounded) << c.value;
    EXPECT_EQ(displacement.y, c.rounded) << c.value;
  }
}

// Weighted points gathered into two leaves, merged into their parent, passed to a distant node,
// shifted into its child and evaluated there: the result is the direct far-field sum up to the
// truncation error, about 1e-4 at these distances.
TEST(ExpansionTest, OperatorChainReproducesTheFarField) {
  struct Body {
    Vec2 position;
    float weight;
  };
  const Vec2 leaf_centres[2] = {{-0.5f, 0.5f}, {0.5f, -0.5f}};
  const Body bodies[2][3] = {
      {{{-0.7f, 0.3f}, 0.02f}, {{-0.25f, 0.75f}, 0.5f}, {{-0.5f, 0.4f}, 1.0f}},
      {{{0.6f, -0.2f}, 0.3f}, {{0.25f, -0.75f}, 0.04f}, {{0.9f, -0.6f}, 0.7f}}};
  const Vec2 parent_centre{0.0f, 0.0f};
  const Vec2 target_centre{-16.0f, 14.0f};
  const Vec2 child_centre{-15.5f, 13.5f};
  enum : std::size_t { leaf0, leaf1, parent, target, child };

  NodeExpansion expansion;
  expansion.setup(3);
  for (std::size_t leaf = 0; leaf < 2; ++leaf) {
    for (const Body& body : bodies[leaf])
      expansion.p2m(body.position, leaf_centres[leaf], leaf, body.weight);
    expansion.m2m(leaf_centres[leaf], parent_centre, leaf, parent);
  }
  expansion.m2l(parent, target, parent_centre, target_centre);
  expansion.l2l(target_centre, child_centre, target, child);

  for (const Vec2 p : {Vec2{-15.5f, 13.5f}, Vec2{-15.1f, 13.2f}, Vec2{-15.9f, 13.8f}}) {
    Vec2 displacement;
    expansion.l2p(displacement, child_centre, p, child);
    double ex = 0.0, ey = 0.0;
    for (const auto& leaf : bodies) {
      for (const Body& body : leaf) {
        const double dx = double{p.x} - body.position.x, dy = double{p.y} - body.position.y;
        const double r2 = dx * dx + dy * dy;
        ex += body.weight * dx / r2;
        ey += body.weight * dy / r2;
      }
    }
    const double tolerance = 1e-3 * std::hypot(ex, ey);
    EXPECT_NEAR(displacement.x, ex, tolerance) << "at " << p.x << ", " << p.y;
    EXPECT_NEAR(displacement.y, ey, tolerance) << "at " << p.x << ", " << p.y;
  }
}

// ---------------------------------------------------------------------------------------------
// Pair repulsion law

TEST(PairRepulsionTest, LawByDistance) {
  struct Case {
    const char* name;
    Vec2 position_i, position_j;
    float size_i, size_j;
    Vec2 force_on_i;
  };
  const Case cases[] = {
      {"coincident", {0.3f, 0.3f}, {0.3f, 0.3f}, 0.02f, 0.02f, {0.0f, 0.0f}},
      {"far: s / |d|", {3.0f, 4.0f}, {0.0f, 0.0f}, 0.25f, 0.75f, {0.12f, 0.16f}},
      {"far, unequal sizes", {-1.0f, 1.0f}, {1.0f, 1.0f}, 0.5f, 1.5f, {-1.0f, 0.0f}},
      // Below |d|^2 = s / 4 the law is linear: 4 d.
      {"near: 4 d", {0.01f, 0.0f}, {0.0f, 0.0f}, 0.02f, 0.02f, {0.04f, 0.0f}},
      {"near, diagonal", {0.0f, -0.1f}, {0.05f, 0.0f}, 0.5f, 0.5f, {-0.2f, -0.4f}},
  };
  for (const Case& c : cases) {
    // Sorted position t = 0 stands for node 2 and u = 1 for node 0; node 1 is not involved.
    const std::vector<TreePoint> points{{0, 2, 0}, {0, 0, 1}};
    const std::vector<Vec2> positions{c.position_j, {9.0f, 9.0f}, c.position_i};
    const std::vector<float> sizes{c.size_j, 100.0f, c.size_i};
    std::vector<Vec2> displacements(3);
    p2p_evaluate_displacement(displacements, points, positions, sizes, 0, 1);
    EXPECT_FLOAT_EQ(displacements[2].x, c.force_on_i.x) << c.name;
    EXPECT_FLOAT_EQ(displacements[2].y, c.force_on_i.y) << c.name;
    EXPECT_EQ(displacements[0].x, -displacements[2].x) << c.name;
    EXPECT_EQ(displacements[0].y, -displacements[2].y) << c.name;
    EXPECT_EQ(displacements[1], Vec2{}) << c.name;
  }
}

TEST(PairRepulsionTest, AddsToExistingDisplacementsWhicheverPointComesFirst) {
  const std::vector<TreePoint> points{{0, 0, 0}, {0, 1, 1}};
  const std::vector<Vec2> positions{{3.0f, 4.0f}, {0.0f, 0.0f}};
  const std::vector<float> sizes{0.5f, 0.5f};
  const std::vector<Vec2> before{{1.0f, 1.0f}, {-2.0f, 0.5f}};
  std::vector<Vec2> forward = before, backward = before;
  p2p_evaluate_displacement(forward, points, positions, sizes, 0, 1);
  p2p_evaluate_displacement(backward, points, positions, sizes, 1, 0);
  EXPECT_EQ(forward, backward);
  EXPECT_FLOAT_EQ(forward[0].x, 1.12f);
  EXPECT_FLOAT_EQ(forward[0].y, 1.16f);
  EXPECT_FLOAT_EQ(forward[1].x, -2.12f);
  EXPECT_FLOAT_EQ(forward[1].y, 0.34f);
}

TEST(PairRepulsionTest, EveryIndexIsBoundsTested) {
  const std::vector<TreePoint> points{{0, 0, 0}, {0, 1, 1}, {0, 5, 2}};
  const std::vector<Vec2> positions{{0, 0}, {1, 1}};
  const std::vector<float> sizes{0.02f, 0.02f};
  const std::vector<float> short_sizes{0.02f};
  std::vector<Vec2> displacements(2);
  std::vector<Vec2> short_displacements(1);
  EXPECT_ANY_INTERNAL_ERROR(
      p2p_evaluate_displacement(displacements, points, positions, sizes, 0, 3));
  EXPECT_ANY_INTERNAL_ERROR(
      p2p_evaluate_displacement(displacements, points, positions, sizes, 2, 0));
  EXPECT_ANY_INTERNAL_ERROR(
      p2p_evaluate_displacement(displacements, points, positions, short_sizes, 0, 1));
  EXPECT_ANY_INTERNAL_ERROR(
      p2p_evaluate_displacement(short_displacements, points, positions, sizes, 0, 1));
}

// ---------------------------------------------------------------------------------------------
// The pair law over contiguous points

// Runs `pairs(call)` both on the kernel's arrays and on displacements updated by
// p2p_evaluate_displacement over the same points (sorted order = index order), and compares
// every sum: the same bits, or NaN on both sides.
template <class Pairs>
void expect_plain_loop(PointArrays points, Pairs pairs) {
  const std::size_t n = points.size();
  std::vector<Vec2> positions(n), displacements(n);
  std::vector<TreePoint> identity(n);
  for (std::size_t i = 0; i < n; ++i) {
    positions[i] = {points.x[i], points.y[i]};
    displacements[i] = {points.dx[i], points.dy[i]};
    identity[i] = TreePoint{0, static_cast<std::uint32_t>(i), 0};
  }
  pairs(points, [&](std::size_t t, std::size_t u) {
    p2p_evaluate_displacement(displacements, identity, positions, points.weight, t, u);
  });
  auto same = [](float a, float b) { return bits(a) == bits(b) || (a != a && b != b); };
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(same(points.dx[i], displacements[i].x))
        << "point " << i << ": " << points.dx[i] << " vs " << displacements[i].x;
    ASSERT_TRUE(same(points.dy[i], displacements[i].y))
        << "point " << i << ": " << points.dy[i] << " vs " << displacements[i].y;
  }
}

// The sorted copy takes every bit of its node's values, NaN payloads and signed zeros included,
// on every set, for counts that leave a tail after the groups of four.
TEST(PairKernelTest, GatheringInSortedOrderCopiesEveryBit) {
  for (const std::size_t n : {1, 4, 7, 8, 13}) {
    SCOPED_TRACE(n);
    const PointArrays awkward = awkward_points(n, static_cast<unsigned>(n));
    std::vector<Vec2> positions(n);
    std::vector<float> sizes(n);
    std::vector<Vec2> displacements(n);
    for (std::size_t i = 0; i < n; ++i) {
      positions[i] = {awkward.x[i], awkward.y[i]};
      sizes[i] = awkward.weight[i];
      displacements[i] = {awkward.dx[i], awkward.dy[i]};
    }
    // A payload that a quieting or arithmetic step would lose.
    displacements[n - 1].y = std::bit_cast<float>(std::uint32_t{0xFFC12345});
    SpatialTree tree;
    tree.build(positions);
    for (const InstructionSet set : testing::supported_sets()) {
      SCOPED_TRACE(testing::name_of(set));
      PointArrays sorted;
      gather_points(sorted, tree.points(), positions, sizes, displacements, set);
      ASSERT_EQ(sorted.size(), n);
      for (std::size_t t = 0; t < n; ++t) {
        const std::size_t i = tree.point(t).index;
        EXPECT_EQ(bits(sorted.x[t]), bits(positions[i].x)) << t;
        EXPECT_EQ(bits(sorted.y[t]), bits(positions[i].y)) << t;
        EXPECT_EQ(bits(sorted.weight[t]), bits(sizes[i])) << t;
        EXPECT_EQ(bits(sorted.dx[t]), bits(displacements[i].x)) << t;
        EXPECT_EQ(bits(sorted.dy[t]), bits(displacements[i].y)) << t;
      }
    }
  }
}

TEST(PairKernelTest, AllPairsOfARangeFollowThePlainLoopBitForBit) {
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 0},  {0, 1},  {0, 2},  {0, 3},  {0, 4},  {0, 5},  {0, 7},  {0, 8},  {0, 9},
      {0, 12}, {0, 13}, {0, 16}, {0, 17}, {3, 11}, {5, 40}, {1, 40}, {0, 40}, {13, 30}};
  for (unsigned seed = 1; seed <= 5; ++seed) {
    for (const auto& range : ranges) {
      const std::size_t first = range.first;
      const std::size_t end = range.second;
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", [" << first << ", " << end << ")");
      expect_plain_loop(awkward_points(40, seed), [&](PointArrays& points, auto plain) {
        repel_within(points, first, end);
        for (std::size_t t = first; t < end; ++t)
          for (std::size_t u = t + 1; u < end; ++u)
            plain(t, u);
      });
    }
  }
}

// A leaf of many points on one spot (a collapsed drawing) takes a linear shortcut; it must end
// exactly where the plain loop ends, signed zeros included.
TEST(PairKernelTest, ManyPointsOnOneSpotFollowThePlainLoop) {
  struct Case {
    const char* name;
    float x, y, weight;
  };
  const Case cases[] = {{"positive sizes", 0.25f, -3.0f, 0.02f},
                        {"zero sizes", 1.0f, 1.0f, 0.0f},
                        {"negative sizes", 1.0f, 1.0f, -0.5f},
                        {"NaN sizes", 0.0f, 0.0f, NAN},
                        {"subnormal sizes", 2.0f, 2.0f, 1e-45f}};
  const float starts[] = {0.0f, -0.0f, 1.5f, -2.0f, NAN};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 150;
    PointArrays points;
    points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      points.x[i] = c.x;
      points.y[i] = c.y;
      points.weight[i] = c.weight;
      points.dx[i] = starts[i % 5];
      points.dy[i] = starts[(i + 2) % 5];
    }
    expect_plain_loop(points, [&](PointArrays& p, auto plain) {
      repel_within(p, 0, n);
      for (std::size_t t = 0; t < n; ++t)
        for (std::size_t u = t + 1; u < n; ++u)
          plain(t, u);
    });
    // One point a little apart takes the ordinary path.
    points.x[n / 2] = std::nextafter(c.x, 10.0f);
    expect_plain_loop(points, [&](PointArrays& p, auto plain) {
      repel_within(p, 0, n);
      for (std::size_t t = 0; t < n; ++t)
        for (std::size_t u = t + 1; u < n; ++u)
          plain(t, u);
    });
  }
}

// Every point with a NaN coordinate: the plain loop leaves a NaN part in every displacement, so
// every move is dropped; the shortcut must agree on that for every point.
TEST(PairKernelTest, PointsWithNanCoordinatesAllEndWithANanPart) {
  const std::size_t n = 120;
  PointArrays points;
  points.resize(n);
  std::vector<Vec2> positions(n), displacements(n);
  std::vector<TreePoint> identity(n);
  for (std::size_t i = 0; i < n; ++i) {
    points.x[i] = i % 3 == 0 ? NAN : static_cast<float>(i);
    points.y[i] = i % 3 == 0 ? 1.0f : NAN;
    points.weight[i] = 0.02f;
    points.dx[i] = points.dy[i] = 0.0f;
    positions[i] = {points.x[i], points.y[i]};
    identity[i] = TreePoint{0, static_cast<std::uint32_t>(i), 0};
  }
  repel_within(points, 0, n);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t u = t + 1; u < n; ++u)
      p2p_evaluate_displacement(displacements, identity, positions, points.weight, t, u);
  for (std::size_t i = 0; i < n; ++i) {
    const bool shortcut_nan = std::isnan(points.dx[i]) || std::isnan(points.dy[i]);
    const bool plain_nan = std::isnan(displacements[i].x) || std::isnan(displacements[i].y);
    EXPECT_TRUE(shortcut_nan && plain_nan) << "point " << i;
  }
}

TEST(PairKernelTest, PairsOfTwoRangesFollowThePlainLoopBitForBit) {
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17};
  for (const std::size_t rows : lengths) {
    for (const std::size_t columns : lengths) {
      // The rows before the columns, and after them with a gap.
      for (const bool rows_first : {true, false}) {
        const std::size_t a = rows_first ? 0 : columns + 1;
        const std::size_t b = rows_first ? rows : 0;
        SCOPED_TRACE(::testing::Message()
                     << rows << " x " << columns << " from " << a << ", " << b);
        expect_plain_loop(awkward_points(40, static_cast<unsigned>(rows * 50 + columns)),
                          [&](PointArrays& points, auto plain) {
                            repel_between(points, a, a + rows, b, b + columns);
                            for (std::size_t t = a; t < a + rows; ++t)
                              for (std::size_t u = b; u < b + columns; ++u)
                                plain(t, u);
                          });
      }
    }
  }
}

// Rows at (-0, -0) against columns at (+0, +0): every force is (-0, -0), so a row's sum that
// starts at -0 stays -0 only if nothing else is added to it. A tile that pads its missing
// columns (any count that is not a multiple of 4) with anything but -0 ends at +0.
TEST(PairKernelTest, RowSumsOfMinusZeroKeepTheirSignBesideMissingColumns) {
  for (const std::size_t rows : {1, 3, 4, 6}) {
    for (const std::size_t columns : {1, 2, 3, 5, 6, 7, 9, 11, 13, 15}) {
      SCOPED_TRACE(::testing::Message() << rows << " x " << columns);
      PointArrays points;
      points.resize(rows + columns);
      for (std::size_t i = 0; i < rows + columns; ++i) {
        const float zero = i < rows ? -0.0f : 0.0f;
        points.x[i] = points.y[i] = zero;
        points.weight[i] = 1.0f;
        points.dx[i] = points.dy[i] = -0.0f;
      }
      expect_plain_loop(points, [&](PointArrays& p, auto plain) {
        repel_between(p, 0, rows, rows, rows + columns);
        for (std::size_t t = 0; t < rows; ++t)
          for (std::size_t u = rows; u < rows + columns; ++u)
            plain(t, u);
      });
    }
  }
}

TEST(PairKernelTest, RangesBeyondThePointsOrOverlappingAreInternalErrors) {
  PointArrays points = awkward_points(10, 3);
  EXPECT_ANY_INTERNAL_ERROR(repel_within(points, 0, 11));
  EXPECT_ANY_INTERNAL_ERROR(repel_within(points, 5, 4));
  EXPECT_ANY_INTERNAL_ERROR(repel_between(points, 0, 3, 8, 11));
  EXPECT_ANY_INTERNAL_ERROR(repel_between(points, 0, 4, 3, 6));
  points.dy.pop_back();
  EXPECT_ANY_INTERNAL_ERROR(repel_within(points, 0, 2));
}

// ---------------------------------------------------------------------------------------------
// Pair traversal over a built tree

// A tree over fixed positions with the passes that surround the pair traversal in the force
// iteration; the p2m weights are chosen by each test.
struct Scene {
  std::vector<Vec2> positions;
  std::vector<float> sizes;
  SpatialTree tree;
  NodeExpansion expansion;
  std::vector<Vec2> displacements;

  Scene(std::vector<Vec2> points, float size)
      : positions(std::move(points)), sizes(positions.size(), size) {
    tree.build(positions);
  }

  // setup, then p2m of every point into its leaf and m2m of every child into its parent.
  void gather(std::span<const float> weights) {
    expansion.setup(positions.size());
    tree.traverse_bottom_up([&](std::size_t v) {
      const TreeNode& node = tree.node(v);
      if (node.child_count == 0) {
        for (std::size_t p = node.first_point; p < node.first_point + node.point_count; ++p) {
          const std::size_t i = tree.point(p).index;
          expansion.p2m(positions[i], tree.centre(v), v, weights[i]);
        }
      }
      for (const std::uint32_t c : tree.children_of(v))
        expansion.m2m(tree.centre(c), tree.centre(v), c, v);
    });
  }

  void resolve_pairs() {
    displacements.assign(positions.size(), Vec2{});
    expansion.handle_pairs(tree, positions, sizes, displacements);
  }

  // l2l from every node into its children, then l2p at every point from its leaf.
  void evaluate_locals() {
    tree.traverse_top_down([&](std::size_t v) {
      for (const std::uint32_t c : tree.children_of(v))
        expansion.l2l(tree.centre(v), tree.centre(c), v, c);
    });
    for (const TreePoint& p : tree.points())
      expansion.l2p(displacements[p.index], tree.centre(p.leaf), positions[p.index], p.leaf);
  }

  bool locals_all_zero() const {
    return std::all_of(expansion.locals.begin(), expansion.locals.end(), all_zero);
  }
};

std::vector<Vec2> uniform_points(Rng& rng, std::size_t n, Vec2 low, float side) {
  std::vector<Vec2> points;
  for (std::size_t k = 0; k < n; ++k)
    points.push_back({low.x + side * rng.uniform_float(), low.y + side * rng.uniform_float()});
  return points;
}

// Clusters of very different spreads, so that the tree is deep in places and shallow elsewhere.
std::vector<Vec2> clustered_points(Rng& rng, std::size_t clusters, std::size_t per_cluster) {
  std::vector<Vec2> points;
  for (std::size_t c = 0; c < clusters; ++c) {
    const Vec2 centre{rng.uniform_float(), rng.uniform_float()};
    const float spread = std::pow(10.0f, -4.0f * rng.uniform_float());
    const std::vector<Vec2> cluster =
        uniform_points(rng, per_cluster, {centre.x - spread, centre.y - spread}, 2.0f * spread);
    points.insert(points.end(), cluster.begin(), cluster.end());
  }
  return points;
}

// Uniform points plus a stack of distinct positions that all quantise to one grid point, so
// they share one leaf of more than 25 points.
std::vector<Vec2> points_with_a_crowded_leaf(Rng& rng) {
  std::vector<Vec2> points = uniform_points(rng, 600, {0.0f, 0.0f}, 1.0f);
  points.push_back({0.0f, 0.0f});
  points.push_back({1.0f, 1.0f});
  for (int k = 0; k < 40; ++k)
    points.push_back({static_cast<float>(k) * 1e-10f, 0.5f});
  return points;
}

struct PointSet {
  const char* name;
  std::vector<Vec2> points;
  double tolerance = 0.0;
  std::uint32_t last_leaf_points = 1;  // the leaf of the last point holds at least these
};

std::vector<PointSet> coverage_sets() {
  Rng rng(7);
  std::vector<PointSet> sets;
  sets.push_back({"uniform", uniform_points(rng, 2000, {-1.0f, 3.0f}, 2.0f)});
  sets.push_back({"clustered", clustered_points(rng, 12, 160)});
  sets.push_back({"crowded leaf", points_with_a_crowded_leaf(rng), 0.0, 40});
  return sets;
}

// How often the traversal covers the pair (source, k), for every point k, split by the way it
// is covered. Direct: only the source has a size, so what reaches k is a whole number of pair
// contributions. Expanded: for each node a above the source in turn, only a carries a
// multipole; every local record that changed must hold exactly one m2l from a, and each such
// node b covers the pairs of the source with the points beneath b.
struct Coverage {
  std::vector<double> direct;
  std::vector<int> expanded;
};

Coverage coverage_of(Scene& scene, std::size_t source) {
  const SpatialTree& tree = scene.tree;
  const std::size_t n = scene.positions.size();
  std::vector<std::size_t> parent(2 * n, SIZE_MAX);
  tree.traverse_top_down([&](std::size_t v) {
    for (const std::uint32_t c : tree.children_of(v))
      parent[c] = v;
  });
  std::vector<std::size_t> leaf(n);
  for (const TreePoint& p : tree.points())
    leaf[p.index] = p.leaf;

  constexpr float sigma = 1e-3f;
  Coverage coverage{std::vector<double>(n), std::vector<int>(n)};
  std::fill(scene.sizes.begin(), scene.sizes.end(), 0.0f);
  scene.sizes[source] = sigma;
  scene.expansion.setup(n);
  scene.resolve_pairs();
  for (std::size_t k = 0; k < n; ++k) {
    if (k == source) continue;
    const double dx = double{scene.positions[k].x} - scene.positions[source].x;
    const double dy = double{scene.positions[k].y} - scene.positions[source].y;
    const double den = std::max(dx * dx + dy * dy, sigma / 4.0);
    const double ex = sigma * dx / den, ey = sigma * dy / den;
    const Vec2 got = scene.displacements[k];
    coverage.direct[k] = (got.x * ex + got.y * ey) / (ex * ex + ey * ey);
  }

  std::vector<int> received(2 * n);
  const Coefficients unit{Complex{1.0, 0.0}, Complex{}, Complex{}, Complex{}};
  NodeExpansion once;
  once.setup(n);
  for (std::size_t a = leaf[source]; a != SIZE_MAX; a = parent[a]) {
    scene.expansion.setup(n);
    scene.expansion.multipoles[a] = once.multipoles[a] = unit;
    scene.resolve_pairs();
    for (std::size_t b = 0; b < 2 * n; ++b) {
      if (all_zero(scene.expansion.locals[b])) continue;
      once.locals[b] = Coefficients{};
      once.m2l(a, b, tree.centre(a), tree.centre(b));
      EXPECT_EQ(scene.expansion.locals[b], once.locals[b]) << "node " << b << " from " << a;
      ++received[b];
    }
    once.multipoles[a] = Coefficients{};
  }
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t b = leaf[k]; b != SIZE_MAX; b = parent[b])
      coverage.expanded[k] += received[b];
  return coverage;
}

TEST(PairTraversalTest, EveryPairOfPointsIsCoveredExactlyOnce) {
  for (PointSet& set : coverage_sets()) {
    Scene scene(set.points, 0.0f);
    const std::size_t n = scene.positions.size();
    std::vector<std::size_t> sources;
    for (std::size_t s = 0; s < n; s += n / 13)
      sources.push_back(s);
    sources.push_back(n - 1);
    for (const TreePoint& p : scene.tree.points()) {
      if (p.index != n - 1) continue;
      ASSERT_GE(scene.tree.node(p.leaf).point_count, set.last_leaf_points) << set.name;
    }
    std::size_t direct_pairs = 0, expanded_pairs = 0;
    for (const std::size_t source : sources) {
      const Coverage coverage = coverage_of(scene, source);
      for (std::size_t k = 0; k < n; ++k) {
        if (k == source) continue;
        // Direct contributions are the law itself, so they count exactly.
        const double direct = coverage.direct[k];
        ASSERT_NEAR(direct, std::round(direct), 1e-4) << set.name << " " << source << "-" << k;
        const bool once_direct = std::round(direct) == 1.0 && coverage.expanded[k] == 0;
        const bool once_expanded = std::round(direct) == 0.0 && coverage.expanded[k] == 1;
        ASSERT_TRUE(once_direct || once_expanded)
            << set.name << ": pair " << source << "-" << k << " direct " << direct << " expanded "
            << coverage.expanded[k];
        (once_direct ? direct_pairs : expanded_pairs) += 1;
      }
    }
    // Both ways of covering a pair are exercised.
    EXPECT_GT(direct_pairs, 0u) << set.name;
    EXPECT_GT(expanded_pairs, 0u) << set.name;
  }
}

// With equal sizes s and p2m weight 2s, pairs resolved through the expansions follow the law of
// the pairs resolved directly, so the sum must be the all-pairs repulsion up to the truncation
// error. Cells count as separated from a distance of about one cell side, so the error of the
// far part is around 1e-2 rather than the 1e-4 of well-separated groups.
TEST(PairTraversalTest, MatchesAllPairsRepulsionIncludingCoincidentPoints) {
  Rng rng(11);
  std::vector<PointSet> sets;
  sets.push_back({"uniform", uniform_points(rng, 3000, {0.0f, 0.0f}, 1.0f), 0.02});
  sets.push_back({"clustered", clustered_points(rng, 15, 200), 0.08});
  std::vector<Vec2> duplicated = uniform_points(rng, 2500, {2.0f, -1.0f}, 3.0f);
  for (std::size_t k = 0; k < 400; ++k)
    duplicated.push_back(duplicated[k * 3]);
  for (std::size_t k = 0; k < 60; ++k)
    duplicated.push_back(duplicated[17]);
  sets.push_back({"duplicates", duplicated, 0.02});

  constexpr float size = 1e-9f;
  for (const PointSet& set : sets) {
    Scene scene(set.points, size);
    const std::size_t n = scene.positions.size();
    // The directly resolved part alone, to judge the expansions against the rest.
    scene.gather(std::vector<float>(n, 0.0f));
    scene.resolve_pairs();
    const std::vector<Vec2> near = scene.displacements;
    scene.gather(std::vector<float>(n, 2.0f * size));
    scene.resolve_pairs();
    scene.evaluate_locals();

    std::vector<double> fx(n, 0.0), fy(n, 0.0);
    const double s = 2.0 * size;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double dx = double{scene.positions[i].x} - scene.positions[j].x;
        const double dy = double{scene.positions[i].y} - scene.positions[j].y;
        const double den = std::max(dx * dx + dy * dy, s / 4.0);
        fx[i] += s * dx / den, fy[i] += s * dy / den;
        fx[j] -= s * dx / den, fy[j] -= s * dy / den;
      }
    }
    double error = 0.0, far_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec2 got = scene.displacements[i];
      ASSERT_TRUE(std::isfinite(got.x) && std::isfinite(got.y)) << set.name << " point " << i;
      error += std::pow(got.x - fx[i], 2) + std::pow(got.y - fy[i], 2);
      far_total += std::pow(fx[i] - near[i].x, 2) + std::pow(fy[i] - near[i].y, 2);
    }
    EXPECT_LT(std::sqrt(error / far_total), set.tolerance) << set.name;
  }
}

// Two clusters in opposite quadrants of the square, one child node each under the root.
Scene two_clusters(std::size_t in_low, std::size_t in_high) {
  Rng rng(3);
  std::vector<Vec2> points = uniform_points(rng, in_low, {0.02f, 0.02f}, 0.06f);
  const std::vector<Vec2> high = uniform_points(rng, in_high, {0.92f, 0.92f}, 0.06f);
  points.insert(points.end(), high.begin(), high.end());
  return Scene(points, 0.02f);
}

TEST(PairTraversalTest, SeparatedNodesExchangeExpansionsFromEightPointsOn) {
  struct Case {
    std::size_t in_low, in_high;
    bool expanded;
  };
  for (const Case c : {Case{7, 7, false}, Case{8, 7, true}, Case{7, 8, true}, Case{8, 8, true}}) {
    Scene scene = two_clusters(c.in_low, c.in_high);
    const auto root_children = scene.tree.children_of(scene.tree.root());
    ASSERT_EQ(root_children.size(), 2u);
    const std::size_t low = root_children[0], high = root_children[1];
    scene.gather(scene.sizes);
    scene.displacements.assign(scene.positions.size(), Vec2{});
    scene.expansion.handle_pair(scene.tree, scene.positions, scene.sizes, scene.displacements, low,
                                high);
    const std::string name = std::to_string(c.in_low) + "+" + std::to_string(c.in_high);
    if (c.expanded) {
      EXPECT_FALSE(all_zero(scene.expansion.locals[low])) << name;
      EXPECT_FALSE(all_zero(scene.expansion.locals[high])) << name;
      scene.expansion.locals[low] = scene.expansion.locals[high] = Coefficients{};
      EXPECT_TRUE(scene.locals_all_zero()) << name;
      for (const Vec2 d : scene.displacements)
        EXPECT_EQ(d, Vec2{}) << name;
      continue;
    }
    EXPECT_TRUE(scene.locals_all_zero()) << name;
    // Each cross pair once: the sum of the law over the 49 pairs.
    for (std::size_t i = 0; i < scene.positions.size(); ++i) {
      const bool in_low = i < c.in_low;
      double ex = 0.0, ey = 0.0;
      for (std::size_t j = 0; j < scene.positions.size(); ++j) {
        if ((j < c.in_low) == in_low) continue;
        const double dx = double{scene.positions[i].x} - scene.positions[j].x;
        const double dy = double{scene.positions[i].y} - scene.positions[j].y;
        ex += 0.04 * dx / (dx * dx + dy * dy);
        ey += 0.04 * dy / (dx * dx + dy * dy);
      }
      EXPECT_NEAR(scene.displacements[i].x, ex, 1e-5 * std::abs(ex)) << name << " point " << i;
      EXPECT_NEAR(scene.displacements[i].y, ey, 1e-5 * std::abs(ey)) << name << " point " << i;
    }
  }
}

TEST(PairTraversalTest, NodesOfAtMostTwentyFivePointsResolveAllTheirPairsDirectly) {
  struct Case {
    std::size_t in_low, in_high;
    bool expanded;
  };
  for (const Case c : {Case{12, 13, false}, Case{13, 13, true}}) {
    Scene scene = two_clusters(c.in_low, c.in_high);
    scene.gather(scene.sizes);
    scene.resolve_pairs();
    EXPECT_EQ(scene.locals_all_zero(), !c.expanded) << c.in_low << "+" << c.in_high;
  }
}

TEST(PairTraversalTest, OfTwoNearNodesOfEqualLevelTheFirstIsSplit) {
  // Opposite quadrants, each with one group near the square's centre and one far from it. The
  // quadrants are not separated; the far group of the split quadrant is separated from the
  // other quadrant as a whole, so only the quadrant kept whole receives an expansion.
  Rng rng(5);
  std::vector<Vec2> points;
  for (const float low : {0.05f, 0.3f, 0.55f, 0.8f}) {
    const std::vector<Vec2> group = uniform_points(rng, 10, {low, low}, 0.15f);
    points.insert(points.end(), group.begin(), group.end());
  }
  Scene scene(points, 0.02f);
  const auto root_children = scene.tree.children_of(scene.tree.root());
  ASSERT_EQ(root_children.size(), 2u);
  const std::size_t low = root_children[0], high = root_children[1];
  ASSERT_EQ(scene.tree.node(low).level, scene.tree.node(high).level);

  for (const bool low_first : {true, false}) {
    scene.gather(scene.sizes);
    scene.displacements.assign(scene.positions.size(), Vec2{});
    const std::size_t first = low_first ? low : high, second = low_first ? high : low;
    scene.expansion.handle_pair(scene.tree, scene.positions, scene.sizes, scene.displacements,
                                first, second);
    EXPECT_TRUE(all_zero(scene.expansion.locals[first])) << "low first: " << low_first;
    EXPECT_FALSE(all_zero(scene.expansion.locals[second])) << "low first: " << low_first;
  }
  // handle_pairs passes the earlier slot first.
  scene.gather(scene.sizes);
  scene.resolve_pairs();
  EXPECT_TRUE(all_zero(scene.expansion.locals[low]));
  EXPECT_FALSE(all_zero(scene.expansion.locals[high]));
}

// The passes of the force iteration over sorted arrays give every record and every sum the
// bits of the per-node operators driven through the tree's walks, whatever the records held
// before (build_multipoles sizes them without clearing, and the passes clear what they use).
TEST(PairTraversalTest, SortedPassesMatchThePerNodeOperators) {
  Rng rng(19);
  std::vector<PointSet> sets = coverage_sets();
  std::vector<Vec2> duplicated = uniform_points(rng, 900, {-3.0f, 1.0f}, 0.5f);
  for (std::size_t k = 0; k < 120; ++k)
    duplicated.push_back(duplicated[k * 5]);
  sets.push_back({"duplicates", duplicated});
  // A tree that is one leaf: the passes have no inner node to walk.
  sets.push_back({"one leaf", std::vector<Vec2>(40, Vec2{0.5f, -0.25f})});
  const Coefficients junk{Complex{1, 2}, Complex{3, 4}, Complex{5, 6}, Complex{7, 8}};
  for (const PointSet& set : sets) {
    SCOPED_TRACE(set.name);
    Scene scene(set.points, 0.0f);
    const std::size_t n = scene.positions.size();
    for (std::size_t i = 0; i < n; ++i)
      scene.sizes[i] = 0.01f + 0.001f * static_cast<float>(i % 7);
    scene.gather(scene.sizes);
    scene.resolve_pairs();
    scene.evaluate_locals();

    Expansion fast;
    fast.multipoles.assign(2 * n, junk);
    fast.locals.assign(2 * n, junk);
    PointArrays sorted;
    sorted.resize(n);
    const auto points = scene.tree.points();
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t i = points[t].index;
      sorted.x[t] = scene.positions[i].x;
      sorted.y[t] = scene.positions[i].y;
      sorted.weight[t] = scene.sizes[i];
      sorted.dx[t] = 0.0f;
      sorted.dy[t] = 0.0f;
    }
    fast.build_multipoles(scene.tree, sorted);
    fast.resolve_pairs(scene.tree, sorted);
    fast.evaluate_locals(scene.tree, sorted);

    scene.tree.traverse_top_down([&](std::size_t v) {
      // A leaf of one point keeps no multipole record on this path.
      const TreeNode& node = scene.tree.node(v);
      if (node.child_count != 0 || node.point_count != 1) {
        ASSERT_EQ(fast.multipoles[v], scene.expansion.multipoles[v]) << "node " << v;
      }
      ASSERT_EQ(fast.locals[v], scene.expansion.locals[v]) << "node " << v;
    });
    for (std::size_t t = 0; t < n; ++t) {
      const Vec2 expected = scene.displacements[points[t].index];
      ASSERT_EQ(bits(sorted.dx[t]), bits(expected.x)) << "point " << t;
      ASSERT_EQ(bits(sorted.dy[t]), bits(expected.y)) << "point " << t;
    }
  }
}

TEST(PairTraversalTest, CoincidentPointsInOneLeafExertNothing) {
  Scene scene(std::vector<Vec2>(30, Vec2{0.5f, -0.25f}), 0.02f);
  ASSERT_EQ(scene.tree.node(scene.tree.root()).point_count, 30u);
  scene.gather(scene.sizes);
  scene.resolve_pairs();
  for (const Vec2 d : scene.displacements)
    EXPECT_EQ(d, Vec2{});
  EXPECT_TRUE(scene.locals_all_zero());
}

TEST(PairTraversalTest, NodeIndexBeyondTheTreeIsAnInternalError) {
  Scene scene = two_clusters(5, 5);
  scene.gather(scene.sizes);
  scene.displacements.assign(scene.positions.size(), Vec2{});
  EXPECT_ANY_INTERNAL_ERROR(scene.expansion.handle_pairs(scene.tree, scene.positions, scene.sizes,
                                                         scene.displacements, 20));
  EXPECT_ANY_INTERNAL_ERROR(scene.expansion.handle_pair(scene.tree, scene.positions, scene.sizes,
                                                        scene.displacements, 0, 20));
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
