#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/operators.hpp"
#include "graph/layout/multipole/expansion/pair_law.hpp"
#include "graph/layout/multipole/expansion/pair_tiles.hpp"

// The pair traversal over a checked tree, for one instruction set Isa: Isa::Single is the complex
// layer for one record, Isa::Pairs the one the passes use for two records at once where it is
// wide enough, and Isa::Lanes the lane layer of the pair law.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

using spatial_tree::TreeNode;

// Pair-traversal thresholds on point counts.
constexpr std::uint32_t k_direct_node_points = 25;
constexpr std::uint32_t k_direct_far_points = 7;
constexpr std::uint32_t k_direct_near_points = 16;

// `a - b` of two f32 vectors, each part one f32 subtraction.
QUORVANE_KERNEL Vec2 minus(Vec2 a, Vec2 b) {
  return {a.x - b.x, a.y - b.y};
}

QUORVANE_KERNEL const std::uint32_t* children_of(const TreeArrays& tree, std::uint32_t v) {
  return tree.children + 4 * std::size_t{v};
}

// The multipole expansion of a leaf about `centre`: p2m of its points, consecutive in sorted
// order, in that order, from zero.
template <class L>
QUORVANE_KERNEL Coefficients leaf_multipole(const PointPtrs& p, const TreeNode& leaf, Vec2 centre) {
  Coefficients m{};
  Coefficients* const target[1] = {&m};
  for (std::size_t i = leaf.first_point; i < std::size_t{leaf.first_point} + leaf.point_count;
       ++i) {
    const Vec2 offset[1] = {minus(Vec2{p.x[i], p.y[i]}, centre)};
    p2m<L>(target, offset, static_cast<double>(p.w[i]));
  }
  return m;
}

// m2l, l2l and l2p of two independent records: one call of a layer two records wide, else two
// calls of one record each.
template <class Isa>
QUORVANE_KERNEL void m2l_two(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                             const Coefficients& source1, Coefficients& target1, Vec2 offset1) {
  if constexpr (Isa::Pairs::width == 2) {
    const Coefficients* const sources[2] = {&source0, &source1};
    Coefficients* const targets[2] = {&target0, &target1};
    const Vec2 offsets[2] = {offset0, offset1};
    m2l<typename Isa::Pairs>(sources, targets, offsets);
  } else {
    const Coefficients* const sources[2] = {&source0, &source1};
    Coefficients* const targets[2] = {&target0, &target1};
    const Vec2 offsets[2] = {offset0, offset1};
    m2l<typename Isa::Single>(sources, targets, offsets);
    m2l<typename Isa::Single>(sources + 1, targets + 1, offsets + 1);
  }
}

template <class Isa>
QUORVANE_KERNEL void l2l_two(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                             Coefficients& target1, Vec2 offset1) {
  const Coefficients* const sources[2] = {&source, &source};
  Coefficients* const targets[2] = {&target0, &target1};
  const Vec2 offsets[2] = {offset0, offset1};
  if constexpr (Isa::Pairs::width == 2) {
    l2l<typename Isa::Pairs>(sources, targets, offsets);
  } else {
    l2l<typename Isa::Single>(sources, targets, offsets);
    l2l<typename Isa::Single>(sources + 1, targets + 1, offsets + 1);
  }
}

template <class Isa>
QUORVANE_KERNEL void l2p_two(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                             const Coefficients& local1, Vec2 offset1, float& x1, float& y1) {
  const Coefficients* const locals[2] = {&local0, &local1};
  const Vec2 offsets[2] = {offset0, offset1};
  float* const xs[2] = {&x0, &x1};
  float* const ys[2] = {&y0, &y1};
  if constexpr (Isa::Pairs::width == 2) {
    l2p<typename Isa::Pairs>(locals, offsets, xs, ys);
  } else {
    l2p<typename Isa::Single>(locals, offsets, xs, ys);
    l2p<typename Isa::Single>(locals + 1, offsets + 1, xs + 1, ys + 1);
  }
}

template <class Isa>
struct Traversal {
  const PassContext& c;

  bool interruptible() const { return c.interrupt.call != nullptr; }
  void check_interrupt() const { c.interrupt.call(c.interrupt.state); }

  // The multipole expansion of node v. After the production upward pass a leaf of one point has
  // no record: its expansion is that point's p2m, formed again here into `scratch`.
  const Coefficients& multipole_of(std::uint32_t v, const TreeNode& node, Vec2 centre,
                                   Coefficients& scratch) const {
    if (c.one_point_leaves_recorded || node.child_count != 0 || node.point_count != 1)
      return c.multipoles[v];
    scratch = leaf_multipole<typename Isa::Single>(c.points, node, centre);
    return scratch;
  }

  // m2l from a into b, then from b into a. Each target takes one contribution, so the two may
  // be computed side by side.
  void exchange(std::uint32_t a, const TreeNode& node_a, Vec2 centre_a, std::uint32_t b,
                const TreeNode& node_b, Vec2 centre_b) const {
    Coefficients scratch_a;
    Coefficients scratch_b;
    const Coefficients& source_a = multipole_of(a, node_a, centre_a, scratch_a);
    const Coefficients& source_b = multipole_of(b, node_b, centre_b, scratch_b);
    m2l_two<Isa>(source_a, c.locals[b], minus(centre_a, centre_b), source_b, c.locals[a],
                 minus(centre_b, centre_a));
  }

  void between(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    repel_between<typename Isa::Lanes>(c.points, a0, a1, b0, b1);
  }

  // Row chunks in order keep the plain loop's order of additions for every point: a row gains
  // from all columns in one chunk, a column loses from the rows chunk after chunk.
  void between_in_chunks(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    const std::uint64_t columns = b1 - b0;
    if (!interruptible() || (a1 - a0) * columns <= c.chunk_pairs) {
      between(a0, a1, b0, b1);
      return;
    }
    const std::uint64_t rows = c.chunk_pairs / columns > 1 ? c.chunk_pairs / columns : 1;
    for (std::size_t r = a0; r < a1; r += rows < a1 - r ? rows : a1 - r) {
      check_interrupt();
      between(r, r + (rows < a1 - r ? rows : a1 - r), b0, b1);
    }
  }

  // All pairs of [first, end) as the triangle of its first rows, those rows against the rest,
  // then the rest: the same order of additions for every point as one plain loop.
  void within_in_chunks(std::size_t first, std::size_t end) const {
    while (interruptible() && std::uint64_t{end - first} * (end - first) / 2 > c.chunk_pairs) {
      if (within_one_spot(c.points, first, end)) return;
      const std::uint64_t rows =
          c.chunk_pairs / (end - first) > 1 ? c.chunk_pairs / (end - first) : 1;
      check_interrupt();
      repel_within<typename Isa::Lanes>(c.points, first, first + rows);
      between_in_chunks(first, first + rows, first + rows, end);
      first += rows;
    }
    repel_within<typename Isa::Lanes>(c.points, first, end);
  }

  void pairs_within(std::uint32_t v) const {
    const TreeNode& node = c.tree.nodes[v];
    if (node.child_count != 0 && node.point_count > k_direct_node_points) {
      const std::uint32_t* kids = children_of(c.tree, v);
      for (std::uint32_t i = 0; i < node.child_count; ++i)
        pairs_within(kids[i]);
      for (std::uint32_t i = 0; i < node.child_count; ++i)
        for (std::uint32_t j = i + 1; j < node.child_count; ++j)
          pairs_between(kids[i], kids[j]);
    } else if (node.point_count > 1) {
      within_in_chunks(node.first_point, std::size_t{node.first_point} + node.point_count);
    }
  }

  void pairs_between(std::uint32_t a, std::uint32_t b) const {
    const TreeNode& node_a = c.tree.nodes[a];
    const TreeNode& node_b = c.tree.nodes[b];
    const Vec2 centre_a = c.tree.centres[a];
    const Vec2 centre_b = c.tree.centres[b];
    const float dx = centre_a.x - centre_b.x;
    const float dy = centre_a.y - centre_b.y;
    const float r2 = ((dx * dx) + (dy * dy)) + 0.0f;
    const float m = ScalarLanes::max_num(c.tree.sizes[a], c.tree.sizes[b]);
    if (r2 > (m + m) * m) {
      if (node_a.point_count > k_direct_far_points || node_b.point_count > k_direct_far_points) {
        exchange(a, node_a, centre_a, b, node_b, centre_b);
      } else {
        direct(node_a, node_b);
      }
      return;
    }
    if (node_a.child_count != 0 && node_b.child_count != 0 &&
        (node_a.point_count > k_direct_near_points || node_b.point_count > k_direct_near_points)) {
      // Split the larger cell; the node kept whole stays the first argument.
      if (node_a.level < node_b.level) {
        const std::uint32_t* kids = children_of(c.tree, b);
        for (std::uint32_t i = 0; i < node_b.child_count; ++i)
          pairs_between(a, kids[i]);
      } else {
        const std::uint32_t* kids = children_of(c.tree, a);
        for (std::uint32_t i = 0; i < node_a.child_count; ++i)
          pairs_between(b, kids[i]);
      }
      return;
    }
    direct(node_a, node_b);
  }

  // All pairs of a point beneath a (outer, ascending) and one beneath b (inner, ascending).
  void direct(const TreeNode& a, const TreeNode& b) const {
    between_in_chunks(a.first_point, std::size_t{a.first_point} + a.point_count, b.first_point,
                      std::size_t{b.first_point} + b.point_count);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
