#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multilevel/multilevel.hpp"
#include "lib.hpp"
#include "rng.hpp"
#include "support/interrupt.hpp"
#include "vec2.hpp"

namespace quorvane {

// The coarsening hierarchy of a graph drawn as a whole, and the generator that has drawn
// everything before the placement.
struct ConnectedHierarchy {
  Rng rng;
  graph::layout::multilevel::MultilevelLayout hierarchy;
};

// Draws a graph with two or more components, given each node's component. The result is made
// in `storage`, which may come with capacity reserved for it.
std::vector<Vec2> layout_disconnected_graph(const graph::Graph& graph, std::size_t n_components,
                                            const std::vector<std::uint32_t>& components,
                                            LayoutProps props, std::vector<Vec2> storage = {});

// Draws one graph as a whole with its own generator: hierarchy, then refinement level by level.
std::vector<Vec2> layout_connected_graph(graph::Graph graph, LayoutProps props);

// Everything a drawing of one graph as a whole does before its placement: the generator of
// `seed` (42 when absent), two uniform floats per node for start points that the placement
// overwrites, the attributes (default node sizes, `lengths` as given) and the coarsening.
ConnectedHierarchy build_connected_hierarchy(graph::Graph graph, std::optional<std::uint64_t> seed,
                                             std::optional<std::vector<float>> lengths,
                                             graph::layout::LayoutObserver* observer = nullptr,
                                             const support::InterruptCheck& check_interrupt = {});

}  // namespace quorvane
