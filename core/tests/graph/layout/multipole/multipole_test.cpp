#include "graph/layout/multipole/multipole.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "test_util.hpp"

namespace quorvane::graph::layout::multipole {
namespace {

using expansion::InstructionSet;
using quorvane::testing::make_graph;

std::vector<Vec2> random_positions(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
  std::vector<Vec2> positions(n);
  for (auto& p : positions)
    p = {coordinate(random), coordinate(random)};
  return positions;
}

Graph path(std::uint32_t n) {
  std::vector<Edge> edges;
  for (std::uint32_t i = 1; i < n; ++i)
    edges.push_back({i - 1, i});
  return make_graph(n, std::move(edges));
}

TEST(EvaluateEdgeForces, PullsLongEdgesAndSplitsByDegree) {
  // Ends 1 apart on an edge of desired length 0.5: the spring force |d| ln(|d| / L) / 8 is
  // ln 2 / 8, pulling the ends together. Node 1 also has a self-loop, so its degree is 3 and its
  // share a third of that.
  const std::vector<Edge> edges = {{0, 1}, {1, 1}};
  const std::vector<Vec2> positions = {{0, 0}, {1, 0}};
  const std::vector<std::uint32_t> degrees = {1, 3};
  const std::vector<float> lengths = {0.5f, 1.0f};
  std::vector<Vec2> displacements(2);
  evaluate_edge_forces(displacements, edges, positions, degrees, lengths);
  constexpr float ln2 = std::numbers::ln2_v<float>;
  EXPECT_EQ(testing::bits(displacements[0].x), testing::bits(ln2 / 8.0f));
  EXPECT_EQ(testing::bits(displacements[0].y), testing::bits(0.0f));
  EXPECT_EQ(testing::bits(displacements[1].x), testing::bits(-(ln2 / 24.0f)));
  EXPECT_EQ(testing::bits(displacements[1].y), testing::bits(0.0f));
}

TEST(EvaluateEdgeForces, ReadsALengthOnlyForEndsThatAreApart) {
  const std::vector<std::uint32_t> degrees = {1, 1};
  std::vector<Vec2> displacements(2);
  const std::vector<Vec2> together = {{0.5f, 0.5f}, {0.5f, 0.5f}};
  evaluate_edge_forces(displacements, std::vector<Edge>{{0, 1}}, together, degrees, {});
  EXPECT_EQ(displacements, std::vector<Vec2>(2));
  const std::vector<Vec2> apart = {{0, 0}, {1, 0}};
  EXPECT_ANY_INTERNAL_ERROR(
      evaluate_edge_forces(displacements, std::vector<Edge>{{0, 1}}, apart, degrees, {}));
}

bool same_bits(Vec2 a, Vec2 b) {
  const auto same = [](float u, float v) {
    return testing::bits(u) == testing::bits(v) || (std::isnan(u) && std::isnan(v));
  };
  return same(a.x, b.x) && same(a.y, b.y);
}

// Drawings for the force and move kernels, which work on several edges or nodes at a time: the
// ordinary case and the values that take other paths through them.
std::vector<Vec2> awkward_positions(std::size_t n, unsigned seed) {
  std::vector<Vec2> positions = random_positions(n, seed);
  const Vec2 odd[] = {{-0.0f, -0.0f}, {NAN, 0.5f},     {INFINITY, 0.0f}, {1e-23f, 0.0f},
                      {0.0f, 1e-30f}, {3e19f, -3e19f}, {0.5f, 0.5f}};
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < n; ++i) {
    if (random() % 3 == 0) positions[i] = odd[random() % std::size(odd)];
  }
  return positions;
}

// The plain loop: one edge at a time, in edge order.
void plain_edge_forces(std::vector<Vec2>& displacements, std::span<const Edge> edges,
                       std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                       std::span<const float> lengths) {
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    const Vec2 d = positions[b] - positions[a];
    const float r2 = d.x * d.x + d.y * d.y;
    if (!(r2 > 0.0f)) continue;
    const float c = (0.5f * logf(r2) - logf(lengths[e])) * 0.25f;
    const Vec2 f = (c * d) * 0.5f;
    displacements[a] += f / static_cast<float>(degrees[a]);
    displacements[b] -= f / static_cast<float>(degrees[b]);
  }
}

TEST(EvaluateEdgeForces, GivesThePlainLoopsBits) {
  // Edge counts around the groups of four and eight and the runs of 256, a last run of whole
  // groups and a tail of four or five included; drawings with coincident ends, NaN, infinite and
  // tiny distances; lengths that are zero, NaN, infinite or negative; and displacements that
  // start at -0 or NaN, which an edge whose ends coincide must leave alone.
  // Edges come in random order, or grouped by first end as coarse levels list them, in long
  // runs whose second ends include the run's own node (self-loops) and the next run's node.
  for (const bool grouped : {false, true}) {
    for (const std::uint32_t n_edges :
         {1u, 3u, 4u, 7u, 12u, 13u, 255u, 256u, 257u, 268u, 525u, 600u}) {
      for (const unsigned seed : {1u, 2u}) {
        std::mt19937 random(seed * 1000 + n_edges);
        const std::uint32_t n = grouped ? n_edges / 8 + 2 : n_edges / 2 + 2;
        std::vector<Edge> edges;
        std::vector<std::uint32_t> degrees(n, 0);
        for (std::uint32_t e = 0; e < n_edges; ++e) {
          const Edge edge{static_cast<NodeId>(random() % n), static_cast<NodeId>(random() % n)};
          edges.push_back(edge);
          ++degrees[edge.a];
          ++degrees[edge.b];
        }
        if (grouped) {
          std::stable_sort(edges.begin(), edges.end(), [](Edge u, Edge v) { return u.a < v.a; });
        }
        const float odd_lengths[] = {0.0f, NAN, INFINITY, -1.0f, 1e-30f};
        std::vector<float> lengths;
        for (std::uint32_t e = 0; e < n_edges; ++e) {
          lengths.push_back(random() % 5 == 0 ? odd_lengths[random() % 5]
                                              : 0.1f + static_cast<float>(random() % 100) / 50.0f);
        }
        const std::vector<Vec2> positions = awkward_positions(n, seed);
        std::vector<Vec2> expected = awkward_positions(n, seed + 7);
        const std::vector<Vec2> start = expected;
        plain_edge_forces(expected, edges, positions, degrees, lengths);
        for (const InstructionSet set : testing::supported_sets()) {
          std::vector<Vec2> displacements = start;
          evaluate_edge_forces(displacements, edges, positions, degrees, lengths, set);
          for (std::uint32_t v = 0; v < n; ++v) {
            ASSERT_TRUE(same_bits(displacements[v], expected[v]))
                << testing::name_of(set) << ", " << n_edges << " edges, seed " << seed
                << ", grouped " << grouped << ", node " << v;
          }
        }
      }
    }
  }
}

TEST(EvaluateEdgeForces, AMissingLengthFailsOnlyWhereItIsRead) {
  // Lengths for the first five of nine edges: the ninth edge's ends coincide, so a drawing in
  // which edges 5 to 7 do too needs no missing length, and one in which edge 6 is apart does.
  std::vector<Edge> edges;
  for (std::uint32_t e = 0; e < 9; ++e)
    edges.push_back({e, e + 1});
  const std::vector<std::uint32_t> degrees(10, 2);
  const std::vector<float> lengths(5, 1.0f);
  std::vector<Vec2> positions = random_positions(10, 3);
  for (std::uint32_t v = 5; v < 10; ++v)
    positions[v] = positions[5];
  for (const InstructionSet set : testing::supported_sets()) {
    SCOPED_TRACE(testing::name_of(set));
    std::vector<Vec2> displacements(10);
    std::vector<Vec2> apart = positions;
    evaluate_edge_forces(displacements, edges, apart, degrees, lengths, set);
    apart[7] = {2.0f, 2.0f};
    EXPECT_ANY_INTERNAL_ERROR(
        evaluate_edge_forces(displacements, edges, apart, degrees, lengths, set));
  }
}

TEST(MoveNodes, GivesThePlainLoopsBitsAndLargestMove) {
  // Moves that are NaN, infinite or overflow when squared are dropped, leaving -0 and every
  // other coordinate exactly as it was; counts off the groups of four and two leave nodes to the
  // narrower steps.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 64u}) {
    for (const float factor : {0.5f, 0.25f * 0.999f, 1e20f}) {
      const std::vector<Vec2> start = awkward_positions(n, 11);
      const std::vector<Vec2> displacements = awkward_positions(n, 12);
      std::vector<Vec2> expected = start;
      float expected_largest = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const Vec2 d = factor * displacements[i];
        const float length = d.x * d.x + d.y * d.y;
        if (!(length < 3.4028235e38f)) continue;
        expected[i] += d;
        expected_largest = max_num(expected_largest, length);
      }
      for (const InstructionSet set : testing::supported_sets()) {
        SCOPED_TRACE(testing::name_of(set));
        std::vector<Vec2> positions = start;
        const float largest = move_nodes(positions, displacements, factor, set);
        EXPECT_EQ(testing::bits(largest), testing::bits(expected_largest)) << n << " " << factor;
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_TRUE(same_bits(positions[i], expected[i])) << n << " " << factor << " " << i;
      }
    }
  }
  for (const InstructionSet set : testing::supported_sets()) {
    std::vector<Vec2> positions(2);
    EXPECT_ANY_INTERNAL_ERROR(move_nodes(positions, std::vector<Vec2>(1), 1.0f, set));
  }
}

TEST(MultipoleLayout, SmallLevelsIterationGivesThePlainLoopsBits) {
  // One main iteration below the tree's threshold, for every node count around the groups of
  // four and eight the repulsion's copies work in: each pair i < j in the double loop's order (i
  // gains the force, j loses it), then the springs, then the move, then the centring.
  for (std::uint32_t n = 1; n <= 17; ++n) {
    std::vector<Edge> edges;
    for (std::uint32_t i = 1; i < n; ++i)
      edges.push_back({i / 2, i});
    const Graph graph = make_graph(n, std::move(edges));
    std::vector<float> sizes(n);
    for (std::uint32_t i = 0; i < n; ++i)
      sizes[i] = 0.01f * static_cast<float>(i % 3 + 1);
    const auto attributes =
        GraphLayoutAttributes::create(graph, sizes, std::vector<float>(n - 1, 0.3f));
    std::vector<Vec2> positions = random_positions(n, n);
    std::vector<Vec2> expected = positions;
    std::vector<Vec2> sums(n);
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::uint32_t u = t + 1; u < n; ++u) {
        const float s = sizes[u] + sizes[t];
        const Vec2 d = expected[t] - expected[u];
        const float r2 = d.x * d.x + d.y * d.y;
        const float den = max_num(r2, s * 0.25f);
        const Vec2 f{(s * d.x) / den, (s * d.y) / den};
        sums[t] += f;
        sums[u] -= f;
      }
    }
    plain_edge_forces(sums, graph.edges(), expected, graph.collect_degrees(),
                      attributes.edge_lengths);
    for (std::uint32_t i = 0; i < n; ++i) {
      const Vec2 d = (0.25f * 0.999f) * sums[i];
      if (d.x * d.x + d.y * d.y < 3.4028235e38f) expected[i] += d;
    }
    centre_on_origin(expected);
    for (const InstructionSet set : testing::supported_sets()) {
      MultipoleLayout algorithm;
      algorithm.edge_only_iterations = 0;
      algorithm.max_iterations = 1;
      algorithm.instruction_set = set;
      std::vector<Vec2> drawn = positions;
      algorithm.run(graph, drawn, attributes);
      for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same_bits(drawn[i], expected[i]))
            << testing::name_of(set) << ", " << n << " nodes, node " << i;
      }
    }
  }
}

struct IterationCase {
  const char* name;
  Graph graph;
  std::vector<Vec2> positions;
  std::size_t main_iterations;
};

TEST(MultipoleLayout, StopTestHoldsFromTheSixthIterationOn) {
  std::vector<IterationCase> cases;
  cases.push_back({"still drawing stops at the first test",
                   make_graph(2, {{0, 1}}),
                   {{0.5f, 0.5f}, {0.5f, 0.5f}},
                   6});
  cases.push_back(
      {"no edges: NaN mean never stops", make_graph(3, {}), random_positions(3, 1), 1000});
  for (auto& c : cases) {
    MultipoleLayout algorithm;
    const auto attributes = GraphLayoutAttributes::create(c.graph, std::nullopt, std::nullopt);
    algorithm.run(c.graph, c.positions, attributes);
    EXPECT_EQ(algorithm.last_main_iterations, c.main_iterations) << c.name;
  }
}

TEST(MultipoleLayout, CentresTheDrawing) {
  for (const std::uint32_t n : {1u, 7u, 160u}) {
    const Graph graph = path(n);
    auto positions = random_positions(n, n);
    MultipoleLayout algorithm;
    algorithm.run(graph, positions,
                  GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
    Vec2 sum{};
    for (const Vec2 p : positions)
      sum += p;
    EXPECT_NEAR(sum.x / static_cast<float>(n), 0.0f, 1e-5f) << n;
    EXPECT_NEAR(sum.y / static_cast<float>(n), 0.0f, 1e-5f) << n;
    if (n == 1) {
      EXPECT_EQ(positions[0], Vec2{});
    }
  }
}

TEST(MultipoleLayout, DropsNonFiniteMovesOnly) {
  // The NaN length of edge (0, 1) makes the forces on nodes 0 and 1 NaN: they keep their places
  // (up to the common centring shift) while the rest of the path moves.
  const Graph graph = path(6);
  auto positions = random_positions(6, 5);
  const auto before = positions;
  auto attributes = GraphLayoutAttributes::create(graph, std::vector<float>(6, 0.02f),
                                                  std::vector<float>{NAN, 0.2f, 0.2f, 0.2f, 0.2f});
  MultipoleLayout algorithm;
  algorithm.edge_only_iterations = 0;
  algorithm.max_iterations = 1;
  algorithm.run(graph, positions, attributes);
  const Vec2 shift0 = positions[0] - before[0];
  const Vec2 shift1 = positions[1] - before[1];
  EXPECT_FLOAT_EQ(shift0.x, shift1.x);
  EXPECT_FLOAT_EQ(shift0.y, shift1.y);
  const Vec2 shift4 = positions[4] - before[4];
  EXPECT_GT(std::abs(shift4.x - shift0.x) + std::abs(shift4.y - shift0.y), 1e-6f);
  for (const Vec2 p : positions)
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

TEST(MultipoleLayout, UsesTheTreeFromTheThreshold) {
  for (const std::uint32_t n : {149u, 150u}) {
    const Graph graph = path(n);
    auto positions = random_positions(n, 9);
    MultipoleLayout algorithm;
    algorithm.max_iterations = 6;
    algorithm.run(graph, positions,
                  GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
    EXPECT_EQ(algorithm.tree.points().size(), n < 150 ? 0u : n) << n;
  }
}

TEST(MultipoleLayout, DegenerateLargeDrawingsEndEarly) {
  // Drawings in which nothing can move: the tree is a single leaf, and the main phase must not
  // run its 1000 iterations for nothing.
  struct Case {
    const char* name;
    Vec2 spot;
    std::size_t main_iterations;
    bool ends_at_origin;  // else every coordinate ends NaN
  };
  const Case cases[] = {
      // No force between coincident nodes: no move, so the first stop test holds.
      {"one spot", {0.25f, 0.25f}, 6, true},
      // Every repulsion share is NaN, so the main phase does not start.
      {"all NaN", {NAN, NAN}, 0, false},
      // inf - inf makes every force NaN: the first iteration moves nothing and ends the phase;
      // the mean subtracted by the centring is infinite.
      {"infinite", {INFINITY, -INFINITY}, 1, false},
  };
  const Graph graph = path(200);
  for (const Case& c : cases) {
    std::vector<Vec2> positions(200, c.spot);
    MultipoleLayout algorithm;
    algorithm.run(graph, positions,
                  GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
    EXPECT_EQ(algorithm.last_main_iterations, c.main_iterations) << c.name;
    for (const Vec2 p : positions) {
      if (c.ends_at_origin) {
        ASSERT_EQ(p, Vec2{}) << c.name;
      } else {
        ASSERT_TRUE(std::isnan(p.x) && std::isnan(p.y)) << c.name;
      }
    }
  }
}

// One object serves every level of a hierarchy: whatever an earlier run left in its scratch
// (a tree sorted for other points, expansion records, sums), a run gives the bits of a fresh
// object. Equal node counts matter most, since the tree then starts from the earlier order.
TEST(MultipoleLayout, ReusedScratchGivesTheBitsOfAFreshObject) {
  auto random_graph = [](std::uint32_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Edge> edges;
    for (std::uint32_t i = 1; i < n; ++i)
      edges.push_back({static_cast<NodeId>(random() % i), i});
    return make_graph(n, std::move(edges));
  };
  for (const std::uint32_t n : {40u, 149u, 150u, 400u}) {
    MultipoleLayout reused;
    reused.max_iterations = 30;
    for (const unsigned seed : {1u, 2u, 3u}) {
      const Graph graph = random_graph(n, seed);
      const auto attributes = GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt);
      auto positions = random_positions(n, seed);
      auto fresh_positions = positions;
      reused.run(graph, positions, attributes);
      MultipoleLayout fresh;
      fresh.max_iterations = 30;
      fresh.run(graph, fresh_positions, attributes);
      for (std::uint32_t v = 0; v < n; ++v) {
        ASSERT_EQ(testing::bits(positions[v].x), testing::bits(fresh_positions[v].x))
            << n << " nodes, seed " << seed << ", node " << v;
        ASSERT_EQ(testing::bits(positions[v].y), testing::bits(fresh_positions[v].y))
            << n << " nodes, seed " << seed << ", node " << v;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole
