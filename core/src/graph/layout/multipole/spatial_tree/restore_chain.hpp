#pragma once

#include <cstdint>
#include <span>

#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain {

// The tail of the inner-node chain while the tree is built. Node 0 is always a leaf, so
// `last` = 0 means the chain is still empty.
struct ChainCursor {
  std::uint32_t last = 0;
  std::uint32_t count = 0;
};

// Links inner node v after the chain's last node. Inner nodes are appended in ascending index
// order, which is the order of their first split along the codes: the first child's subtree,
// then the node, then the other children's subtrees.
void append(ChainCursor& cursor, std::span<TreeNode> nodes, std::uint32_t v);

// Ends the chain: its last node links to 0.
void close(ChainCursor& cursor, std::span<TreeNode> nodes);

// Sets v's point range to span its children's, from its first child's first point to the end
// of its last child's range.
void restore_range(std::span<TreeNode> nodes, std::span<const std::uint32_t> children,
                   std::uint32_t v);

}  // namespace quorvane::graph::layout::multipole::spatial_tree::restore_chain
