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

// Draws a graph: one position per node, or the graph's validation error text. Every connected
// component is drawn on its own (multilevel force layout, same seed for each) and the drawings
// are packed into rows. Bit-identical for the same input and seed.
std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props);

}  // namespace quorvane
