#include "graph/layout/multipole/spatial_tree/restore_chain.hpp"

#include <cstddef>

#include "error.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

void restore_chain_recursive(ChainCursor& cursor, std::span<TreeNode> nodes,
                             std::span<const std::uint32_t> children, std::uint32_t v) {
  const std::uint32_t child_count = at(nodes, v).child_count;
  if (child_count == 0) return;
  const std::size_t first_slot = std::size_t{4} * v;

  const std::uint32_t first_child = at(children, first_slot);
  restore_chain_recursive(cursor, nodes, children, first_child);
  at(nodes, v).first_point = at(nodes, first_child).first_point;

  if (cursor.last != 0) {
    at(nodes, cursor.last).next = v;
  } else {
    cursor.first = v;
  }
  cursor.last = v;
  ++cursor.count;

  for (std::uint32_t i = 1; i < child_count; ++i)
    restore_chain_recursive(cursor, nodes, children, at(children, first_slot + i));

  const TreeNode& last_child = at(nodes, at(children, first_slot + child_count - 1));
  TreeNode& node = at(nodes, v);
  node.point_count = (last_child.first_point + last_child.point_count) - node.first_point;
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
