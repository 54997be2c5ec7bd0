#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "support/instruction_set.hpp"
#include "support/unwritten_allocator.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::expansion {
struct Engine;
}

namespace quorvane::graph::layout::multipole::spatial_tree {

struct TreeNode {
  std::uint32_t level = 0;        // 0 for a leaf; the level of the smallest cell holding the node
  std::uint32_t child_count = 0;  // 0 for a leaf, else 2..4
  std::uint32_t first_point = 0;  // first sorted position beneath the node
  std::uint32_t point_count = 0;
};

struct TreePoint {
  std::uint64_t code = 0;   // Morton code of the quantised position
  std::uint32_t index = 0;  // the point's index in the caller's positions
  std::uint32_t leaf = 0;   // node index of the leaf holding the point
};

// Steps per side of the square the positions are quantised onto: 2^24 - 1.
inline constexpr float k_grid_steps = 16777215.0f;

// Truncates toward zero into a u32 with saturation: NaN and negative values give 0, values
// beyond 4294967040 (the largest f32 below 2^32) give 4294967295. A plain cast of those is
// undefined behaviour.
inline std::uint32_t saturating_u32(float value) {
  if (!(value > 0.0f)) return 0;  // NaN, zero and negatives
  if (value > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The grid coordinate of `d` on an axis starting at `min_d`, with `extent` spread over 16777215
// steps: ((d - min_d) * 16777215) / extent, saturated. The product is rounded to f32 before the
// division, so the far end can land one step short (extent 0.6 gives 16777214).
inline std::uint32_t quantise(float d, float min_d, float extent) {
  const float offset = d - min_d;
  const float scaled = offset * k_grid_steps;
  return saturating_u32(scaled / extent);
}

// A point's grid coordinates (quantise of each coordinate) and their Morton code.
struct GridCode {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint64_t code = 0;
};

// quantise and morton::encode of both coordinates of `p`: what the sort's kernels give on every
// instruction set.
GridCode grid_code(Vec2 p, Vec2 min, float extent);

// The corners of the box around `positions` (at least one): per axis, the folds of the minimum
// and the maximum over the coordinates in index order, starting from point 0's and skipping NaN
// (a NaN stays only where every coordinate of the axis is NaN). Of values comparing equal, the
// first stays, so +0 and -0 keep the sign of the earlier one.
struct Box {
  Vec2 min;
  Vec2 max;
};
Box bounding_box(std::span<const Vec2> positions,
                 support::InstructionSet set = support::best_instruction_set());

// The level of the smallest cell that holds two different codes: 32 - floor(fsb / 2) for
// fsb = first_set_bit(a ^ b), the value of ceilf(fsb * -0.5f + 32.0f) in f32 for every fsb.
inline std::uint32_t split_level(std::uint64_t a, std::uint64_t b) {
  return 32 - morton::first_set_bit(a ^ b) / 2;
}

// Compressed quadtree over positions quantised to a 2^24 - 1 grid, derived from the Morton order
// of the points. Leaves are runs of equal codes (index = sorted position of their first point);
// the inner nodes are numbered n, n + 1, ... in post-order, so that every node index is also a
// dense index for per-node records. Every accessor is bounds-tested. Storage is kept across
// builds, so rebuilding every iteration allocates only when the point count grows.
//
// What the unchecked passes of the force iteration rely on holds by construction for every node
// reachable from the root: each node is linked below exactly one cell of a higher level (so
// every walk ends), ranges are unions of adjacent leaf runs within the points, and every point
// has an index below n and names its leaf. A fifth child of one cell is an internal error.
class SpatialTree {
 public:
  // Rebuilds the whole tree over `positions` (at least one). When all points share one code
  // (coincident, a single point, all non-finite), the tree is the single leaf 0 as root.
  // O(n) besides sorting the codes. With as many points as the previous build, the sort starts
  // from that build's order, which points moving a little keep nearly right: it then costs
  // O(n) plus the few points out of place; otherwise it is a radix sort. The tree never
  // depends on where the sort started.
  // Every step whose code depends on the instruction set runs on the kernels of `set`.
  void build(std::span<const Vec2> positions,
             support::InstructionSet set = support::best_instruction_set());

  // Post-order walk from `start` (the root when absent): children in slot order, then the node.
  template <class Visitor>
  void traverse_bottom_up(Visitor&& visit, std::optional<std::size_t> start = std::nullopt) const {
    bottom_up(visit, start.value_or(root_));
  }

  // Pre-order walk from `start` (the root when absent): the node, then children in slot order.
  template <class Visitor>
  void traverse_top_down(Visitor&& visit, std::optional<std::size_t> start = std::nullopt) const {
    top_down(visit, start.value_or(root_));
  }

  // Calls `pair(ci, cj)` for every two children i < j of node v, earlier slot first.
  template <class Callback>
  void forall_ordered_pairs_of_children(std::size_t v, Callback&& pair) const {
    const auto kids = children_of(v);
    for (std::size_t i = 0; i < kids.size(); ++i)
      for (std::size_t j = i + 1; j < kids.size(); ++j)
        pair(kids[i], kids[j]);
  }

  const TreeNode& node(std::size_t v) const { return at(nodes_, v); }
  // The valid child slots of node v.
  std::span<const std::uint32_t> children_of(std::size_t v) const;
  const TreePoint& point(std::size_t p) const { return at(points_, p); }
  std::span<const TreePoint> points() const { return points_; }
  Vec2 centre(std::size_t v) const { return at(centres_, v); }
  float size(std::size_t v) const { return at(sizes_, v); }
  std::size_t root() const { return root_; }
  std::size_t inner_count() const { return inner_count_; }

  // Whole arrays for the unchecked passes: 2n node records, 4 child slots per record, and a
  // centre and a size per record.
  std::span<const TreeNode> nodes() const { return nodes_; }
  std::span<const std::uint32_t> child_slots() const { return children_; }
  std::span<const Vec2> centres() const { return centres_; }
  std::span<const float> sizes() const { return sizes_; }
  // The inner nodes in post-order (its children's subtrees in slot order, then the node): every
  // node comes after all nodes beneath it, and read backwards, before them. They are the nodes
  // n .. n + inner_count() - 1, in that order.
  std::span<const std::uint32_t> inner_nodes_bottom_up() const { return inner_order_; }
  // Whether v is the root or lies beneath it: node records off the tree (indices inside a leaf's
  // run, or beyond the inner nodes) describe no subtree.
  bool in_tree(std::size_t v) const;

 private:
  template <class Visitor>
  void bottom_up(Visitor& visit, std::size_t v) const {
    for (const std::uint32_t child : children_of(v))
      bottom_up(visit, child);
    visit(v);
  }

  template <class Visitor>
  void top_down(Visitor& visit, std::size_t v) const {
    visit(v);
    for (const std::uint32_t child : children_of(v))
      top_down(visit, child);
  }

  // Fills points_ with the points sorted by code, equal codes in index order, and grid_ with
  // their grid coordinates.
  void sort_points(std::span<const Vec2> positions, Vec2 min, float extent,
                   const expansion::Engine& engine);

  std::vector<TreeNode> nodes_;
  // Leaves have no children, so the leaves' slots (the first half) are never written; with
  // unwritten storage, a large tree's first half never becomes resident.
  std::vector<std::uint32_t, support::UnwrittenAllocator<std::uint32_t>> children_;
  std::vector<TreePoint> points_;
  std::vector<float> sizes_;
  std::vector<Vec2> centres_;
  std::vector<std::uint32_t> inner_order_;
  std::vector<TreePoint> sort_buffer_;
  // Per point index, its grid coordinates: what the code interleaves, without decoding it.
  std::vector<std::array<std::uint32_t, 2>,
              support::UnwrittenAllocator<std::array<std::uint32_t, 2>>>
      grid_;
  std::size_t root_ = 0;
  std::size_t inner_count_ = 0;
  // Points that move far scatter the previous order, and starting from it then only wastes the
  // pass that finds out: after a build that gave up on it, the next builds skip it, as many as
  // skip_after_give_up_, which doubles with every further give-up.
  std::uint32_t skips_left_ = 0;
  std::uint32_t skip_after_give_up_ = 1;
};

}  // namespace quorvane::graph::layout::multipole::spatial_tree
