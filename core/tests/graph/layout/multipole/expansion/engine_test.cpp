#include "graph/layout/multipole/expansion/engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graph/layout/multipole/expansion/awkward_points.hpp"
#include "graph/layout/multipole/expansion/expansion.hpp"
#include "graph/layout/multipole/expansion/operator_table.hpp"
#include "graph/layout/multipole/expansion/pair_ranges.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "test_util.hpp"

// Every instruction set the processor supports against the scalar reference, operator by
// operator, pair block by pair block and pass by pass: the same bits, where a NaN only has to
// meet a NaN (which of two NaN operands an instruction passes on is not fixed across widths, and
// a NaN move is dropped whatever its bits).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

using spatial_tree::SpatialTree;
using testing::awkward_points;

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr float k_nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf_f = std::numeric_limits<float>::infinity();

std::string name_of(InstructionSet set) {
  switch (set) {
    case InstructionSet::scalar:
      return "scalar";
    case InstructionSet::sse2:
      return "128-bit";
    case InstructionSet::avx2:
      return "256-bit";
    case InstructionSet::neon:
      return "NEON";
  }
  return "?";
}

constexpr InstructionSet k_vector_sets[] = {InstructionSet::sse2, InstructionSet::avx2,
                                            InstructionSet::neon};

// The supported sets other than the scalar reference.
std::vector<InstructionSet> vector_sets() {
  std::vector<InstructionSet> sets;
  for (const InstructionSet set : k_vector_sets)
    if (supported(set)) sets.push_back(set);
  return sets;
}

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (a != a && b != b);
}

bool same(float a, float b) {
  return testing::bits(a) == testing::bits(b) || (a != a && b != b);
}

::testing::AssertionResult same_records(const Coefficients& expected, const Coefficients& actual) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (!same(expected[k].re, actual[k].re) || !same(expected[k].im, actual[k].im))
      return ::testing::AssertionFailure()
             << "coefficient " << k << ": expected (" << expected[k].re << ", " << expected[k].im
             << "), got (" << actual[k].re << ", " << actual[k].im << ")";
  }
  return ::testing::AssertionSuccess();
}

// Values that stress the arithmetic: signed zeros, subnormals, infinities, NaN, huge and tiny
// magnitudes, besides ordinary random ones.
struct Draws {
  std::mt19937 random;

  double coefficient() {
    static constexpr double specials[] = {0.0,    -0.0,    k_nan, k_inf,  -k_inf,
                                          5e-324, -1e-310, 1e300, -1e300, 1.0};
    if (random() % 5 == 0) return specials[random() % std::size(specials)];
    return std::uniform_real_distribution<double>(-3.0, 3.0)(random);
  }
  float coordinate() {
    static constexpr float specials[] = {0.0f,    -0.0f, 1e-40f,  -1e-45f, k_nan_f,
                                         k_inf_f, 3e38f, -1e-20f, 1e20f};
    if (random() % 5 == 0) return specials[random() % std::size(specials)];
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
  }
  Coefficients record() {
    Coefficients r;
    for (Complex& c : r)
      c = {coefficient(), coefficient()};
    return r;
  }
  // Coincident centres give a zero offset, which m2l never meets in the library but the others do.
  Vec2 offset() {
    if (random() % 8 == 0) return {0.0f, 0.0f};
    return {coordinate(), coordinate()};
  }
};

TEST(EngineTest, EveryOperatorGivesTheScalarBits) {
  const Operators& reference = operators(InstructionSet::scalar);
  for (const InstructionSet set : vector_sets()) {
    const Operators& tested = operators(set);
    Draws draws{std::mt19937(7)};
    for (int trial = 0; trial < 3000; ++trial) {
      SCOPED_TRACE(name_of(set) + ", trial " + std::to_string(trial));
      const Coefficients source = draws.record();
      const Coefficients target = draws.record();
      const Vec2 offset = draws.offset();
      const double weight = draws.coefficient();
      using Operator = void (*)(const Coefficients&, Coefficients&, Vec2);
      const std::pair<const char*, Operator> operators[][2] = {
          {{"m2m", reference.m2m}, {"m2m", tested.m2m}},
          {{"m2l", reference.m2l}, {"m2l", tested.m2l}},
          {{"l2l", reference.l2l}, {"l2l", tested.l2l}}};
      for (const auto& pair : operators) {
        Coefficients expected = target;
        Coefficients actual = target;
        pair[0].second(source, expected, offset);
        pair[1].second(source, actual, offset);
        ASSERT_TRUE(same_records(expected, actual)) << pair[0].first;
        // Translated into itself, a record reads its old coefficients.
        expected = source;
        actual = source;
        pair[0].second(expected, expected, offset);
        pair[1].second(actual, actual, offset);
        ASSERT_TRUE(same_records(expected, actual)) << pair[0].first << " in place";
      }
      Coefficients expected = target;
      Coefficients actual = target;
      reference.p2m(expected, offset, weight);
      tested.p2m(actual, offset, weight);
      ASSERT_TRUE(same_records(expected, actual)) << "p2m";
      float expected_xy[2] = {draws.coordinate(), draws.coordinate()};
      float actual_xy[2] = {expected_xy[0], expected_xy[1]};
      reference.l2p(source, offset, expected_xy[0], expected_xy[1]);
      tested.l2p(source, offset, actual_xy[0], actual_xy[1]);
      ASSERT_TRUE(same(expected_xy[0], actual_xy[0]) && same(expected_xy[1], actual_xy[1]))
          << "l2p: (" << expected_xy[0] << ", " << expected_xy[1] << ") vs (" << actual_xy[0]
          << ", " << actual_xy[1] << ")";
    }
  }
}

void expect_same_sums(const PointArrays& expected, const PointArrays& actual) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(same(expected.dx[i], actual.dx[i]))
        << "point " << i << ": " << expected.dx[i] << " vs " << actual.dx[i];
    ASSERT_TRUE(same(expected.dy[i], actual.dy[i]))
        << "point " << i << ": " << expected.dy[i] << " vs " << actual.dy[i];
  }
}

// The passes run p2m, m2l, l2l and l2p on two records at once, and m2m on two children of one
// parent, where the set is wide enough; each half must be the single operator's result.
TEST(EngineTest, OperatorsOnTwoRecordsGiveTheSingleScalarBits) {
  const Operators& reference = operators(InstructionSet::scalar);
  for (const InstructionSet set : testing::supported_sets()) {
    const Operators& tested = operators(set);
    Draws draws{std::mt19937(11)};
    for (int trial = 0; trial < 2000; ++trial) {
      SCOPED_TRACE(name_of(set) + ", trial " + std::to_string(trial));
      const Coefficients source[2] = {draws.record(), draws.record()};
      const Coefficients target[2] = {draws.record(), draws.record()};
      const Vec2 offset[2] = {draws.offset(), draws.offset()};
      Coefficients expected[2];
      Coefficients actual[2];
      // Every operator starts from the same targets.
      const auto reset = [&] {
        for (int i = 0; i < 2; ++i)
          expected[i] = actual[i] = target[i];
      };
      const auto expect_records = [&](const char* name) {
        for (int i = 0; i < 2; ++i)
          ASSERT_TRUE(same_records(expected[i], actual[i])) << name << ", record " << i;
      };

      reset();
      reference.m2l(source[0], expected[0], offset[0]);
      reference.m2l(source[1], expected[1], offset[1]);
      tested.m2l_two(source[0], actual[0], offset[0], source[1], actual[1], offset[1]);
      ASSERT_NO_FATAL_FAILURE(expect_records("m2l"));

      reset();
      const double weight[2] = {draws.coefficient(), draws.coefficient()};
      reference.p2m(expected[0], offset[0], weight[0]);
      reference.p2m(expected[1], offset[1], weight[1]);
      tested.p2m_two(actual[0], offset[0], weight[0], actual[1], offset[1], weight[1]);
      ASSERT_NO_FATAL_FAILURE(expect_records("p2m"));

      // Two children into one parent, the first child's terms first.
      reset();
      reference.m2m(source[0], expected[0], offset[0]);
      reference.m2m(source[1], expected[0], offset[1]);
      tested.m2m_two(source[0], offset[0], source[1], offset[1], actual[0]);
      ASSERT_TRUE(same_records(expected[0], actual[0])) << "m2m into one parent";

      reset();
      reference.l2l(source[0], expected[0], offset[0]);
      reference.l2l(source[0], expected[1], offset[1]);
      tested.l2l_two(source[0], actual[0], offset[0], actual[1], offset[1]);
      ASSERT_NO_FATAL_FAILURE(expect_records("l2l"));

      float expected_xy[4], actual_xy[4];
      for (int i = 0; i < 4; ++i)
        expected_xy[i] = actual_xy[i] = draws.coordinate();
      reference.l2p(source[0], offset[0], expected_xy[0], expected_xy[1]);
      reference.l2p(source[1], offset[1], expected_xy[2], expected_xy[3]);
      tested.l2p_two(source[0], offset[0], actual_xy[0], actual_xy[1], source[1], offset[1],
                     actual_xy[2], actual_xy[3]);
      for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(same(expected_xy[i], actual_xy[i]))
            << "l2p, value " << i << ": " << expected_xy[i] << " vs " << actual_xy[i];

      // Two consecutive points of the sorted arrays, each with its own record and centre, the
      // offsets formed from the points' positions.
      PointArrays expected_points;
      expected_points.resize(3);
      for (std::size_t i = 0; i < 3; ++i) {
        expected_points.x[i] = draws.coordinate();
        expected_points.y[i] = draws.coordinate();
        expected_points.dx[i] = draws.coordinate();
        expected_points.dy[i] = draws.coordinate();
      }
      PointArrays actual_points = expected_points;
      const Vec2 centres[2] = {draws.offset(), draws.offset()};
      for (std::size_t k = 0; k < 2; ++k) {
        const Vec2 position{expected_points.x[1 + k], expected_points.y[1 + k]};
        reference.l2p(source[k], position - centres[k], expected_points.dx[1 + k],
                      expected_points.dy[1 + k]);
      }
      tested.l2p_adjacent(source, pointers_of(actual_points), 1, centres);
      ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected_points, actual_points)) << "l2p adjacent";
    }
  }
}

// m2l with every quotient divided, each step in the order the library fixes; the engines may take
// quicker ways only where they give these bits.
Complex plus(Complex a, Complex b) {
  return {a.re + b.re, a.im + b.im};
}
Complex times(Complex x, Complex y) {
  return {x.re * y.re - x.im * y.im, x.im * y.re + x.re * y.im};
}
Complex scaled(double s, Complex a) {
  return {s * a.re, s * a.im};
}
Complex over(Complex x, Complex y) {
  const double n = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / n, (x.im * y.re - x.re * y.im) / n};
}

void m2l_divided(const Coefficients& a, Coefficients& target, Vec2 offset) {
  const Complex z1{static_cast<double>(offset.x), static_cast<double>(offset.y)};
  const Complex z[4] = {{1.0, 0.0}, z1, times(z1, z1), times(times(z1, z1), z1)};
  const Complex minus_a0{-a[0].re, -a[0].im};
  const Complex first[4] = {
      {}, minus_a0, scaled(0.5, minus_a0), {minus_a0.re / 3.0, minus_a0.im / 3.0}};
  // C(l + 1, 1) and -C(l + 2, 2) for l = 1 .. 3.
  const double of_a2[4] = {0.0, 2.0, 3.0, 4.0};
  const double of_a3[4] = {0.0, -3.0, -6.0, -10.0};
  const Complex q0 = over(scaled(-1.0, a[1]), z[1]);
  for (std::size_t l = 1; l <= 3; ++l) {
    Complex sum = plus(first[l], q0);
    sum = plus(sum, over(scaled(of_a2[l], a[2]), z[2]));
    sum = plus(sum, over(scaled(of_a3[l], a[3]), z[3]));
    target[l] = plus(target[l], times(over(z[0], z[l]), sum));
  }
}

// Draws for m2l around the magnitudes where taking a quotient as another one times 2 or 4 stops
// giving the divided bits: coefficients and offsets from far below to far above the normal range,
// the edges of the quicker path on both sides, and the hard values.
struct ScalingDraws {
  Draws draws;

  double magnitude(int low, int high) {
    const double m = std::uniform_real_distribution<double>(1.0, 2.0)(draws.random);
    return std::ldexp(m, std::uniform_int_distribution<int>(low, high)(draws.random));
  }
  double sign() { return draws.random() % 2 == 0 ? 1.0 : -1.0; }
  double coefficient() {
    static constexpr double edges[] = {
        0x1p-238, 0x1.fffffffffffffp-239, 0x1p238, 0x1.0000000000001p238, 0.0, -0.0, 5e-324, k_inf,
        k_nan};
    switch (draws.random() % 4) {
      case 0:
        return sign() * edges[draws.random() % std::size(edges)];
      case 1:
        return sign() * magnitude(-1074, 1023);
      default:
        return sign() * magnitude(-260, 260);
    }
  }
  float coordinate() {
    static constexpr float edges[] = {0x1p-40f, 0x1.fffffep-41f, 0x1p70f, 0x1.000002p70f,
                                      0.0f,     1e-45f,          3e38f,   k_inf_f};
    switch (draws.random() % 4) {
      case 0:
        return static_cast<float>(sign()) * edges[draws.random() % std::size(edges)];
      case 1:
        return static_cast<float>(sign() * magnitude(-149, 126));
      default:
        return static_cast<float>(sign() * magnitude(-45, 75));
    }
  }
  Coefficients record() {
    Coefficients r = draws.record();
    // Most records keep coefficients 2 and 3 in ordinary ranges, so that the quicker path runs.
    if (draws.random() % 3 == 0) return r;
    for (const std::size_t k : {2, 3})
      r[k] = {coefficient(), coefficient()};
    return r;
  }
  Vec2 offset() {
    if (draws.random() % 3 == 0) return draws.offset();
    return {coordinate(), coordinate()};
  }
};

// Sources and offsets for which 2 or 4 times a quotient is not the quotient of the source taken
// 2 or 4 times, each through one rounding step outside the normal range. The other coefficients
// are 0, so that the difference reaches the local record.
struct UnscalableCase {
  const char* name;
  Complex a2;
  Complex a3;
  Vec2 offset;
};

const UnscalableCase k_unscalable[] = {
    {"4 a2 overflows", {0x1p1022, 1.0}, {1.0, 1.0}, {1.5f, 0.0f}},
    {"-6 a3 overflows", {}, {0x1.9p1021, 0.0}, {1.1f, 0.0f}},
    {"a2 is subnormal", {3.0 * 0x1p-1074, 0.0}, {}, {0.75f, 0.0f}},
    {"a product of a2 rounds as a subnormal", {65539.0 * 0x1p-1016, 0.0}, {}, {0x1p-30f, 0.0f}},
    {"a product of a3 rounds as a subnormal", {}, {65539.0 * 0x1p-1018, 0.0}, {0x1p-20f, 0.0f}},
    {"a quotient of a2 rounds as a subnormal", {1.3 * 0x1p-1030, 0.0}, {}, {0.75f, 0.0f}},
    {"a quotient of a3 rounds as a subnormal", {}, {1.3 * 0x1p-1030, 0.0}, {0.75f, 0.0f}},
};

TEST(EngineTest, M2lGivesTheBitsOfEveryQuotientDivided) {
  for (const InstructionSet set : testing::supported_sets()) {
    const Operators& tested = operators(set);
    for (const UnscalableCase& c : k_unscalable) {
      SCOPED_TRACE(name_of(set) + ", " + c.name);
      const Coefficients source = {Complex{}, Complex{}, c.a2, c.a3};
      Coefficients expected{};
      m2l_divided(source, expected, c.offset);
      Coefficients actual{};
      tested.m2l(source, actual, c.offset);
      EXPECT_TRUE(same_records(expected, actual));
    }
    ScalingDraws draws{Draws{std::mt19937(13)}};
    for (int trial = 0; trial < 20000; ++trial) {
      SCOPED_TRACE(name_of(set) + ", trial " + std::to_string(trial));
      const Coefficients source[2] = {draws.record(), draws.record()};
      const Coefficients target[2] = {draws.draws.record(), draws.draws.record()};
      const Vec2 offset[2] = {draws.offset(), draws.offset()};
      Coefficients expected[2] = {target[0], target[1]};
      m2l_divided(source[0], expected[0], offset[0]);
      m2l_divided(source[1], expected[1], offset[1]);
      Coefficients actual = target[0];
      tested.m2l(source[0], actual, offset[0]);
      ASSERT_TRUE(same_records(expected[0], actual)) << "m2l";
      Coefficients actual_two[2] = {target[0], target[1]};
      tested.m2l_two(source[0], actual_two[0], offset[0], source[1], actual_two[1], offset[1]);
      for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(same_records(expected[i], actual_two[i])) << "m2l_two, record " << i;
    }
  }
}

// Every tile shape: ranges of 0 to 26 points and 40 (the diagonal blocks of 1 to 4 or 8 rows, the
// tiles of 1 to 8 columns beside them, and two blocks of eight rows ahead of 1 to 10 later points),
// and rows of 1 to 9 points against 1 to 17 columns.
TEST(EngineTest, PairBlocksGiveTheScalarBits) {
  for (const InstructionSet set : vector_sets()) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(name_of(set) + ", seed " + std::to_string(seed));
      const PointArrays points = awkward_points(60, seed);
      for (std::size_t count = 0; count <= 40; count += count < 26 ? 1 : 14) {
        PointArrays expected = points;
        PointArrays actual = points;
        repel_within(expected, 3, 3 + count, InstructionSet::scalar);
        repel_within(actual, 3, 3 + count, set);
        SCOPED_TRACE("within " + std::to_string(count));
        ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected, actual));
      }
      for (std::size_t rows = 1; rows <= 9; ++rows) {
        for (std::size_t columns = 1; columns <= 17; ++columns) {
          PointArrays expected = points;
          PointArrays actual = points;
          repel_between(expected, 1, 1 + rows, 20, 20 + columns, InstructionSet::scalar);
          repel_between(actual, 1, 1 + rows, 20, 20 + columns, set);
          SCOPED_TRACE("between " + std::to_string(rows) + " x " + std::to_string(columns));
          ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected, actual));
        }
      }
    }
  }
}

// The pair law's divisor, max(|d|^2, s / 4), where the x86 vector layers take a plain maximum and
// the NEON layer maxNum: the sums keep the scalar bits for a NaN s / 4 (a NaN size), a NaN |d|^2
// beside a finite s / 4 (one coordinate NaN, or both at the same infinity, so that the other
// force is finite, which a maximum passing NaN on would make NaN), and a +0 |d|^2 (coincident
// points, or offsets whose squares underflow) against an s / 4 that rounds to -0. Each case is one
// point t against point u, alone and against eight copies of u, so that the eight-lane law runs
// where there is one.
TEST(EngineTest, PairLawDivisorKeepsTheScalarBits) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Point {
    float x, y, w;
  };
  struct Case {
    const char* name;
    Point t, u;
  };
  const Case cases[] = {
      {"NaN size", {0.5f, 0.25f, nan}, {0.0f, 0.0f, 0.02f}},
      {"NaN x", {nan, 0.75f, 0.02f}, {0.0f, 0.0f, 0.02f}},
      {"NaN y", {0.25f, nan, 0.02f}, {1.0f, 1.0f, 0.02f}},
      {"NaN x and size", {nan, 0.0f, nan}, {0.0f, 0.0f, 0.02f}},
      {"coincident, sizes -0", {0.0f, 0.0f, -0.0f}, {0.0f, 0.0f, -0.0f}},
      {"squares underflow, s / 4 rounds to -0", {1e-30f, 0.0f, -tiny}, {0.0f, -1e-30f, -tiny}},
      {"coincident, s / 4 rounds to -0", {0.0f, 0.0f, -tiny}, {0.0f, 0.0f, 0.0f}},
      {"near, softened", {0.0f, 0.0f, 0.02f}, {0.01f, 0.0f, 0.02f}},
      {"apart", {2.0f, -1.0f, 0.02f}, {0.5f, 0.25f, 0.02f}},
      {"infinitely apart", {inf, 0.0f, 0.02f}, {0.0f, 0.0f, 0.02f}},
      {"both at the same infinity", {inf, 0.5f, 0.02f}, {inf, 0.0f, 0.02f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointArrays points;
    points.resize(9);
    for (std::size_t i = 0; i < 9; ++i) {
      const Point& point = i == 0 ? c.t : c.u;
      points.x[i] = point.x;
      points.y[i] = point.y;
      points.weight[i] = point.w;
      points.dx[i] = 0.0f;
      points.dy[i] = -0.0f;
    }
    for (const InstructionSet set : vector_sets()) {
      SCOPED_TRACE(name_of(set));
      PointArrays expected = points;
      PointArrays actual = points;
      repel_within(expected, 0, 2, InstructionSet::scalar);
      repel_within(actual, 0, 2, set);
      ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected, actual));
      expected = points;
      actual = points;
      repel_between(expected, 0, 1, 1, 9, InstructionSet::scalar);
      repel_between(actual, 0, 1, 1, 9, set);
      ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected, actual));
    }
  }
}

// A drawing for the passes: a uniform spread, a tight cluster whose points share quantised
// codes (a leaf of many distinct points, pairs resolved directly well beyond the one-spot
// check's size), a pile of coincident points, and a few far outliers.
struct Drawing {
  std::vector<Vec2> positions;
  std::vector<float> sizes;
  std::vector<Vec2> displacements;
};

Drawing drawing(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Drawing d;
  for (int i = 0; i < 700; ++i)
    d.positions.push_back({unit(random) * 10.0f - 5.0f, unit(random) * 10.0f - 5.0f});
  for (int i = 0; i < 150; ++i)
    d.positions.push_back({1.0f + unit(random) * 1e-6f, -2.0f + unit(random) * 1e-6f});
  for (int i = 0; i < 90; ++i)
    d.positions.push_back({-3.0f, 3.5f});
  for (int i = 0; i < 4; ++i)
    d.positions.push_back({200.0f * (i % 2 == 0 ? 1.0f : -1.0f), 150.0f * static_cast<float>(i)});
  for (std::size_t i = 0; i < d.positions.size(); ++i) {
    d.sizes.push_back(i % 17 == 0 ? 0.05f : 0.02f);
    d.displacements.push_back({unit(random) - 0.5f, i % 5 == 0 ? -0.0f : unit(random)});
  }
  return d;
}

struct PassResult {
  PointArrays sorted;
  Expansion expansion;
  std::size_t interrupts = 0;
};

// The three passes of one force iteration on `set`; with `chunk_pairs`, through an interrupt
// that only counts its calls.
PassResult run_passes(const SpatialTree& tree, const Drawing& d, InstructionSet set,
                      std::uint64_t chunk_pairs = 0) {
  PassResult result;
  gather_points(result.sorted, tree.points(), d.positions, d.sizes, d.displacements);
  result.expansion.build_multipoles(tree, result.sorted, set);
  if (chunk_pairs == 0) {
    result.expansion.resolve_pairs(tree, result.sorted, set);
  } else {
    result.expansion.chunk_pairs = chunk_pairs;
    result.expansion.resolve_pairs(tree, result.sorted, set, [&] { ++result.interrupts; });
  }
  result.expansion.evaluate_locals(tree, result.sorted, set);
  return result;
}

void expect_same_passes(const SpatialTree& tree, const PassResult& expected,
                        const PassResult& actual) {
  ASSERT_NO_FATAL_FAILURE(expect_same_sums(expected.sorted, actual.sorted));
  for (const std::uint32_t v : tree.inner_nodes_bottom_up()) {
    ASSERT_TRUE(same_records(expected.expansion.multipoles[v], actual.expansion.multipoles[v]))
        << "multipole of node " << v;
    ASSERT_TRUE(same_records(expected.expansion.locals[v], actual.expansion.locals[v]))
        << "local of node " << v;
  }
}

TEST(EngineTest, PassesGiveTheScalarBits) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Drawing d = drawing(seed);
    SpatialTree tree;
    tree.build(d.positions);
    const PassResult expected = run_passes(tree, d, InstructionSet::scalar);
    for (const InstructionSet set : vector_sets()) {
      SCOPED_TRACE(name_of(set) + ", seed " + std::to_string(seed));
      ASSERT_NO_FATAL_FAILURE(expect_same_passes(tree, expected, run_passes(tree, d, set)));
    }
  }
}

// Direct blocks split into row chunks for the interrupt keep every sum's order of additions:
// chunks of one pair, of a few pairs and of more pairs than most blocks hold.
TEST(EngineTest, ChunkedDirectBlocksGiveTheUnchunkedBits) {
  const Drawing d = drawing(5);
  SpatialTree tree;
  tree.build(d.positions);
  const InstructionSet set = best_instruction_set();
  const PassResult whole = run_passes(tree, d, set);
  for (const std::uint64_t chunk_pairs : {1u, 7u, 64u, 5000u}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk_pairs) + " pairs");
    const PassResult chunked = run_passes(tree, d, set, chunk_pairs);
    EXPECT_GT(chunked.interrupts, 0u);
    ASSERT_NO_FATAL_FAILURE(expect_same_passes(tree, whole, chunked));
  }
}

// No processor runs both the x86 sets and NEON, so some set is always unsupported.
TEST(EngineTest, AnUnsupportedInstructionSetIsAnInternalError) {
  for (const InstructionSet set : k_vector_sets) {
    if (supported(set)) continue;
    SCOPED_TRACE(name_of(set));
    EXPECT_INTERNAL_ERROR(engine(set), "assertion failed: the instruction set is supported");
  }
}

// The probe claims AVX2 only where the processor has it and AVX, and the operating system saves
// the YMM registers: each case takes away one of those from a processor that has them all.
TEST(EngineTest, TheProbeClaimsAvx2OnlyWithEveryBitItNeeds) {
  constexpr std::uint32_t sse2 = 1u << 26;     // leaf 1, edx
  constexpr std::uint32_t osxsave = 1u << 27;  // leaf 1, ecx
  constexpr std::uint32_t avx = 1u << 28;      // leaf 1, ecx
  constexpr std::uint32_t avx2 = 1u << 5;      // leaf 7, ebx
  struct Case {
    const char* name;
    std::uint32_t max_leaf;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf1_edx;
    std::uint32_t leaf7_ebx;
    std::uint64_t xcr0;
    bool sse2;
    bool avx2;
  };
  const Case cases[] = {
      {"everything", 7, osxsave | avx, sse2, avx2, 7, true, true},
      {"no leaf 7", 6, osxsave | avx, sse2, avx2, 7, true, false},
      {"no AVX2", 7, osxsave | avx, sse2, 0, 7, true, false},
      {"no AVX", 7, osxsave, sse2, avx2, 7, true, false},
      {"no OSXSAVE", 7, avx, sse2, avx2, 7, true, false},
      {"YMM state not saved", 7, osxsave | avx, sse2, avx2, 3, true, false},
      {"SSE state not saved", 7, osxsave | avx, sse2, avx2, 5, true, false},
      {"no SSE2", 7, osxsave | avx, 0, avx2, 7, false, true},
  };
  for (const Case& c : cases) {
    const std::uint32_t leaf1[4] = {0, 0, c.leaf1_ecx, c.leaf1_edx};
    const std::uint32_t leaf7[4] = {0, c.leaf7_ebx, 0, 0};
    const support::X86Features f = support::x86_features(c.max_leaf, leaf1, leaf7, c.xcr0);
    EXPECT_EQ(f.sse2, c.sse2) << c.name;
    EXPECT_EQ(f.avx2, c.avx2) << c.name;
  }
}

// The scalar set runs everywhere, and the widest set is supported.
TEST(EngineTest, TheBestSetIsSupported) {
  EXPECT_TRUE(supported(InstructionSet::scalar));
  EXPECT_TRUE(supported(best_instruction_set()));
  EXPECT_NO_THROW(engine(best_instruction_set()));
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
