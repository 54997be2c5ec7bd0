#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "rng.hpp"
#include "support/freed_memory.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multilevel {

// The link from one level to the next coarser one.
struct ParentMap {
  // Per node of this level, the coarse node that stands for it.
  std::vector<std::uint32_t> parents;
  // Per coarse node, the child of highest degree (the first such in its child list); it starts
  // exactly at its parent's position when the level is placed.
  std::vector<std::uint32_t> representatives;
};

// One graph of the hierarchy with its own attributes. Every level but the coarsest has a
// `parent_map`.
struct LayoutLevel {
  Graph graph;
  GraphLayoutAttributes attributes;
  std::optional<ParentMap> parent_map;
};

// An unordered node pair, smaller index first, so (a, b) and (b, a) make the same key.
struct EdgeKey {
  std::uint32_t low = 0;
  std::uint32_t high = 0;

  static constexpr EdgeKey of(NodeId a, NodeId b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }
  friend constexpr bool operator==(EdgeKey, EdgeKey) = default;
};

}  // namespace quorvane::graph::layout::multilevel

template <>
struct std::hash<quorvane::graph::layout::multilevel::EdgeKey> {
  std::size_t operator()(quorvane::graph::layout::multilevel::EdgeKey key) const noexcept {
    // A full 64-bit mix, so that tables indexed by the low bits see every bit of both nodes.
    std::uint64_t x = (static_cast<std::uint64_t>(key.low) << 32) | key.high;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

namespace quorvane::graph::layout::multilevel {

// The non-generic steps of coarsening and placement; the templates below only add the draws.
namespace detail {

// The outcome of the matching pass over one level.
struct Matching {
  std::vector<bool> node_markings;
  std::vector<std::uint32_t> matched_edges;
  // In the order the pass met them; shuffled before the attaching pass.
  std::vector<std::uint32_t> leftover_edges;
};

// Edge indices 0 .. m-1 of `graph`, to be shuffled into the matching order.
std::vector<std::uint32_t> edge_indices(const Graph& graph);

// Greedy maximal matching over the edges of `graph` in `edge_order`.
Matching match_edges(const Graph& graph, std::span<const std::uint32_t> edge_order);

// Everything after the shuffle of the leftover edges: attaches the unmatched nodes, and when at
// least 3 coarse nodes result, stores the parent map in `level` and returns the coarser level
// (without a parent map). Returns nothing when `level` stays the coarsest.
std::optional<LayoutLevel> coarsen_level(LayoutLevel& level, Matching matching);

// The working state of placing one finer level.
struct ChildPlacement {
  // A view of the level's parent map.
  std::span<const std::uint32_t> parents;
  std::vector<std::optional<Vec2>> table;
  Adjacency adjacency;
  // Node indices 0 .. n-1, to be shuffled into the visiting order.
  std::vector<std::uint32_t> visiting_order;
  // Per coarse node, the last node it was counted for as an anchor; membership is all the
  // per-node set of coarse nodes needs, and a stamp avoids clearing anything between nodes.
  std::vector<std::uint32_t> counted_for;
};

// Puts every representative on its parent's position; the other entries stay absent.
ChildPlacement begin_child_placement(const LayoutLevel& level,
                                     std::span<const Vec2> coarse_positions);

// Sum and count of the anchors of unplaced node `o`: its placed neighbours, and the coarse
// position of each distinct parent of its unplaced neighbours.
struct Anchors {
  float sx = 0.0f;
  float sy = 0.0f;
  std::uint32_t count = 0;
};
Anchors collect_anchors(ChildPlacement& placement, std::span<const Vec2> coarse_positions,
                        std::uint32_t o);

// The anchors' mean moved by (K * r1, K * r2) - K / 2 with K = 2 * node_size, in f32 as
// K * r + (mean - K * 0.5).
Vec2 offset_position(const Anchors& anchors, float node_size, float r1, float r2);

// The table's positions, node by node.
std::vector<Vec2> finish_child_placement(ChildPlacement placement);

}  // namespace detail

// Starting positions of a finer `level` from the final positions of the level above it: each
// representative sits on its parent, every other node, in a shuffled order, at the mean of its
// anchors plus a uniform offset in [-s, s) per axis (s its node size). Draws the shuffle of the
// n node indices, then two floats per non-representative. `level` must have a parent map.
template <class Generator>
std::vector<Vec2> place_child_nodes(const LayoutLevel& level,
                                    std::span<const Vec2> coarse_positions, Generator& rng) {
  detail::ChildPlacement placement = detail::begin_child_placement(level, coarse_positions);
  quorvane::shuffle(rng, std::span(placement.visiting_order));
  for (const std::uint32_t o : placement.visiting_order) {
    if (placement.table[o]) continue;
    const detail::Anchors anchors = detail::collect_anchors(placement, coarse_positions, o);
    const float node_size = at(level.attributes.node_sizes, o);
    const float r1 = rng.uniform_float();
    const float r2 = rng.uniform_float();
    placement.table[o] = detail::offset_position(anchors, node_size, r1, r2);
  }
  return detail::finish_child_placement(std::move(placement));
}

// The coarse edges met from the children of every group, in order of first meeting and smaller
// end first, each with the mean length of the fine edges joining its two groups (every such
// fine edge counts once per visit from either end). A neighbour pair missing from `edges` or a
// missing `edge_lengths` entry is an internal error. Linear in the visits, with hash look-ups.
std::pair<std::vector<Edge>, std::vector<float>> build_parent_topology(
    const Adjacency& adjacency, const std::vector<std::vector<std::uint32_t>>& child_lists,
    std::span<const std::uint32_t> parents, std::span<const Edge> edges,
    std::span<const float> edge_lengths);

// A hierarchy of ever coarser graphs built by random matchings, and its coarse-to-fine layout.
struct MultilevelLayout {
  // Finest first; the last entry is the coarsest level and has no parent map.
  std::vector<LayoutLevel> levels;

  // Discards any old levels and coarsens `graph` until a matching yields fewer than 3 coarse
  // nodes. Per level of at least 3 nodes, draws the shuffle of its edge indices and then that of
  // its leftover edges, also on the level that turns out to be the coarsest. A graph of 3 or more
  // nodes with an isolated node is an internal error.
  template <class Generator>
  void build(Generator& rng, Graph graph, GraphLayoutAttributes attributes) {
    levels.clear();
    build_recursive(rng, std::move(graph), std::move(attributes));
  }

  // Appends the level of `graph` and all coarser ones. Iterates rather than recursing, one pass
  // per level (about log2(n) + 1 of them).
  template <class Generator>
  void build_recursive(Generator& rng, Graph graph, GraphLayoutAttributes attributes) {
    levels.push_back(LayoutLevel{std::move(graph), std::move(attributes), std::nullopt});
    for (;;) {
      LayoutLevel& level = levels.back();
      if (level.graph.n_nodes() < 3) return;
      std::vector<std::uint32_t> edge_order = detail::edge_indices(level.graph);
      quorvane::shuffle(rng, std::span(edge_order));
      detail::Matching matching = detail::match_edges(level.graph, edge_order);
      quorvane::shuffle(rng, std::span(matching.leftover_edges));
      std::optional<LayoutLevel> coarser = detail::coarsen_level(level, std::move(matching));
      if (!coarser) return;
      levels.push_back(std::move(*coarser));
    }
  }

  // Lays out the coarsest level from uniform points in the unit square (x then y per node), then
  // every finer level from `place_child_nodes`, refining each with one `algorithm.run`. Leaves
  // the finest level's result in `positions`, which must hold one entry per input node; its
  // incoming values are never read.
  //
  // The run uses the hierarchy up: once a level has been placed, the coarser level it was placed
  // from and its own parent map are never read again and are dropped, and so is the incoming
  // storage of `positions`. The finest level's iteration, the largest, then runs without them;
  // afterwards `levels` holds the finest level alone, without a parent map. Placing a level of
  // `release_nodes` nodes or more hands the freed heap memory back to the system; `observer`,
  // when given, hears of the placements. Neither changes a result.
  template <LayoutAlgorithm Algorithm, class Generator>
  void run(Algorithm& algorithm, Generator& rng, std::vector<Vec2>& positions,
           LayoutObserver* observer = nullptr,
           std::size_t release_nodes = support::k_release_nodes) {
    check(!levels.empty(), "assertion failed: !self.levels.is_empty()");
    // Compared after truncating the length to 32 bits, as the hierarchy counts nodes in u32.
    check(levels[0].graph.n_nodes() == static_cast<std::uint32_t>(positions.size()),
          "assertion failed: self.levels[0].graph.n_nodes == positions.len() as u32");
    positions = {};
    std::vector<Vec2> current(levels.back().graph.n_nodes());
    for (Vec2& point : current) {
      point.x = rng.uniform_float();
      point.y = rng.uniform_float();
    }
    report_phase(observer, Phase::placement);
    algorithm.run(levels.back().graph, current, levels.back().attributes);
    while (levels.size() > 1) {
      LayoutLevel& level = levels[levels.size() - 2];
      current = place_child_nodes(level, std::span<const Vec2>(current), rng);
      levels.pop_back();
      level.parent_map.reset();
      if (level.graph.n_nodes() >= release_nodes) support::release_freed_memory();
      report_phase(observer, Phase::placement);
      algorithm.run(level.graph, current, level.attributes);
    }
    positions = std::move(current);
  }
};

}  // namespace quorvane::graph::layout::multilevel
