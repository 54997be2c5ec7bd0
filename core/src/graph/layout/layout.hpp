#pragma once

#include <concepts>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout {

// What steers a force layout of one graph: a size per node, a desired length per edge and the
// mean of those lengths. Built once, then only moved.
struct GraphLayoutAttributes {
  std::vector<float> node_sizes;
  std::vector<float> edge_lengths;
  float mean_edge_length = 0.0f;

  // Takes both sequences over. Missing lengths are derived from the node sizes; missing sizes
  // are the mean of the given lengths, or 0.02. Given lengths are used as they are, whatever
  // their count: they are summed but never indexed by edge here. All sums are sequential f32.
  static GraphLayoutAttributes create(const Graph& graph,
                                      std::optional<std::vector<float>> node_sizes,
                                      std::optional<std::vector<float>> edge_lengths);
};

// For every edge in order, the mean of its two end nodes' sizes.
std::vector<float> get_edge_lengths_from_node_sizes(const Graph& graph,
                                                    const std::vector<float>& node_sizes);

// A single-level layout method: refines `positions` (one per node, in and out) of `graph`. It
// draws no random numbers, so the result depends on its inputs alone.
template <class Algorithm>
concept LayoutAlgorithm = requires(Algorithm& algorithm, const Graph& graph,
                                   std::vector<Vec2>& positions,
                                   const GraphLayoutAttributes& attributes) {
  algorithm.run(graph, positions, attributes);
};

}  // namespace quorvane::graph::layout
