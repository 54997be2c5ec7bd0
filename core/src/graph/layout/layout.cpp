/*
 * Fills in the node sizes and edge lengths that steer a layout, deriving whichever is absent from
 * the other. Sizes are settled first, because derived lengths average the two end sizes of an
 * edge; the mean length comes last.
 */
#include "graph/layout/layout.hpp"

#include "error.hpp"

namespace quorvane::graph::layout {
namespace {

// Adds strictly left to right: f32 addition rounds at each step, so another order could change the
// result.
float sequential_sum(const std::vector<float>& values) {
  float sum = 0.0f;
  for (const float v : values)
    sum += v;
  return sum;
}

}  // namespace

std::vector<float> get_edge_lengths_from_node_sizes(const Graph& graph,
                                                    const std::vector<float>& node_sizes) {
  std::vector<float> lengths;
  lengths.reserve(graph.edges().size());
  for (const auto [a, b] : graph.edges())
    lengths.push_back((at(node_sizes, a) + at(node_sizes, b)) * 0.5f);
  return lengths;
}

GraphLayoutAttributes GraphLayoutAttributes::create(
    const Graph& graph, std::optional<std::vector<float>> node_sizes,
    std::optional<std::vector<float>> edge_lengths) {
  GraphLayoutAttributes attributes;
  if (node_sizes) {
    attributes.node_sizes = std::move(*node_sizes);
  } else if (edge_lengths) {
    const float mean = sequential_sum(*edge_lengths) / static_cast<float>(edge_lengths->size());
    attributes.node_sizes.assign(graph.n_nodes(), mean);
  } else {
    attributes.node_sizes.assign(graph.n_nodes(), 0.02f);
  }
  // The given lengths are moved out only here, after the branch above has averaged them. With
  // neither input, each derived length is (0.02 + 0.02) * 0.5 = 0.02.
  attributes.edge_lengths = edge_lengths
                                ? std::move(*edge_lengths)
                                : get_edge_lengths_from_node_sizes(graph, attributes.node_sizes);
  attributes.mean_edge_length =
      sequential_sum(attributes.edge_lengths) / static_cast<float>(graph.edges().size());
  return attributes;
}

}  // namespace quorvane::graph::layout
