#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

// The tail of the inner-node chain while it is rebuilt. Node 0 is always a leaf, so `last` = 0
// means the chain is still empty. `pre_order` (when set) receives the inner nodes in pre-order,
// and `n_points` bounds every node's point range.
struct ChainCursor {
  std::uint32_t last = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::size_t n_points = 0;
  std::vector<std::uint32_t>* pre_order = nullptr;
};

// Walks the subtree of `v` and appends its inner nodes to the cursor's chain (the first child's
// subtree, then v, then the other children's subtrees), setting each inner node's first_point
// and point_count to its whole range. Linking leaves both fields describing only the node's
// first split. Checks on the way what the tree's unchecked passes rely on: at most 4 children,
// each of a lower level than its parent (so the recursion depth is at most the number of
// levels), no more inner nodes than nodes, and every range within n_points.
void restore_chain_recursive(ChainCursor& cursor, std::span<TreeNode> nodes,
                             std::span<const std::uint32_t> children, std::uint32_t v);

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
