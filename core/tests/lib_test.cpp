#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "box_packing.hpp"
#include "driver.hpp"
#include "test_util.hpp"

namespace quorvane {
namespace {

using graph::Edge;

std::vector<Vec2> expect_positions(std::variant<std::vector<Vec2>, std::string> result) {
  if (auto* text = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "unexpected graph error: " << *text;
    return {};
  }
  return std::get<std::vector<Vec2>>(std::move(result));
}

LayoutProps seeded(std::uint64_t seed) {
  LayoutProps props;
  props.random_seed = seed;
  return props;
}

LayoutProps with_lengths(std::vector<float> lengths) {
  LayoutProps props;
  props.lengths = std::move(lengths);
  return props;
}

TEST(Layout, TrivialGraphs) {
  EXPECT_TRUE(expect_positions(layout(0, {}, {})).empty());
  EXPECT_EQ(expect_positions(layout(1, {}, {})), std::vector<Vec2>{Vec2{}});
  EXPECT_EQ(expect_positions(layout(3, {}, {})), std::vector<Vec2>(3));
  EXPECT_EQ(expect_positions(layout(1, {{0, 0}}, {})), std::vector<Vec2>{Vec2{}});
}

TEST(Layout, InvalidGraphReturnsItsText) {
  const auto result = layout(3, {{0, 1}, {1, 0}}, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "Only undirected graphs are allowed. Edges 0 and 1 have the same start and end nodes.");
}

TEST(Layout, IsDeterministicAndSeeded) {
  const std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}};
  const auto first = expect_positions(layout(4, edges, {}));
  EXPECT_EQ(expect_positions(layout(4, edges, seeded(42))), first);
  EXPECT_NE(expect_positions(layout(4, edges, seeded(0))), first);
}

TEST(Layout, ComponentIsDrawnWithLocalIndicesInCallerOrientation) {
  // Nodes 3, 4, 5 form a component whose edges (5, 3), (3, 4) become (2, 0), (0, 1).
  const auto split = expect_positions(layout(6, {{0, 1}, {5, 3}, {1, 2}, {3, 4}}, seeded(7)));
  const auto alone = expect_positions(layout(3, {{2, 0}, {0, 1}}, seeded(7)));
  const Vec2 shift = split[3] - alone[0];
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(split[3 + j].x, alone[j].x + shift.x, 1e-5);
    EXPECT_NEAR(split[3 + j].y, alone[j].y + shift.y, 1e-5);
  }
}

TEST(Layout, IdenticalComponentsDifferOnlyByTranslation) {
  const auto positions = expect_positions(layout(6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}}, {}));
  const Vec2 shift = positions[3] - positions[0];
  for (std::size_t j = 1; j < 3; ++j) {
    EXPECT_NEAR(positions[3 + j].x, positions[j].x + shift.x, 1e-5);
    EXPECT_NEAR(positions[3 + j].y, positions[j].y + shift.y, 1e-5);
  }
  EXPECT_NE(shift, Vec2{});
}

TEST(Layout, ShortLengthsAreAnInternalFailure) {
  // Both the split of a disconnected graph and the refinement of a connected one need an entry
  // per edge.
  EXPECT_ANY_INTERNAL_ERROR(layout(5, {{0, 1}, {1, 2}, {3, 4}}, with_lengths({1.0f, 1.0f})));
  EXPECT_ANY_INTERNAL_ERROR(layout(3, {{0, 1}, {1, 2}}, with_lengths({1.0f})));
}

TEST(Layout, IsolatedNodeWithLengthsGetsAnEmptyList) {
  const auto positions = expect_positions(layout(3, {{0, 1}}, with_lengths({2.0f})));
  ASSERT_EQ(positions.size(), 3u);
  for (const Vec2 p : positions)
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

// The split written as the rule reads: a node list, an edge list and lengths per component, each
// component drawn alone, then packed and put back in node order.
std::vector<Vec2> literal_split_layout(std::uint32_t n_nodes, const std::vector<Edge>& edges,
                                       const LayoutProps& props) {
  const auto graph = graph::expect_graph(graph::Graph::create(n_nodes, edges));
  const auto [count, component] = graph.get_node_to_component_map();
  std::vector<std::vector<std::uint32_t>> nodes(count);
  std::vector<std::uint32_t> local(n_nodes);
  for (std::uint32_t v = 0; v < n_nodes; ++v) {
    local[v] = static_cast<std::uint32_t>(nodes[component[v]].size());
    nodes[component[v]].push_back(v);
  }
  std::vector<std::vector<Edge>> part_edges(count);
  std::vector<std::vector<float>> part_lengths(count);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    part_edges[component[a]].push_back({local[a], local[b]});
    if (props.lengths) part_lengths[component[a]].push_back((*props.lengths)[i]);
  }
  std::vector<std::vector<Vec2>> drawings;
  for (std::size_t k = 0; k < count; ++k) {
    LayoutProps part{props.random_seed, std::nullopt, {}};
    if (props.lengths) part.lengths = part_lengths[k];
    drawings.push_back(
        layout_connected_graph(graph::expect_graph(graph::Graph::create(
                                   static_cast<std::uint32_t>(nodes[k].size()), part_edges[k])),
                               std::move(part)));
  }
  pack_components(drawings);
  std::vector<Vec2> positions(n_nodes);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t j = 0; j < nodes[k].size(); ++j)
      positions[nodes[k][j]] = drawings[k][j];
  }
  return positions;
}

TEST(Layout, SplitDrawsEveryComponentAlone) {
  // Components on interleaved labels, lone nodes with and without a self-loop, cycles and
  // reversed edges; with and without lengths.
  std::mt19937 random(5);
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t n = 20 + static_cast<std::uint32_t>(random() % 60);
    std::vector<std::uint32_t> label(n);
    for (std::uint32_t v = 0; v < n; ++v)
      label[v] = v;
    std::shuffle(label.begin(), label.end(), random);
    std::vector<Edge> edges;
    for (std::uint32_t start = 0; start < n;) {
      const std::uint32_t size = std::min<std::uint32_t>(1 + random() % 8, n - start);
      for (std::uint32_t v = 1; v < size; ++v) {
        const std::uint32_t parent = label[start + random() % v];
        if (random() % 2) {
          edges.push_back({label[start + v], parent});
        } else {
          edges.push_back({parent, label[start + v]});
        }
      }
      const Edge chord{label[start], label[start + size - 1]};
      const bool is_new = std::none_of(edges.begin(), edges.end(), [&](Edge e) {
        return (e.a == chord.a && e.b == chord.b) || (e.a == chord.b && e.b == chord.a);
      });
      if (size >= 3 && is_new) edges.push_back(chord);
      if (size == 1 && random() % 2) edges.push_back({label[start], label[start]});
      start += size;
    }
    std::shuffle(edges.begin(), edges.end(), random);
    LayoutProps props = seeded(round);
    if (round % 2) {
      props.lengths.emplace();
      for (std::size_t i = 0; i < edges.size(); ++i)
        props.lengths->push_back(0.5f + static_cast<float>(random() % 8) * 0.25f);
    }
    const auto expected = literal_split_layout(n, edges, props);
    const auto got = expect_positions(layout(n, edges, props));
    ASSERT_EQ(got.size(), expected.size());
    for (std::uint32_t v = 0; v < n; ++v) {
      ASSERT_EQ(testing::bits(got[v].x), testing::bits(expected[v].x)) << round << " node " << v;
      ASSERT_EQ(testing::bits(got[v].y), testing::bits(expected[v].y)) << round << " node " << v;
    }
  }
}

std::vector<std::uint64_t> bits_of(const std::vector<Vec2>& positions) {
  std::vector<std::uint64_t> bits;
  for (const Vec2 p : positions)
    bits.push_back(std::uint64_t{testing::bits(p.x)} << 32 | testing::bits(p.y));
  return bits;
}

// A 200-node path, which coarsens and reaches the tree, a 5-cycle, which stays one level below
// it, and a lone node, in that component order.
std::vector<Edge> path_cycle_and_lone_node() {
  std::vector<Edge> edges;
  for (std::uint32_t v = 1; v < 200; ++v)
    edges.push_back({v - 1, v});
  for (std::uint32_t v = 0; v < 5; ++v)
    edges.push_back({200 + v, 200 + (v + 1) % 5});
  return edges;
}

// Counts the reports of one layout, and every refined level's size and iterations.
struct CountingObserver final : graph::layout::LayoutObserver {
  std::array<std::size_t, static_cast<std::size_t>(graph::layout::Phase::other) + 1> reports{};
  std::vector<std::uint32_t> level_nodes;
  std::vector<std::size_t> level_iterations;

  std::size_t count(graph::layout::Phase phase) const {
    return reports[static_cast<std::size_t>(phase)];
  }
  void phase_ended(graph::layout::Phase phase) override {
    ++reports[static_cast<std::size_t>(phase)];
  }
  void level_refined(const graph::Graph& graph, std::size_t main_iterations) override {
    level_nodes.push_back(graph.n_nodes());
    level_iterations.push_back(main_iterations);
  }
};

TEST(Layout, ObserverHearsEveryPhaseAndChangesNoBit) {
  using graph::layout::Phase;
  const std::vector<Edge> edges = path_cycle_and_lone_node();
  const auto plain = expect_positions(layout(206, edges, seeded(3)));
  CountingObserver observer;
  LayoutProps props = seeded(3);
  props.observer = &observer;
  EXPECT_EQ(bits_of(expect_positions(layout(206, edges, std::move(props)))), bits_of(plain));

  // Components in order, each from its coarsest level to its finest; none for the lone node.
  ASSERT_GE(observer.level_nodes.size(), 3u);
  EXPECT_EQ(observer.level_nodes.back(), 5u);
  EXPECT_EQ(observer.level_nodes[observer.level_nodes.size() - 2], 200u);
  EXPECT_EQ(observer.count(Phase::coarsening), 2u);
  // One pass of the tree's phases per main iteration from 150 nodes on, one direct repulsion per
  // main iteration below.
  std::size_t tree_iterations = 0;
  std::size_t direct_iterations = 0;
  for (std::size_t k = 0; k < observer.level_nodes.size(); ++k) {
    (observer.level_nodes[k] >= 150 ? tree_iterations : direct_iterations) +=
        observer.level_iterations[k];
  }
  EXPECT_GT(tree_iterations, 0u);
  for (const Phase phase : {Phase::tree, Phase::upward, Phase::pairs, Phase::downward}) {
    EXPECT_EQ(observer.count(phase), tree_iterations) << static_cast<int>(phase);
  }
  EXPECT_EQ(observer.count(Phase::direct), direct_iterations);
  EXPECT_GT(observer.count(Phase::driver), 0u);
}

TEST(Layout, ReleasingFreedMemoryOnEveryLevelChangesNoBit) {
  // With no threshold, the branches for large levels run on every level: the release after the
  // hierarchy is built and after every placement, and the force iteration's fresh scratch
  // whenever a level outgrows the last one's.
  const std::vector<Edge> edges = path_cycle_and_lone_node();
  for (const std::uint32_t n_nodes : {200u, 206u}) {
    std::vector<Edge> used(edges.begin(), edges.begin() + (n_nodes == 200 ? 199 : 204));
    const auto usual = expect_positions(layout(n_nodes, used, seeded(11)));
    LayoutProps props = seeded(11);
    props.release_nodes = 0;
    EXPECT_EQ(bits_of(expect_positions(layout(n_nodes, used, std::move(props)))), bits_of(usual))
        << n_nodes << " nodes";
  }
}

// The passes over every node and edge (validation, the component split, the packing, the
// assembly of the result) check for an interrupt as they go, not only the force iterations:
// a call of a million isolated nodes, or with a million edges and a repeat at the end, checks
// many times, ends with whatever a check throws wherever it throws, and draws the same bits
// when nothing is thrown.
TEST(Layout, LinearPassesCheckForInterruptsAndStopWhereOneThrows) {
  struct Stop {};
  constexpr std::uint32_t n = 1u << 20;
  std::vector<Edge> repeat_last;
  for (std::uint32_t v = 0; v + 1 < n; ++v)
    repeat_last.push_back({v, v + 1});
  repeat_last.push_back({1, 0});
  const struct {
    const char* name;
    std::vector<Edge> edges;
  } cases[] = {{"isolated nodes", {}}, {"a repeated edge last", repeat_last}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = layout(n, c.edges, seeded(5));
    std::size_t checks = 0;
    LayoutProps counted = seeded(5);
    counted.check_interrupt = [&] { ++checks; };
    const auto with_checks = layout(n, c.edges, std::move(counted));
    ASSERT_EQ(plain.index(), with_checks.index());
    if (plain.index() == 0) {
      EXPECT_EQ(bits_of(std::get<0>(with_checks)), bits_of(std::get<0>(plain)));
    } else {
      EXPECT_EQ(std::get<1>(with_checks), std::get<1>(plain));
    }
    // Several passes over a million items, one check per 2^16 items of each at least.
    EXPECT_GE(checks, 4 * n / support::k_items_between_checks);
    for (const std::size_t stop_at : {std::size_t{1}, checks / 3, checks / 2, checks - 1, checks}) {
      std::size_t seen = 0;
      LayoutProps props = seeded(5);
      props.check_interrupt = [&] {
        if (++seen == stop_at) throw Stop{};
      };
      EXPECT_THROW(layout(n, c.edges, std::move(props)), Stop) << "check " << stop_at;
    }
  }
}

// The strongest check that the instruction sets agree: whole drawings, every pass of every level
// on each supported set, bit for bit the scalar set's. Graphs below and above the tree's threshold
// of 150 nodes, without lengths and with lengths that are zero, NaN or infinite (on one component:
// the packing of several refuses a NaN size), and a graph of several components.
TEST(Layout, EveryInstructionSetDrawsTheScalarBits) {
  struct Case {
    const char* name;
    std::uint32_t n_nodes;
    std::vector<Edge> edges;
    std::optional<std::vector<float>> lengths;
  };
  std::mt19937 random(2024);
  // A random tree with up to `extra` more edges, over nodes [first, first + n).
  const auto tree_with_cycles = [&](std::uint32_t first, std::uint32_t n, std::uint32_t extra) {
    std::vector<Edge> edges;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    const auto add = [&](std::uint32_t a, std::uint32_t b) {
      if (a != b && seen.insert({std::min(a, b), std::max(a, b)}).second)
        edges.push_back({first + a, first + b});
    };
    for (std::uint32_t v = 1; v < n; ++v)
      add(static_cast<std::uint32_t>(random() % v), v);
    for (std::uint32_t k = 0; k < extra; ++k)
      add(static_cast<std::uint32_t>(random() % n), static_cast<std::uint32_t>(random() % n));
    return edges;
  };
  const auto lengths_for = [&](std::size_t n_edges, bool odd) {
    const float odd_lengths[] = {0.0f, NAN, INFINITY};
    std::vector<float> lengths;
    for (std::size_t e = 0; e < n_edges; ++e) {
      lengths.push_back(odd && random() % 7 == 0
                            ? odd_lengths[random() % 3]
                            : 0.5f + static_cast<float>(random() % 64) / 16.0f);
    }
    return lengths;
  };
  std::vector<Case> cases;
  cases.push_back({"60 nodes", 60, tree_with_cycles(0, 60, 20), std::nullopt});
  std::vector<Edge> small = tree_with_cycles(0, 120, 40);
  cases.push_back({"120 nodes, odd lengths", 120, small, lengths_for(small.size(), true)});
  std::vector<Edge> medium = tree_with_cycles(0, 200, 60);
  cases.push_back({"200 nodes, odd lengths", 200, medium, lengths_for(medium.size(), true)});
  std::vector<Edge> large = tree_with_cycles(0, 400, 150);
  cases.push_back({"400 nodes", 400, large, std::nullopt});
  cases.push_back({"400 nodes, lengths", 400, large, lengths_for(large.size(), false)});
  std::vector<Edge> split = tree_with_cycles(0, 300, 100);
  for (const Edge e : tree_with_cycles(300, 40, 5))
    split.push_back(e);
  for (const Edge e : tree_with_cycles(340, 9, 0))
    split.push_back(e);
  cases.push_back({"components, lengths", 352, split, lengths_for(split.size(), false)});
  for (const Case& c : cases) {
    LayoutProps props = seeded(7);
    props.lengths = c.lengths;
    props.instruction_set = support::InstructionSet::scalar;
    const auto expected = bits_of(expect_positions(layout(c.n_nodes, c.edges, props)));
    for (const support::InstructionSet set : testing::supported_sets()) {
      props.instruction_set = set;
      EXPECT_EQ(bits_of(expect_positions(layout(c.n_nodes, c.edges, props))), expected)
          << c.name << ", " << testing::name_of(set);
    }
  }
}

}  // namespace
}  // namespace quorvane
