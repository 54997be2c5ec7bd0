#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/operators.hpp"
#include "graph/layout/multipole/expansion/pair_tiles.hpp"
#include "graph/layout/multipole/expansion/traversal.hpp"

// The upward and downward passes and the whole engine of one instruction set Isa (see
// traversal.hpp). An engine translation unit defines its Isa and its k_engine = engine_of<Isa>().

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// Clears both records of every node of the tree, then p2m of every point into its leaf and m2m
// of every inner node's children into it, children before parents. A leaf of a single point
// keeps no multipole record when the context says so (the later passes form its expansion
// again, with the same bits).
template <class Isa>
void build_multipoles(const PassContext& c) {
  using L = typename Isa::Single;
  const TreeArrays& t = c.tree;
  // Clears leaf v's local record and forms its multipole expansion from its points. Every leaf is
  // met once: as the root, or as the child of one inner node.
  const auto take_points = [&](std::uint32_t v) -> Coefficients {
    const TreeNode& leaf = t.nodes[v];
    const Coefficients m = leaf_multipole<L>(c.points, leaf, t.centres[v]);
    if (c.one_point_leaves_recorded || leaf.point_count != 1) c.multipoles[record_of(t, v)] = m;
    c.locals[record_of(t, v)] = Coefficients{};
    return m;
  };
  if (t.nodes[t.root].child_count == 0) take_points(t.root);
  // In post-order, each node's children are complete before it takes them.
  for (std::size_t u = 0; u < t.inner_count; ++u) {
    const std::uint32_t v = t.inner_order[u];
    c.locals[record_of(t, v)] = Coefficients{};
    Coefficients m{};
    Coefficients* const target[1] = {&m};
    const std::uint32_t* kids = children_of(t, v);
    for (std::uint32_t i = 0; i < t.nodes[v].child_count; ++i) {
      const std::uint32_t child = kids[i];
      const Vec2 offset[1] = {minus(t.centres[child], t.centres[v])};
      if (t.nodes[child].child_count == 0) {
        const Coefficients leaf = take_points(child);
        const Coefficients* const source[1] = {&leaf};
        m2m<L>(source, target, offset);
      } else {
        const Coefficients* const source[1] = {&c.multipoles[record_of(t, child)]};
        m2m<L>(source, target, offset);
      }
    }
    c.multipoles[record_of(t, v)] = m;
  }
}

// l2l of every inner node into its children, parents before children, then l2p at every point
// from its leaf's local expansion once that is complete.
template <class Isa>
void evaluate_locals(const PassContext& c) {
  const TreeArrays& t = c.tree;
  const PointPtrs& p = c.points;
  // Where the set takes two records at once, a point waits for the next one.
  const Coefficients* waiting_expansion = nullptr;
  Vec2 waiting_offset{};
  std::size_t waiting_point = 0;
  const auto evaluate_point = [&](const Coefficients& b, Vec2 offset, std::size_t i) {
    if constexpr (Isa::Pairs::width == 2) {
      if (waiting_expansion == nullptr) {
        waiting_expansion = &b;
        waiting_offset = offset;
        waiting_point = i;
        return;
      }
      l2p_two<Isa>(*waiting_expansion, waiting_offset, p.dx[waiting_point], p.dy[waiting_point], b,
                   offset, p.dx[i], p.dy[i]);
      waiting_expansion = nullptr;
    } else {
      const Coefficients* const local[1] = {&b};
      const Vec2 offsets[1] = {offset};
      float* const x[1] = {&p.dx[i]};
      float* const y[1] = {&p.dy[i]};
      l2p<typename Isa::Single>(local, offsets, x, y);
    }
  };
  const auto evaluate_leaf = [&](std::uint32_t v) {
    const TreeNode& leaf = t.nodes[v];
    const Vec2 centre = t.centres[v];
    for (std::size_t i = leaf.first_point; i < std::size_t{leaf.first_point} + leaf.point_count;
         ++i)
      evaluate_point(c.locals[record_of(t, v)], minus(Vec2{p.x[i], p.y[i]}, centre), i);
  };
  if (t.nodes[t.root].child_count == 0) {
    evaluate_leaf(t.root);
  } else {
    // Pre-order: a node passes its local expansion to its children while they are near in
    // memory, and a leaf is evaluated as soon as its expansion is complete. Levels fall along
    // every path, so the stack holds at most 3 siblings waiting on each of 33 levels.
    constexpr std::size_t k_pending = 128;
    std::uint32_t pending[k_pending];
    std::size_t depth = 0;
    pending[depth++] = t.root;
    while (depth != 0) {
      const std::uint32_t v = pending[--depth];
      const std::uint32_t* kids = children_of(t, v);
      const std::uint32_t count = t.nodes[v].child_count;
      const Coefficients& local = c.locals[record_of(t, v)];
      const auto offset = [&](std::uint32_t i) { return minus(t.centres[kids[i]], t.centres[v]); };
      std::uint32_t i = 0;
      for (; i + 1 < count; i += 2)
        l2l_two<Isa>(local, c.locals[record_of(t, kids[i])], offset(i),
                     c.locals[record_of(t, kids[i + 1])], offset(i + 1));
      if (i < count) {
        const Coefficients* const source[1] = {&local};
        Coefficients* const target[1] = {&c.locals[record_of(t, kids[i])]};
        const Vec2 offsets[1] = {offset(i)};
        l2l<typename Isa::Single>(source, target, offsets);
      }
      for (i = 0; i < count; ++i)
        if (t.nodes[kids[i]].child_count == 0) evaluate_leaf(kids[i]);
      for (i = count; i-- > 0;) {
        if (t.nodes[kids[i]].child_count == 0) continue;
        if (depth == k_pending) fail_assertion("assertion failed: the tree's depth is bounded");
        pending[depth++] = kids[i];
      }
    }
  }
  if (waiting_expansion != nullptr) {
    const Coefficients* const local[1] = {waiting_expansion};
    const Vec2 offsets[1] = {waiting_offset};
    float* const x[1] = {&p.dx[waiting_point]};
    float* const y[1] = {&p.dy[waiting_point]};
    l2p<typename Isa::Single>(local, offsets, x, y);
  }
}

// The engine's entries: each runs one operator or one whole pass on the set Isa.
template <class Isa>
struct Entries {
  using L = typename Isa::Single;

  static void p2m_entry(Coefficients& multipole, Vec2 offset, double weight) {
    Coefficients* const target[1] = {&multipole};
    p2m<L>(target, &offset, weight);
  }
  static void m2m_entry(const Coefficients& source, Coefficients& target, Vec2 offset) {
    const Coefficients* const s[1] = {&source};
    Coefficients* const t[1] = {&target};
    m2m<L>(s, t, &offset);
  }
  static void m2l_entry(const Coefficients& source, Coefficients& target, Vec2 offset) {
    const Coefficients* const s[1] = {&source};
    Coefficients* const t[1] = {&target};
    m2l<L>(s, t, &offset);
  }
  static void l2l_entry(const Coefficients& source, Coefficients& target, Vec2 offset) {
    const Coefficients* const s[1] = {&source};
    Coefficients* const t[1] = {&target};
    l2l<L>(s, t, &offset);
  }
  static void l2p_entry(const Coefficients& local, Vec2 offset, float& x, float& y) {
    const Coefficients* const b[1] = {&local};
    float* const xs[1] = {&x};
    float* const ys[1] = {&y};
    l2p<L>(b, &offset, xs, ys);
  }
  static void m2l_two_entry(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                            const Coefficients& source1, Coefficients& target1, Vec2 offset1) {
    m2l_two<Isa>(source0, target0, offset0, source1, target1, offset1);
  }
  static void l2l_two_entry(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                            Coefficients& target1, Vec2 offset1) {
    l2l_two<Isa>(source, target0, offset0, target1, offset1);
  }
  static void l2p_two_entry(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                            const Coefficients& local1, Vec2 offset1, float& x1, float& y1) {
    l2p_two<Isa>(local0, offset0, x0, y0, local1, offset1, x1, y1);
  }
  static void pairs_within(const PassContext& c, std::uint32_t v) {
    Traversal<Isa>{c}.pairs_within(v);
  }
  static void pairs_between(const PassContext& c, std::uint32_t a, std::uint32_t b) {
    Traversal<Isa>{c}.pairs_between(a, b);
  }
};

template <class Isa>
constexpr Engine engine_of() {
  using E = Entries<Isa>;
  return {E::p2m_entry,
          E::m2m_entry,
          E::m2l_entry,
          E::l2l_entry,
          E::l2p_entry,
          E::m2l_two_entry,
          E::l2l_two_entry,
          E::l2p_two_entry,
          repel_within<typename Isa::Lanes>,
          repel_between<typename Isa::Lanes>,
          build_multipoles<Isa>,
          E::pairs_within,
          E::pairs_between,
          evaluate_locals<Isa>};
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
