#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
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

// Moves every component's drawing (each non-empty) into its own padded cell, side by side.
void pack_components(std::vector<std::vector<Vec2>>& components);

// Lower-left corner of every box (width, height) after arranging the boxes in rows, tallest
// first, each into the row (or a new row) that keeps the covered area closest to a square.
std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes);

}  // namespace quorvane
