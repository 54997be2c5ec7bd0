#include "graph/layout/multilevel/multilevel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver.hpp"
#include "golden_case.hpp"
#include "test_util.hpp"

namespace quorvane::graph::layout::multilevel {
namespace {

using quorvane::testing::bits;
using quorvane::testing::make_graph;
using quorvane::testing::ScriptedGenerator;

// The index draws that make the shuffle of 0, 1, ..., n-1 come out as `order`.
std::vector<std::uint64_t> draws_for_order(const std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> items(order.size());
  std::iota(items.begin(), items.end(), 0u);
  std::vector<std::uint64_t> draws;
  for (std::size_t i = items.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(
        std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i) + 1, order[i]) -
        items.begin());
    draws.push_back(j);
    std::swap(items[i], items[j]);
  }
  return draws;
}

template <class... Lists>
std::deque<std::uint64_t> concat(const Lists&... lists) {
  std::deque<std::uint64_t> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

std::vector<Edge> edges_of(const Graph& graph) {
  return {graph.edges().begin(), graph.edges().end()};
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float v : values)
    result.push_back(bits(v));
  return result;
}

// The cycle 0-1-2-3-4-5-0 with lengths 1 .. 6, and the draws that make its matching take
// (0, 1), (2, 3) and (4, 5) and then reduce the coarse triangle to a single coarse node.
struct SixCycle {
  std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}};
  std::vector<float> lengths = {1, 2, 3, 4, 5, 6};

  Graph graph() const { return make_graph(6, edges); }
  GraphLayoutAttributes attributes(std::vector<float> given) const {
    return GraphLayoutAttributes::create(graph(), std::nullopt, std::move(given));
  }
  static std::deque<std::uint64_t> build_draws() {
    return concat(draws_for_order({0, 2, 4, 1, 3, 5}),  // matching order of the cycle
                  std::vector<std::uint64_t>{0, 0},     // its 3 leftover edges
                  std::vector<std::uint64_t>{0, 0},     // matching order of the triangle
                  std::vector<std::uint64_t>{0});       // its 2 leftover edges
  }
  static constexpr std::uint64_t build_bounds[] = {6, 5, 4, 3, 2, 3, 2, 3, 2, 2};
};

TEST(MultilevelBuild, SixCycleCoarsensToATriangle) {
  const SixCycle cycle;
  ScriptedGenerator rng(SixCycle::build_draws());
  MultilevelLayout layout;
  layout.build(rng, cycle.graph(), cycle.attributes(cycle.lengths));

  EXPECT_EQ(rng.bounds, std::vector<std::uint64_t>(std::begin(SixCycle::build_bounds),
                                                   std::end(SixCycle::build_bounds)));
  EXPECT_TRUE(rng.indices.empty());
  EXPECT_EQ(rng.float_draws, 0u);
  ASSERT_EQ(layout.levels.size(), 2u);

  const LayoutLevel& fine = layout.levels[0];
  ASSERT_TRUE(fine.parent_map.has_value());
  EXPECT_EQ(fine.parent_map->parents, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(fine.parent_map->representatives, (std::vector<std::uint32_t>{0, 2, 4}));

  const LayoutLevel& coarse = layout.levels[1];
  EXPECT_FALSE(coarse.parent_map.has_value());
  EXPECT_EQ(coarse.graph.n_nodes(), 3u);
  EXPECT_EQ(edges_of(coarse.graph), (std::vector<Edge>{{0, 2}, {0, 1}, {1, 2}}));
  EXPECT_EQ(bits_of(coarse.attributes.edge_lengths), bits_of({6, 2, 4}));
  EXPECT_EQ(bits_of(coarse.attributes.node_sizes), bits_of({3.5f, 3.5f, 3.5f}));
}

TEST(MultilevelBuild, MissingEdgeLengthIsAnInternalError) {
  const SixCycle cycle;
  ScriptedGenerator rng(SixCycle::build_draws());
  MultilevelLayout layout;
  // The first fine edge met between groups is (0, 5), whose length is not there.
  EXPECT_ANY_INTERNAL_ERROR(layout.build(rng, cycle.graph(), cycle.attributes({1, 2, 3})));
}

// A matched self-loop stands for its node alone but is visited twice; node 5 is attached to it;
// the groups {0, 5} and {1, 2} are joined by two fine edges of different lengths; node sizes
// differ so that the coarse size shows which child it came from.
TEST(MultilevelBuild, SelfLoopAttachedNodeAndRepresentatives) {
  const std::vector<Edge> edges = {{0, 0}, {1, 2}, {3, 4}, {0, 5}, {0, 1}, {5, 2}, {2, 3}};
  const Graph graph = make_graph(6, edges);
  GraphLayoutAttributes attributes = GraphLayoutAttributes::create(
      graph, std::vector<float>{10, 11, 12, 13, 14, 15}, std::vector<float>{1, 1, 1, 1, 2, 7, 1});
  ScriptedGenerator rng(concat(draws_for_order({0, 1, 2, 3, 4, 5, 6}),
                               draws_for_order({0, 1, 2, 3}), std::vector<std::uint64_t>{0}));
  MultilevelLayout layout;
  layout.build(rng, graph, std::move(attributes));
  EXPECT_TRUE(rng.indices.empty());
  ASSERT_EQ(layout.levels.size(), 2u);

  const ParentMap& map = layout.levels[0].parent_map.value();
  EXPECT_EQ(map.parents, (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 0}));
  // Degrees: node 0 has 4 (the loop counts twice), node 2 has 3 and beats the first-listed 1,
  // node 3 has 2 and beats 4.
  EXPECT_EQ(map.representatives, (std::vector<std::uint32_t>{0, 2, 3}));

  const LayoutLevel& coarse = layout.levels[1];
  EXPECT_EQ(edges_of(coarse.graph), (std::vector<Edge>{{0, 1}, {1, 2}}));
  // Group {0, 0, 5} meets length 2 twice through the loop's two list entries, then 7 from node
  // 5; the other side adds 2 and 7 once each: (2 + 2 + 7 + 2 + 7) / 5.
  EXPECT_EQ(bits_of(coarse.attributes.edge_lengths), bits_of({4, 1}));
  // The size of the last child of each list: nodes 5, 2 and 4.
  EXPECT_EQ(bits_of(coarse.attributes.node_sizes), bits_of({15, 12, 14}));
}

TEST(MultilevelBuild, GraphsTooSmallToCoarsenMakeNoDraws) {
  struct Case {
    std::uint32_t n_nodes;
    std::vector<Edge> edges;
  };
  const Case cases[] = {{0, {}}, {1, {}}, {1, {{0, 0}}}, {2, {{0, 1}}}, {2, {{1, 0}, {1, 1}}}};
  // One object for every case: each build must drop the levels of the one before.
  MultilevelLayout layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n_nodes << " nodes, " << c.edges.size() << " edges");
    const Graph graph = make_graph(c.n_nodes, c.edges);
    ScriptedGenerator rng;
    layout.build(rng, graph, GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
    ASSERT_EQ(layout.levels.size(), 1u);
    EXPECT_EQ(layout.levels[0].graph.n_nodes(), c.n_nodes);
    EXPECT_FALSE(layout.levels[0].parent_map.has_value());
  }
}

TEST(MultilevelBuild, FewerThanThreeCoarseNodesStopAfterBothShuffles) {
  struct Case {
    const char* name;
    std::uint32_t n_nodes;
    std::vector<Edge> edges;
    std::vector<std::uint64_t> draws;  // the first index draws; every later one gives 0
    std::vector<std::uint64_t> bounds;
  };
  const Case cases[] = {
      {"path of 3", 3, {{0, 1}, {1, 2}}, {}, {2}},
      {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, {}, {3, 2, 2}},
      {"star of 5 leaves", 6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, {}, {5, 4, 3, 2, 4, 3, 2}},
      {"path of 4 matching both end edges",
       4,
       {{0, 1}, {1, 2}, {2, 3}},
       draws_for_order({0, 2, 1}),
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph graph = make_graph(c.n_nodes, c.edges);
    ScriptedGenerator rng = ScriptedGenerator::lenient_zeros();
    rng.indices.assign(c.draws.begin(), c.draws.end());
    MultilevelLayout layout;
    layout.build(rng, graph, GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
    EXPECT_EQ(rng.bounds, c.bounds);
    ASSERT_EQ(layout.levels.size(), 1u);
    EXPECT_FALSE(layout.levels[0].parent_map.has_value());
  }
}

TEST(MultilevelBuild, IsolatedNodeFailsTheMarkingCheck) {
  const Graph graph = make_graph(3, {{0, 1}});
  ScriptedGenerator rng = ScriptedGenerator::lenient_zeros();
  MultilevelLayout layout;
  EXPECT_INTERNAL_ERROR(
      layout.build(rng, graph, GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt)),
      "assertion failed: node_markings.iter().all(|marked| *marked)");
}

TEST(ParentTopology, MeanOverVisitsInVisitOrder) {
  // Groups {0, 1} and {2, 3}, joined by (0, 2), (0, 3) and (3, 1). The visits meet their lengths
  // as 0.1, 3.3, 1.0 from the first group and 0.1, 1.0, 3.3 from the second; in f32 that order
  // gives a result that a double sum, a sorted sum or one pass per edge would not.
  const std::vector<Edge> edges = {{0, 1}, {2, 3}, {0, 2}, {3, 1}, {0, 3}};
  const std::vector<float> lengths = {100.0f, 100.0f, 0.1f, 1.0f, 3.3f};
  const Adjacency adjacency = collect_adjacency(4, edges);
  const auto [coarse_edges, coarse_lengths] = build_parent_topology(
      adjacency, {{0, 1}, {2, 3}}, std::vector<std::uint32_t>{0, 0, 1, 1}, edges, lengths);

  EXPECT_EQ(coarse_edges, (std::vector<Edge>{{0, 1}}));
  float total = 0.1f;
  for (const float len : {3.3f, 1.0f, 0.1f, 1.0f, 3.3f})
    total = len + total;
  EXPECT_EQ(bits_of(coarse_lengths), bits_of({total / 6.0f}));
  EXPECT_EQ(bits(total / 6.0f), bits(1.4666666f));
}

TEST(ParentTopology, InconsistentInputsAreInternalErrors) {
  const std::vector<Edge> edges = {{0, 1}, {1, 2}};
  const Adjacency adjacency = collect_adjacency(3, edges);
  const std::vector<std::uint32_t> parents = {0, 0, 1};
  const std::vector<std::vector<std::uint32_t>> child_lists = {{0, 1}, {2}};
  // The adjacency lists (1, 2), which the edge list does not hold.
  EXPECT_ANY_INTERNAL_ERROR(build_parent_topology(
      adjacency, child_lists, parents, std::span(edges).first(1), std::vector<float>{1, 1}));
  // (1, 2) has no length.
  EXPECT_ANY_INTERNAL_ERROR(
      build_parent_topology(adjacency, child_lists, parents, edges, std::vector<float>{1}));
}

// Coarse nodes 0 at (1, 2) and 1 at (4, 8), represented by nodes 0 and 1. Visited first, node 4
// has only unplaced neighbours, both children of coarse node 1; node 5 has the placed node 0 and
// two unplaced children of coarse node 1; node 6 has a self-loop and the placed node 1.
TEST(PlaceChildNodes, RepresentativesAndAnchors) {
  const Graph graph = make_graph(7, {{4, 2}, {4, 3}, {5, 0}, {5, 2}, {5, 3}, {6, 6}, {6, 1}});
  const LayoutLevel level{
      graph, GraphLayoutAttributes::create(graph, std::vector<float>(7, 0.25f), std::nullopt),
      ParentMap{{0, 1, 1, 1, 0, 0, 0}, {0, 1}}};
  const std::vector<Vec2> coarse = {{1, 2}, {4, 8}};
  // Offsets with s = 0.25: K * r - K / 2 = 0.5 * 0.75 - 0.25 in x, 0.5 * 0.25 - 0.25 in y.
  ScriptedGenerator rng(concat(draws_for_order({4, 5, 6, 2, 3, 0, 1})),
                        {0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f});
  const std::vector<Vec2> placed = place_child_nodes(level, std::span(coarse), rng);

  ASSERT_EQ(placed.size(), 7u);
  EXPECT_EQ(placed[0], coarse[0]);
  EXPECT_EQ(placed[1], coarse[1]);
  // Coarse node 1 once, however many of its children are unplaced neighbours.
  EXPECT_EQ(placed[4], (Vec2{4.125f, 7.875f}));
  // Mean of node 0 and coarse node 1 counted once: (2.5, 5).
  EXPECT_EQ(placed[5], (Vec2{2.625f, 4.875f}));
  // The loop makes node 6 its own unplaced neighbour, so its parent counts once: (2.5, 5).
  EXPECT_EQ(placed[6], (Vec2{2.625f, 4.875f}));
  EXPECT_EQ(rng.bounds, (std::vector<std::uint64_t>{7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(rng.float_draws, 10u);
  EXPECT_TRUE(rng.floats.empty());
}

// K * r + (mean - K / 2) is a product plus a sum, which a compiler may fuse into one multiply-add
// unless the core is built with -ffp-contract=off (AArch64 compilers fuse by default). The
// operands come through a call into the library, so only the library's own flags decide; with
// these the fused and the unfused results differ in the last bit of both coordinates.
TEST(PlaceChildNodes, OffsetIsNeverAFusedMultiplyAdd) {
  const detail::Anchors anchors{0.1f, -0.2f, 1};
  const Vec2 placed = detail::offset_position(anchors, 1.5f, 0.1f, 0.7f);
  // Fused, they would be 0xbf8ccccd and 0x3eccccca.
  EXPECT_EQ(bits(placed.x), 0xbf8cccccu);
  EXPECT_EQ(bits(placed.y), 0x3eccccc8u);
}

TEST(PlaceChildNodes, LevelWithoutParentMapIsAnInternalError) {
  const Graph graph = make_graph(3, {{0, 1}, {1, 2}});
  const LayoutLevel level{graph, GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt),
                          std::nullopt};
  const std::vector<Vec2> coarse = {{0, 0}};
  ScriptedGenerator rng = ScriptedGenerator::lenient_zeros();
  EXPECT_INTERNAL_ERROR(place_child_nodes(level, std::span(coarse), rng),
                        "a finer level has no parent map");
}

// Records every call and leaves node v of every level at (10 + v, 20 + v).
struct RecordingAlgorithm {
  explicit RecordingAlgorithm(const ScriptedGenerator& generator) : rng(&generator) {}

  const ScriptedGenerator* rng;
  std::vector<std::uint32_t> level_sizes;
  std::vector<std::vector<Vec2>> starts;
  std::vector<std::size_t> float_draws_before;

  void run(const Graph& graph, std::vector<Vec2>& positions, const GraphLayoutAttributes&) {
    level_sizes.push_back(graph.n_nodes());
    starts.push_back(positions);
    float_draws_before.push_back(rng->float_draws);
    for (std::size_t v = 0; v < positions.size(); ++v) {
      positions[v] = {10.0f + static_cast<float>(v), 20.0f + static_cast<float>(v)};
    }
  }
};
static_assert(LayoutAlgorithm<RecordingAlgorithm>);

TEST(MultilevelRun, WalksFromCoarsestToFinest) {
  const SixCycle cycle;
  ScriptedGenerator rng(SixCycle::build_draws());
  MultilevelLayout layout;
  layout.build(rng, cycle.graph(), cycle.attributes(cycle.lengths));
  ASSERT_EQ(layout.levels.size(), 2u);

  const std::deque<float> coarsest_draws = {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f};
  rng.indices = concat(draws_for_order({1, 3, 5, 0, 2, 4}));
  rng.floats = coarsest_draws;
  rng.floats.insert(rng.floats.end(), 6, 0.5f);
  RecordingAlgorithm algorithm(rng);
  std::vector<Vec2> positions(6, Vec2{-1.0f, -1.0f});
  layout.run(algorithm, rng, positions);

  EXPECT_EQ(algorithm.level_sizes, (std::vector<std::uint32_t>{3, 6}));
  // Two draws per coarsest node, then two per non-representative of the finer level.
  EXPECT_EQ(algorithm.float_draws_before, (std::vector<std::size_t>{6, 12}));
  EXPECT_TRUE(rng.floats.empty());
  EXPECT_TRUE(rng.indices.empty());
  EXPECT_EQ(std::vector<std::uint64_t>(rng.bounds.begin() + std::size(SixCycle::build_bounds),
                                       rng.bounds.end()),
            (std::vector<std::uint64_t>{6, 5, 4, 3, 2}));

  ASSERT_EQ(algorithm.starts.size(), 2u);
  EXPECT_EQ(algorithm.starts[0],
            (std::vector<Vec2>{{0.125f, 0.25f}, {0.375f, 0.5f}, {0.625f, 0.75f}}));
  // The representatives 0, 2, 4 sit on the coarse nodes' final positions.
  const std::vector<Vec2>& fine_start = algorithm.starts[1];
  ASSERT_EQ(fine_start.size(), 6u);
  EXPECT_EQ(fine_start[0], (Vec2{10, 20}));
  EXPECT_EQ(fine_start[2], (Vec2{11, 21}));
  EXPECT_EQ(fine_start[4], (Vec2{12, 22}));
  // Node 1 lies between the placed nodes 0 and 2; with r = 0.5 the offset vanishes.
  EXPECT_EQ(fine_start[1], (Vec2{10.5f, 20.5f}));

  for (std::uint32_t v = 0; v < 6; ++v) {
    EXPECT_EQ(positions[v], (Vec2{10.0f + static_cast<float>(v), 20.0f + static_cast<float>(v)}));
  }
  // The coarser level and the finest level's parent map were dropped once no longer needed.
  ASSERT_EQ(layout.levels.size(), 1u);
  EXPECT_EQ(layout.levels[0].graph.n_nodes(), 6u);
  EXPECT_FALSE(layout.levels[0].parent_map);
}

TEST(MultilevelRun, EmptyGraphRunsOnceWithoutDraws) {
  const Graph graph = make_graph(0, {});
  ScriptedGenerator rng;
  MultilevelLayout layout;
  layout.build(rng, graph, GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt));
  RecordingAlgorithm algorithm(rng);
  std::vector<Vec2> positions;
  layout.run(algorithm, rng, positions);
  EXPECT_EQ(algorithm.level_sizes, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(positions.empty());
}

TEST(MultilevelRun, BrokenHierarchiesAreInternalErrors) {
  ScriptedGenerator rng = ScriptedGenerator::lenient_zeros();
  RecordingAlgorithm algorithm(rng);
  std::vector<Vec2> positions(3);

  MultilevelLayout empty;
  EXPECT_INTERNAL_ERROR(empty.run(algorithm, rng, positions),
                        "assertion failed: !self.levels.is_empty()");

  const Graph path = make_graph(3, {{0, 1}, {1, 2}});
  const auto attributes = [](const Graph& graph) {
    return GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt);
  };
  MultilevelLayout single;
  single.levels.push_back({path, attributes(path), std::nullopt});
  std::vector<Vec2> too_short(2);
  EXPECT_INTERNAL_ERROR(single.run(algorithm, rng, too_short),
                        "assertion failed: self.levels[0].graph.n_nodes == positions.len() as u32");

  // A finer level that lost its link to the coarser one.
  const Graph edge = make_graph(2, {{0, 1}});
  MultilevelLayout unlinked;
  unlinked.levels.push_back({path, attributes(path), std::nullopt});
  unlinked.levels.push_back({edge, attributes(edge), std::nullopt});
  EXPECT_INTERNAL_ERROR(unlinked.run(algorithm, rng, positions), "a finer level has no parent map");
}

// Reference traces of whole drawings: the level sizes of the hierarchy, and for every level the
// positions it starts from and the positions its force iteration ended with. Replaying the
// latter checks the coarsening draws and every bit of the placement.
struct Trace {
  struct Level {
    std::uint32_t nodes = 0;
    std::size_t edges = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> refined;
  };
  std::size_t drawings = 0;
  std::vector<Level> levels;
};

Trace read_trace(const std::filesystem::path& path) {
  Trace trace;
  std::ifstream in(path);
  std::string line;
  const auto read_points = [&in](std::uint32_t count) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> points;
    std::string x, y;
    for (std::uint32_t i = 0; i < count && (in >> x >> y); ++i) {
      points.emplace_back(std::stoul(x, nullptr, 16), std::stoul(y, nullptr, 16));
    }
    return points;
  };
  while (in >> line) {
    if (line == "drawing") {
      ++trace.drawings;
      std::getline(in, line);
    } else if (line == "levels") {
      std::size_t count = 0;
      in >> count;
      trace.levels.resize(count);
    } else if (line == "level") {
      std::size_t k = 0;
      std::string word;
      in >> k;
      Trace::Level& level = trace.levels.at(k);
      in >> word >> level.nodes >> word >> level.edges;
    } else if (line == "placed") {
      std::size_t k = 0;
      in >> k;
      trace.levels.at(k).placed = read_points(trace.levels.at(k).nodes);
    } else if (line == "refined") {
      std::size_t k = 0, iterations = 0;
      in >> k >> iterations;
      trace.levels.at(k).refined = read_points(trace.levels.at(k).nodes);
    } else {
      ADD_FAILURE() << "unexpected trace word " << line;
      break;
    }
  }
  return trace;
}

// Checks that each level starts from the traced positions, then hands back the traced result.
struct ReplayAlgorithm {
  explicit ReplayAlgorithm(const Trace& traced) : trace(&traced) {}

  const Trace* trace;
  std::size_t calls = 0;

  void run(const Graph& graph, std::vector<Vec2>& positions, const GraphLayoutAttributes&) {
    ASSERT_LT(calls, trace->levels.size());
    const std::size_t k = trace->levels.size() - 1 - calls++;
    const Trace::Level& level = trace->levels[k];
    SCOPED_TRACE(::testing::Message() << "level " << k);
    ASSERT_EQ(graph.n_nodes(), level.nodes);
    ASSERT_EQ(positions.size(), level.placed.size());
    for (std::size_t v = 0; v < positions.size(); ++v) {
      const std::pair<std::uint32_t, std::uint32_t> got{bits(positions[v].x), bits(positions[v].y)};
      ASSERT_EQ(got, level.placed[v]) << "first difference at node " << v;
    }
    ASSERT_EQ(level.refined.size(), positions.size());
    for (std::size_t v = 0; v < positions.size(); ++v) {
      positions[v] = {std::bit_cast<float>(level.refined[v].first),
                      std::bit_cast<float>(level.refined[v].second)};
    }
  }
};

TEST(MultilevelGolden, HierarchyAndPlacementMatchSingleDrawingTraces) {
  const std::filesystem::path cases = testing::golden_cases_dir();
  if (!std::filesystem::is_directory(cases)) GTEST_SKIP() << "no golden data at " << cases;
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cases)) {
    if (entry.path().extension() != ".trace") continue;
    const Trace trace = read_trace(entry.path());
    // Components are drawn as renumbered subgraphs, which only the driver knows how to make.
    if (trace.drawings != 1) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const testing::GoldenCase c =
        testing::read_golden_case(std::filesystem::path(entry.path()).replace_extension(".case"));
    // The hierarchy and generator the layout itself builds for a drawing.
    ConnectedHierarchy built =
        build_connected_hierarchy(make_graph(c.n_nodes, c.edges), c.seed, c.lengths);
    MultilevelLayout& layout = built.hierarchy;
    ASSERT_EQ(layout.levels.size(), trace.levels.size());
    for (std::size_t k = 0; k < layout.levels.size(); ++k) {
      EXPECT_EQ(layout.levels[k].graph.n_nodes(), trace.levels[k].nodes) << "level " << k;
      EXPECT_EQ(layout.levels[k].graph.edges().size(), trace.levels[k].edges) << "level " << k;
    }

    ReplayAlgorithm algorithm(trace);
    std::vector<Vec2> positions(c.n_nodes);
    layout.run(algorithm, built.rng, positions);
    EXPECT_EQ(algorithm.calls, trace.levels.size());
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace quorvane::graph::layout::multilevel
