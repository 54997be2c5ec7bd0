#pragma once

#include <cstdint>
#include <span>

#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

// Sets v's point range to span its children's, from its first child's first point to the end
// of its last child's range.
void restore_range(std::span<TreeNode> nodes, std::span<const std::uint32_t> children,
                   std::uint32_t v);

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
