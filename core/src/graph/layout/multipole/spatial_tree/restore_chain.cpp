#include "graph/layout/multipole/spatial_tree/restore_chain.hpp"

#include <cstddef>

#include "error.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

void restore_chain_recursive(ChainCursor& cursor, std::span<TreeNode> nodes,
                             std::span<const std::uint32_t> children, std::uint32_t v) {
  const TreeNode& node = at(nodes, v);
  const std::uint32_t child_count = node.child_count;
  if (child_count == 0) return;
  check(child_count <= 4, "assertion failed: child_count <= 4");
  // A node reached twice would be counted twice; more inner nodes than nodes means that.
  check(cursor.count < nodes.size(), "assertion failed: every node has one parent");
  if (cursor.pre_order != nullptr) cursor.pre_order->push_back(v);
  const std::size_t first_slot = std::size_t{4} * v;
  for (std::uint32_t i = 0; i < child_count; ++i)
    check(at(nodes, at(children, first_slot + i)).level < node.level,
          "assertion failed: child level < parent level");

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
  TreeNode& whole = at(nodes, v);
  whole.point_count = (last_child.first_point + last_child.point_count) - whole.first_point;
  check(std::size_t{whole.first_point} + whole.point_count <= cursor.n_points,
        "assertion failed: node points within the points");
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
