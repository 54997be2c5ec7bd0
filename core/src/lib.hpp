#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multilevel/multilevel.hpp"
#include "rng.hpp"
#include "support/freed_memory.hpp"
#include "support/instruction_set.hpp"
#include "vec2.hpp"

namespace quorvane {

// The caller's layout properties: an optional seed (42 when absent) and an optional desired
// length per edge, matched to the edges by index.
struct LayoutProps {
  std::optional<std::uint64_t> random_seed;
  std::optional<std::vector<float>> lengths;
  // Called between force iterations and between components, so that a caller can abandon a
  // long call by throwing from it. It must not touch the layout; results never depend on it.
  std::function<void()> check_interrupt;
  // When set, told where the time of the call goes; results never depend on it.
  graph::layout::LayoutObserver* observer = nullptr;
  // Levels of this many nodes and more hand freed heap memory back to the system as the layout
  // goes; results never depend on it.
  std::size_t release_nodes = support::k_release_nodes;
  // The instruction set every pass runs on; every supported set gives the same bits.
  support::InstructionSet instruction_set = support::best_instruction_set();
};

// The coarsening hierarchy of a graph drawn as a whole, and the generator that has drawn
// everything before the placement.
struct ConnectedHierarchy {
  Rng rng;
  graph::layout::multilevel::MultilevelLayout hierarchy;
};

// One connected component while a graph is split: its edges in local node indices, in the
// caller's order and orientation, and their lengths when the caller gave lengths.
struct GraphComponent {
  std::vector<graph::Edge> edges;
  std::optional<std::vector<float>> lengths;
};

// One row of boxes while `get_box_offsets` runs.
struct RowInfo {
  std::vector<std::size_t> indices;
  float width = 0.0f;
  float height = 0.0f;
};

// Draws a graph: one position per node, or the graph's validation error text. Every connected
// component is drawn on its own (multilevel force layout, same seed for each) and the drawings
// are packed into rows. Bit-identical for the same input and seed.
std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props);

// Draws a graph with two or more components, given each node's component.
std::vector<Vec2> layout_disconnected_graph(const graph::Graph& graph, std::size_t n_components,
                                            const std::vector<std::uint32_t>& components,
                                            LayoutProps props);

// Draws one graph as a whole with its own generator: hierarchy, then refinement level by level.
std::vector<Vec2> layout_connected_graph(graph::Graph graph, LayoutProps props);

// Everything a drawing of one graph as a whole does before its placement: the generator of
// `seed` (42 when absent), two uniform floats per node for start points that the placement
// overwrites, the attributes (default node sizes, `lengths` as given) and the coarsening.
ConnectedHierarchy build_connected_hierarchy(graph::Graph graph, std::optional<std::uint64_t> seed,
                                             std::optional<std::vector<float>> lengths,
                                             graph::layout::LayoutObserver* observer = nullptr);

// Moves every component's drawing (each non-empty) into its own padded cell, side by side.
void pack_components(std::vector<std::vector<Vec2>>& components);

// Lower-left corner of every box (width, height) after arranging the boxes in rows, tallest
// first, each into the row (or a new row) that keeps the covered area closest to a square.
std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes);

}  // namespace quorvane
