#pragma once

#include <concepts>
#include <cstddef>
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

// The steps of a layout that a benchmark times apart.
enum class Phase {
  driver,      // validation, components, split, packing, assembly
  coarsening,  // building the hierarchy
  placement,   // start points, attributes, placing each finer level
  tree,        // spatial tree build
  upward,      // expansion records, p2m and m2m
  pairs,       // pair traversal: near pairs and m2l
  downward,    // l2l, l2p and the doubling
  direct,      // all-pairs repulsion below the multipole threshold
  springs,     // spring forces
  other,       // clearing, gathering, moves, centring
};

// Told as a layout goes where its time went. Every report closes a span: everything since the
// previous report (or since the layout began) belongs to `phase`. Observing never changes a
// result, and a layout without an observer makes no reports at all.
class LayoutObserver {
 public:
  virtual void phase_ended(Phase phase) = 0;
  // A level of `graph`'s size was refined in `main_iterations` main-phase iterations, the one
  // whose stop test held included.
  virtual void level_refined(const Graph& graph, std::size_t main_iterations) = 0;

 protected:
  ~LayoutObserver() = default;
};

inline void report_phase(LayoutObserver* observer, Phase phase) {
  if (observer != nullptr) observer->phase_ended(phase);
}

}  // namespace quorvane::graph::layout
