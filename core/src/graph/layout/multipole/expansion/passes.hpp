#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/operators.hpp"
#include "graph/layout/multipole/expansion/pair_tiles.hpp"
#include "graph/layout/multipole/expansion/point_kernels.hpp"
#include "graph/layout/multipole/expansion/traversal.hpp"
#include "graph/layout/multipole/spatial_tree/linking.hpp"
#include "graph/layout/multipole/spatial_tree/point_codes.hpp"
#include "graph/layout/multipole/spring_kernels.hpp"

// The upward and downward passes and the whole engine of one instruction set Isa (see
// traversal.hpp). An engine translation unit defines its Isa and its k_engine = engine_of<Isa>().
// Besides the lane layers, an Isa may name a target kernel coding whole groups of eight points for
// the tree's sort (Isa::EightCodes). Everything else, the springs, the tree's sort, box and
// linking, gather_points and the logarithm included, runs on the lane layer of every set.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// The sum of a parent's multipole expansion while its children's terms join it, in registers.
template <class L>
struct MultipoleSum {
  typename L::Reg c[4];
};

// Adds the m2m terms of one child into `sum`.
template <class L>
QUORVANE_KERNEL void add_m2m(MultipoleSum<L>& sum, const Coefficients* source, Vec2 offset) {
  const Loaded<L> terms = m2m_terms<L>(&source, &offset);
  for (std::size_t l = 0; l <= 3; ++l)
    sum.c[l] = L::add(sum.c[l], terms.c[l]);
}

// How many nodes ahead in their order the passes request the children's records: on large
// trees the records are mostly out of cache when a node reaches its children, and translating
// into a few nodes' children takes less time than fetching their records.
constexpr std::size_t k_prefetch_nodes = 16;

// Requests the records of inner node v's children, without a branch on the count: slots past
// the last child are never read, so the last child's record is requested again.
QUORVANE_KERNEL void prefetch_children(const TreeArrays& t, std::uint32_t v,
                                       const Coefficients* records) {
  const std::uint32_t* kids = children_of(t, v);
  const std::uint32_t last = t.nodes[v].child_count - 1;
  for (const std::uint32_t kid : {kids[0], kids[last]})
    prefetch(records + kid);
}

// The expansion of leaf v, p2m of its points in sorted order from zero, held in registers.
template <class L>
QUORVANE_KERNEL Loaded<L> leaf_expansion(const PassContext& c, std::size_t v) {
  const TreeNode& leaf = c.tree.nodes[v];
  const Vec2 centre = c.tree.centres[v];
  const PointPtrs& p = c.points;
  Loaded<L> m;
  for (std::size_t k = 0; k <= 3; ++k)
    m.c[k] = L::splat(0.0);
  // A leaf holds at least one point.
  std::size_t i = leaf.first_point;
  const std::size_t end = i + leaf.point_count;
  do {
    const Vec2 offset[1] = {minus(Vec2{p.x[i], p.y[i]}, centre)};
    p2m_into<L>(m, offset, static_cast<double>(p.w[i]));
  } while (++i < end);
  return m;
}

// The expansions of the leaves v and v + 1, one point each, formed side by side on a layer two
// records wide as leaf_expansion forms each, and stored as build_multipoles stores a leaf's.
template <class P>
QUORVANE_KERNEL void store_two_leaves(const PassContext& c, std::size_t v) {
  const PointPtrs& p = c.points;
  Loaded<P> m;
  for (std::size_t k = 0; k <= 3; ++k)
    m.c[k] = P::splat(0.0);
  const double weights[2] = {static_cast<double>(p.w[v]), static_cast<double>(p.w[v + 1])};
  p2m_into_halves<P>(m, P::widen_differences(p.x + v, p.y + v, c.tree.centres + v), weights);
  Coefficients* const locals[2] = {&c.locals[v], &c.locals[v + 1]};
  store_all<P>(locals, m);
  if (c.one_point_leaves_recorded) {
    Coefficients* const multipoles[2] = {&c.multipoles[v], &c.multipoles[v + 1]};
    store_all<P>(multipoles, m);
  }
}

// Whether the leaves v and v + 1 both hold one point, so that a set taking two records at once
// may treat them as the points v and v + 1 (nearly every leaf holds one point). n is the point
// count; v is a leaf.
inline bool two_one_point_leaves(const TreeArrays& t, std::size_t v, std::size_t n) {
  return t.nodes[v].point_count == 1 && v + 1 < n && t.nodes[v + 1].point_count == 1;
}

// Where the upward pass keeps a node's expansion until its parent takes it: a leaf's (an index
// below the point count n) in its local record, an inner node's in its multipole record.
struct Expansions {
  std::size_t n;
  Coefficients* locals;
  Coefficients* multipoles;
  QUORVANE_KERNEL Coefficients* operator()(std::uint32_t v) const {
    return v < n ? locals : multipoles;
  }
};

// m2m of the `count` children of inner node v into its record, in slot order. Every child's
// expansion is in a record (see build_multipoles); the child's local record is cleared after.
template <class L>
QUORVANE_KERNEL void take_children(const PassContext& c, std::uint32_t v, std::uint32_t count,
                                   const Expansions& expansions) {
  const TreeArrays& t = c.tree;
  MultipoleSum<L> sum;
  for (std::size_t l = 0; l <= 3; ++l)
    sum.c[l] = L::splat(0.0);
  const std::uint32_t* kids = children_of(t, v);
  const Vec2 centre = t.centres[v];
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t kid = kids[i];
    add_m2m<L>(sum, expansions(kid) + kid, minus(t.centres[kid], centre));
    c.locals[kid] = Coefficients{};
  }
  Coefficients* const target[1] = {&c.multipoles[v]};
  for (std::size_t l = 0; l <= 3; ++l)
    L::store(target, l, sum.c[l]);
}

// take_children on a layer two complex numbers wide: the sums in pairs of coefficients, the
// children two at a time with one child's terms in each half of a register, a last odd child's
// terms in pairs of coefficients, and each child's local record cleared in two stores. Each child
// joins the sums in slot order, as in take_children.
template <class P>
QUORVANE_KERNEL void take_children_paired(const PassContext& c, std::uint32_t v,
                                          std::uint32_t count, const Expansions& expansions) {
  const TreeArrays& t = c.tree;
  PairedTerms<P> sum{P::splat(0.0), P::splat(0.0)};
  const std::uint32_t* kids = children_of(t, v);
  const Vec2 centre = t.centres[v];
  const auto clear_local = [&](std::uint32_t kid) QUORVANE_LAMBDA {
    P::store_pair(c.locals[kid], 0, P::splat(0.0));
    P::store_pair(c.locals[kid], 2, P::splat(0.0));
  };
  std::uint32_t i = 0;
  for (; i + 1 < count; i += 2) {
    const std::uint32_t first = kids[i];
    const std::uint32_t second = kids[i + 1];
    const Coefficients* const sources[2] = {expansions(first) + first, expansions(second) + second};
    add_m2m_halves<P>(sum, sources, P::widen_offsets(t.centres[first], t.centres[second], centre));
    clear_local(first);
    clear_local(second);
  }
  if (i < count) {
    const std::uint32_t kid = kids[i];
    const PairedTerms<P> terms =
        m2m_paired_terms<P>(expansions(kid)[kid], minus(t.centres[kid], centre));
    sum.c01 = P::add(sum.c01, terms.c01);
    sum.c23 = P::add(sum.c23, terms.c23);
    clear_local(kid);
  }
  P::store_pair(c.multipoles[v], 0, sum.c01);
  P::store_pair(c.multipoles[v], 2, sum.c23);
}

// Clears both records of every node of the tree, then p2m of every point into its leaf and m2m
// of every inner node's children into it, children before parents. A leaf of a single point
// keeps no multipole record when the context says so (the later passes form its expansion
// again, with the same bits).
template <class Isa>
void build_multipoles(const PassContext& context) {
  using L = typename Isa::Single;
  // A store through a vector type may alias anything, so a context read through the reference
  // would be read again after every store; a copy stays in registers.
  const PassContext c = context;
  const TreeArrays& t = c.tree;
  // The leaves first, in index order (a leaf's index is its first point's sorted position), so
  // the points are read front to back. A leaf's expansion waits in its local record, which is
  // cleared once the parent has taken it: the parent then reads every child from a record, with
  // no branch on which child is a leaf.
  const std::size_t n = t.nodes[t.root].point_count;
  for (std::size_t v = 0; v < n; v += t.nodes[v].point_count) {
    if constexpr (Isa::Pairs::width == 2) {
      if (two_one_point_leaves(t, v, n)) {
        store_two_leaves<typename Isa::Pairs>(c, v);
        ++v;
        continue;
      }
    }
    const Loaded<L> m = leaf_expansion<L>(c, v);
    Coefficients* const local[1] = {&c.locals[v]};
    store_all<L>(local, m);
    if (c.one_point_leaves_recorded || t.nodes[v].point_count != 1) {
      Coefficients* const multipole[1] = {&c.multipoles[v]};
      store_all<L>(multipole, m);
    }
  }
  // In post-order, each node's children are complete before it takes them. Every node but the
  // root is a child of one inner node, which clears its local record.
  const Expansions expansions{n, c.locals, c.multipoles};
  for (std::size_t u = 0; u < t.inner_count; ++u) {
    const std::uint32_t v = t.inner_order[u];
    with_child_count(t.nodes[v].child_count, [&](std::uint32_t count) QUORVANE_LAMBDA {
      if constexpr (Isa::Pairs::width == 2) {
        take_children_paired<typename Isa::Pairs>(c, v, count, expansions);
      } else {
        take_children<L>(c, v, count, expansions);
      }
    });
  }
  c.locals[t.root] = Coefficients{};
}

// l2p at every point of leaf v from its complete local expansion.
template <class Isa>
struct LeafEvaluation {
  const PassContext c;
  // Where the set takes two records at once, a point waits for the next one.
  const Coefficients* waiting_expansion = nullptr;
  Vec2 waiting_offset{};
  std::size_t waiting_point = 0;

  QUORVANE_KERNEL void point(const Coefficients& b, Vec2 offset, std::size_t i) {
    const PointPtrs& p = c.points;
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
      single(b, offset, i);
    }
  }

  QUORVANE_KERNEL void single(const Coefficients& b, Vec2 offset, std::size_t i) const {
    const Coefficients* const local[1] = {&b};
    float* const x[1] = {&c.points.dx[i]};
    float* const y[1] = {&c.points.dy[i]};
    l2p<typename Isa::Single>(local, &offset, x, y);
  }

  // A leaf holds at least one point.
  QUORVANE_KERNEL void leaf(std::uint32_t v) {
    const TreeNode& node = c.tree.nodes[v];
    const Vec2 centre = c.tree.centres[v];
    const Coefficients& b = c.locals[v];
    const std::size_t end = std::size_t{node.first_point} + node.point_count;
    std::size_t i = node.first_point;
    do {
      point(b, minus(Vec2{c.points.x[i], c.points.y[i]}, centre), i);
    } while (++i < end);
  }

  void finish() const {
    if (waiting_expansion != nullptr) single(*waiting_expansion, waiting_offset, waiting_point);
  }
};

// l2l of inner node v into its `count` children, in slot order: two at once where the set is
// two records wide, the factors of v's expansion formed once for all.
template <class Isa>
QUORVANE_KERNEL void pass_to_children(const PassContext& c, std::uint32_t v, std::uint32_t count) {
  using S = typename Isa::Single;
  using P = typename Isa::Pairs;
  const TreeArrays& t = c.tree;
  const std::uint32_t* kids = children_of(t, v);
  const Vec2 centre = t.centres[v];
  const Coefficients* const own = &c.locals[v];
  const Coefficients* const local[2] = {own, own};
  const auto offset = [&](std::uint32_t i) { return minus(t.centres[kids[i]], centre); };
  const auto target = [&](std::uint32_t i) { return &c.locals[kids[i]]; };
  const LocalFactors<P> pair_factors = local_factors<P>(local);
  std::uint32_t i = 0;
  for (; i + 1 < count; i += 2) {
    if constexpr (P::width == 2) {
      Coefficients* const targets[2] = {target(i), target(i + 1)};
      l2l_at<P>(pair_factors, targets,
                P::widen_offsets(t.centres[kids[i]], t.centres[kids[i + 1]], centre));
    } else {
      for (std::uint32_t k = i; k < i + 2; ++k) {
        Coefficients* const targets[1] = {target(k)};
        const Vec2 offsets[1] = {offset(k)};
        l2l_from<P>(pair_factors, targets, offsets);
      }
    }
  }
  if (i < count) {
    Coefficients* const targets[1] = {target(i)};
    const Vec2 offsets[1] = {offset(i)};
    l2l<S>(local, targets, offsets);
  }
}

// l2l of every inner node into its children, parents before children, then l2p at every point
// from its leaf's local expansion.
template <class Isa>
void evaluate_locals(const PassContext& context) {
  // As in build_multipoles, a copy of the context stays in registers.
  const PassContext c = context;
  const TreeArrays& t = c.tree;
  // Read backwards, the bottom-up order is a pre-order: a node passes its local expansion to its
  // children while they are near in memory.
  for (std::size_t u = t.inner_count; u-- > 0;) {
    const std::uint32_t v = t.inner_order[u];
    if (u >= k_prefetch_nodes) prefetch_children(t, t.inner_order[u - k_prefetch_nodes], c.locals);
    with_child_count(t.nodes[v].child_count, [&](std::uint32_t count) QUORVANE_LAMBDA {
      pass_to_children<Isa>(c, v, count);
    });
  }
  // Every point takes a single l2p, so the leaves may be evaluated in any order once every
  // expansion is complete. In index order (a leaf's index is its first point's sorted position)
  // the records and the points are read front to back, and no branch asks which child is a leaf.
  LeafEvaluation<Isa> evaluate{c};
  const std::size_t n = t.nodes[t.root].point_count;
  const PointPtrs& p = c.points;
  for (std::size_t v = 0; v < n;) {
    // Both points of such a pair go at once, without waiting in LeafEvaluation.
    if constexpr (Isa::Pairs::width == 2) {
      if (two_one_point_leaves(t, v, n)) {
        const Coefficients* const locals[2] = {&c.locals[v], &c.locals[v + 1]};
        l2p_adjacent<typename Isa::Pairs>(locals, p, v, t.centres + v);
        v += 2;
        continue;
      }
    }
    evaluate.leaf(static_cast<std::uint32_t>(v));
    v += t.nodes[v].point_count;
  }
  evaluate.finish();
}

// The engine's entries: each runs one whole pass on the set Isa.
template <class Isa>
struct Entries {
  static void pairs_within(const PassContext& c, std::uint32_t v) {
    Traversal<Isa>{c}.pairs_within(v);
  }
  static void pairs_between(const PassContext& c, std::uint32_t a, std::uint32_t b) {
    Traversal<Isa>{c}.pairs_between(a, b);
  }
};

// The lane kernels of the sort, with Isa::EightCodes where Isa names it.
template <class Isa>
struct KernelsOf {
  static auto codes() {
    if constexpr (requires { typename Isa::EightCodes; })
      return spatial_tree::LaneCodes<typename Isa::Lanes, typename Isa::EightCodes>{};
    else
      return spatial_tree::LaneCodes<typename Isa::Lanes>{};
  }
  using Codes = decltype(codes());
  using Gather = LaneGather<typename Isa::Lanes>;
};

template <class Isa>
constexpr Engine engine_of() {
  using E = Entries<Isa>;
  using S = SpringKernels<typename Isa::Lanes>;
  using C = typename KernelsOf<Isa>::Codes;
  return {repel_within<typename Isa::Lanes>,
          repel_between<typename Isa::Lanes>,
          build_multipoles<Isa>,
          E::pairs_within,
          E::pairs_between,
          evaluate_locals<Isa>,
          S::add_springs,
          S::move,
          S::split,
          S::join,
          support::natural_logs<typename Isa::Lanes>,
          C::in_order,
          C::by_index,
          C::fold_box,
          spatial_tree::Linking<typename Isa::Lanes>::link_tree,
          KernelsOf<Isa>::Gather::gather};
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
