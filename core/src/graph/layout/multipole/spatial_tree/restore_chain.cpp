/*
 * Derives an inner node's point range from its outermost children alone, so their ranges must be
 * right before this runs on the parent.
 */
#include "graph/layout/multipole/spatial_tree/restore_chain.hpp"

#include <cstddef>

#include "error.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

void restore_range(std::span<TreeNode> nodes, std::span<const std::uint32_t> children,
                   std::uint32_t v) {
  TreeNode& node = at(nodes, v);
  check(node.child_count != 0, "assertion failed: an inner node has children");
  // Widened before multiplying, since 4 * v can pass 32 bits.
  const std::size_t first_slot = std::size_t{4} * v;
  const TreeNode& first_child = at(nodes, at(children, first_slot));
  const TreeNode& last_child = at(nodes, at(children, first_slot + node.child_count - 1));
  node.first_point = first_child.first_point;
  // Middle children count through adjacency: first starting at 10, last at 17 with 4 points, gives
  // 21 - 10 = 11.
  node.point_count = (last_child.first_point + last_child.point_count) - node.first_point;
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
