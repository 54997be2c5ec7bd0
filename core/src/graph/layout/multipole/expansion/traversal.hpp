#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/operators.hpp"
#include "graph/layout/multipole/expansion/pair_law.hpp"
#include "graph/layout/multipole/expansion/pair_tiles.hpp"
#include "support/compiler.hpp"

// The pair traversal over a checked tree, for one instruction set Isa: Isa::Pairs is the complex
// layer that takes its width's records at once (1 or 2), Isa::Single one record wide for those
// left over, and Isa::Lanes the lane layer of the pair law.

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

// Asks for the cache line at `address` ahead of its use, without waiting for it.
QUORVANE_KERNEL void prefetch(const void* address) {
  QUORVANE_PREFETCH(address);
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

// m2l, l2l and l2p of two independent records, Isa::Pairs::width of them per call.
template <class Isa>
QUORVANE_KERNEL void m2l_two(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                             const Coefficients& source1, Coefficients& target1, Vec2 offset1) {
  using P = typename Isa::Pairs;
  static_assert(2 % P::width == 0);
  const Coefficients* const sources[2] = {&source0, &source1};
  Coefficients* const targets[2] = {&target0, &target1};
  const Vec2 offsets[2] = {offset0, offset1};
  for (std::size_t k = 0; k < 2; k += P::width)
    m2l<P>(sources + k, targets + k, offsets + k);
}

template <class Isa>
QUORVANE_KERNEL void l2l_two(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                             Coefficients& target1, Vec2 offset1) {
  using P = typename Isa::Pairs;
  const Coefficients* const sources[2] = {&source, &source};
  Coefficients* const targets[2] = {&target0, &target1};
  const Vec2 offsets[2] = {offset0, offset1};
  for (std::size_t k = 0; k < 2; k += P::width)
    l2l<P>(sources + k, targets + k, offsets + k);
}

template <class Isa>
QUORVANE_KERNEL void l2p_two(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                             const Coefficients& local1, Vec2 offset1, float& x1, float& y1) {
  using P = typename Isa::Pairs;
  const Coefficients* const locals[2] = {&local0, &local1};
  const Vec2 offsets[2] = {offset0, offset1};
  float* const xs[2] = {&x0, &x1};
  float* const ys[2] = {&y0, &y1};
  for (std::size_t k = 0; k < 2; k += P::width)
    l2p<P>(locals + k, offsets + k, xs + k, ys + k);
}

// body(count) for an inner node's child count, a constant in a body of its own for each count a
// tree makes (2, 3 and 4): one jump on the count per node instead of each loop over its children
// ending on a branch that mispredicts whenever the count changes from node to node.
template <class Body>
QUORVANE_KERNEL void with_child_count(std::uint32_t count, Body&& body) {
  if (!with_count<2, 4>(count, body)) body(count);
}

template <class Isa>
struct Traversal {
  const PassContext& c;

  bool interruptible() const { return c.interrupt.call != nullptr; }
  void check_interrupt() const { c.interrupt.call(c.interrupt.state); }

  // A node's record and placement, read once for all the pairs it takes part in.
  struct Node {
    std::uint32_t index;
    TreeNode record;
    Vec2 centre;
    float size;
  };

  // Node v. Its expansion records are requested here, a few pairs before an m2l may need them:
  // on large trees they are mostly out of cache, and m2l would wait for them.
  Node node_at(std::uint32_t v) const {
    prefetch(c.multipoles + v);
    prefetch(c.locals + v);
    return {v, c.tree.nodes[v], c.tree.centres[v], c.tree.sizes[v]};
  }

  // Whether node v's multipole expansion is in its record. After the production upward pass a
  // leaf of one point has none: its expansion is that point's p2m, formed again when needed.
  bool recorded(const Node& v) const {
    return c.one_point_leaves_recorded || v.record.child_count != 0 || v.record.point_count != 1;
  }

  const Coefficients& multipole_of(const Node& v, Coefficients& scratch) const {
    if (recorded(v)) return c.multipoles[v.index];
    scratch = leaf_multipole<typename Isa::Single>(c.points, v.record, v.centre);
    return scratch;
  }

  // m2l from a into b, then from b into a. Each target takes one contribution, so the two may
  // be computed side by side. The records are read in place where both are there, without
  // setting up the scratch records the other case needs. Out of line: inlined into the
  // traversal, which a smaller m2l invites, the traversal ran slower.
  QUORVANE_NOINLINE void exchange(const Node& a, const Node& b) const {
    if (recorded(a) && recorded(b)) [[likely]] {
      m2l_two<Isa>(c.multipoles[a.index], c.locals[b.index], minus(a.centre, b.centre),
                   c.multipoles[b.index], c.locals[a.index], minus(b.centre, a.centre));
      return;
    }
    exchange_formed(a, b);
  }

  QUORVANE_NOINLINE void exchange_formed(const Node& a, const Node& b) const {
    Coefficients scratch_a;
    Coefficients scratch_b;
    const Coefficients& source_a = multipole_of(a, scratch_a);
    const Coefficients& source_b = multipole_of(b, scratch_b);
    m2l_two<Isa>(source_a, c.locals[b.index], minus(a.centre, b.centre), source_b,
                 c.locals[a.index], minus(b.centre, a.centre));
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
      with_child_count(node.child_count, [&](std::uint32_t count) QUORVANE_LAMBDA {
        // Each child's records are requested while the ones before it are resolved.
        for (std::uint32_t i = 0; i < count; ++i) {
          prefetch(c.tree.nodes + kids[i]);
          prefetch(c.tree.centres + kids[i]);
          prefetch(c.tree.sizes + kids[i]);
        }
        for (std::uint32_t i = 0; i < count; ++i)
          pairs_within(kids[i]);
        Node kid[4];
        for (std::uint32_t i = 0; i < count; ++i)
          kid[i] = node_at(kids[i]);
        bool apart[4][4];
        for (std::uint32_t i = 0; i < count; ++i)
          for (std::uint32_t j = i + 1; j < count; ++j)
            apart[i][j] = separated(kid[i], kid[j]);
        for (std::uint32_t i = 0; i < count; ++i)
          for (std::uint32_t j = i + 1; j < count; ++j)
            resolve(kid[i], kid[j], apart[i][j]);
      });
    } else if (node.point_count > 1) {
      within_in_chunks(node.first_point, std::size_t{node.first_point} + node.point_count);
    }
  }

  void pairs_between(std::uint32_t a, std::uint32_t b) const {
    pairs_between(node_at(a), node_at(b));
  }

  // Whether the centres of a and b lie more than sqrt(2) times the larger cell side apart.
  static bool separated(const Node& a, const Node& b) {
    const float dx = a.centre.x - b.centre.x;
    const float dy = a.centre.y - b.centre.y;
    const float r2 = ((dx * dx) + (dy * dy)) + 0.0f;
    const float m = ScalarLanes::max_num(a.size, b.size);
    return r2 > (m + m) * m;
  }

  void pairs_between(const Node& a, const Node& b) const { resolve(a, b, separated(a, b)); }

  // The pairs of a and b, `apart` telling whether they are separated. The callers that meet
  // several pairs at once test them all first: each test's float chain then runs ahead of the
  // branch on it, and a mispredicted branch is found as soon as it is reached.
  void resolve(const Node& a, const Node& b, bool apart) const {
    if (apart) {
      if (a.record.point_count > k_direct_far_points ||
          b.record.point_count > k_direct_far_points) {
        exchange(a, b);
      } else {
        direct(a.record, b.record);
      }
      return;
    }
    if (a.record.child_count != 0 && b.record.child_count != 0 &&
        (a.record.point_count > k_direct_near_points ||
         b.record.point_count > k_direct_near_points)) {
      // Split the larger cell; the node kept whole stays the first argument.
      const bool split_b = a.record.level < b.record.level;
      const Node& kept = split_b ? a : b;
      const Node& split = split_b ? b : a;
      const std::uint32_t* kids = children_of(c.tree, split.index);
      with_child_count(split.record.child_count, [&](std::uint32_t count) QUORVANE_LAMBDA {
        Node kid[4];
        for (std::uint32_t i = 0; i < count; ++i)
          kid[i] = node_at(kids[i]);
        bool kid_apart[4];
        for (std::uint32_t i = 0; i < count; ++i)
          kid_apart[i] = separated(kept, kid[i]);
        for (std::uint32_t i = 0; i < count; ++i)
          resolve(kept, kid[i], kid_apart[i]);
      });
      return;
    }
    direct(a.record, b.record);
  }

  // All pairs of a point beneath a (outer, ascending) and one beneath b (inner, ascending).
  void direct(const TreeNode& a, const TreeNode& b) const {
    between_in_chunks(a.first_point, std::size_t{a.first_point} + a.point_count, b.first_point,
                      std::size_t{b.first_point} + b.point_count);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
