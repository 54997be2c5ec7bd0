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
    const double weight[1] = {static_cast<double>(p.w[i])};
    p2m_into<L>(m, L::widen(offset), weight);
  } while (++i < end);
  return m;
}

// The expansions of the L::width leaves from v, one point each, formed side by side as
// leaf_expansion forms each, and stored as build_multipoles stores a leaf's.
template <class L>
QUORVANE_KERNEL void store_one_point_leaves(const PassContext& c, std::size_t v) {
  constexpr std::size_t w = L::width;
  const PointPtrs& p = c.points;
  Loaded<L> m;
  for (std::size_t k = 0; k <= 3; ++k)
    m.c[k] = L::splat(0.0);
  double weights[w];
  Coefficients* locals[w];
  Coefficients* multipoles[w];
  for (std::size_t i = 0; i < w; ++i) {
    weights[i] = static_cast<double>(p.w[v + i]);
    locals[i] = &c.locals[v + i];
    multipoles[i] = &c.multipoles[v + i];
  }
  p2m_into<L>(m, L::widen_differences(p.x + v, p.y + v, c.tree.centres + v), weights);
  store_all<L>(locals, m);
  if (c.one_point_leaves_recorded) store_all<L>(multipoles, m);
}

// Whether the W leaves from v all hold one point, so that a layer W records wide may treat them
// as the points v .. v + W - 1 (nearly every leaf holds one point). n is the point count; v is a
// leaf.
template <std::size_t W>
QUORVANE_KERNEL bool one_point_leaves(const TreeArrays& t, std::size_t v, std::size_t n) {
  for (std::size_t k = 0; k < W; ++k)
    if (v + k >= n || t.nodes[v + k].point_count != 1) return false;
  return true;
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

// m2m of the `count` children of inner node v into its record, in slot order, L::width children
// at a time (one in each record's place) with the sums in runs. Every child's expansion is in a
// record (see build_multipoles); the child's local record is cleared after.
template <class L>
QUORVANE_KERNEL void take_children(const PassContext& c, std::uint32_t v, std::uint32_t count,
                                   const Expansions& expansions) {
  constexpr std::size_t w = L::width;
  const TreeArrays& t = c.tree;
  Runs<L> sum;
  for (std::size_t g = 0; g < 4 / w; ++g)
    sum.r[g] = L::splat(0.0);
  const std::uint32_t* kids = children_of(t, v);
  const Vec2 centre = t.centres[v];
  const auto clear_local = [&](std::uint32_t kid) QUORVANE_LAMBDA {
    for (std::size_t g = 0; g < 4 / w; ++g)
      L::store_run(c.locals[kid], g * w, L::splat(0.0));
  };
  std::uint32_t i = 0;
  for (; i + w <= count; i += w) {
    const Coefficients* sources[w];
    const Vec2* points[w];
    for (std::size_t k = 0; k < w; ++k) {
      const std::uint32_t kid = kids[i + k];
      sources[k] = expansions(kid) + kid;
      points[k] = &t.centres[kid];
    }
    add_m2m<L>(sum, sources, L::widen_offsets(points, centre), w);
    for (std::size_t k = 0; k < w; ++k)
      clear_local(kids[i + k]);
  }
  // Fewer than w children left (never on a layer one record wide): one at a time.
  for (; i < count; ++i) {
    const std::uint32_t kid = kids[i];
    LoneChild<L>::add(sum, expansions(kid)[kid], minus(t.centres[kid], centre));
    clear_local(kid);
  }
  for (std::size_t g = 0; g < 4 / w; ++g)
    L::store_run(c.multipoles[v], g * w, sum.r[g]);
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
  using P = typename Isa::Pairs;
  const std::size_t n = t.nodes[t.root].point_count;
  for (std::size_t v = 0; v < n;) {
    if (one_point_leaves<P::width>(t, v, n)) {
      store_one_point_leaves<P>(c, v);
      v += P::width;
      continue;
    }
    const Loaded<L> m = leaf_expansion<L>(c, v);
    Coefficients* const local[1] = {&c.locals[v]};
    store_all<L>(local, m);
    if (c.one_point_leaves_recorded || t.nodes[v].point_count != 1) {
      Coefficients* const multipole[1] = {&c.multipoles[v]};
      store_all<L>(multipole, m);
    }
    v += t.nodes[v].point_count;
  }
  // In post-order, each node's children are complete before it takes them. Every node but the
  // root is a child of one inner node, which clears its local record.
  const Expansions expansions{n, c.locals, c.multipoles};
  for (std::size_t u = 0; u < t.inner_count; ++u) {
    const std::uint32_t v = t.inner_order[u];
    with_child_count(t.nodes[v].child_count, [&](std::uint32_t count) QUORVANE_LAMBDA {
      take_children<P>(c, v, count, expansions);
    });
  }
  c.locals[t.root] = Coefficients{};
}

// l2p at every point of leaf v from its complete local expansion, Isa::Pairs::width points at a
// time: a point waits for the next ones, in leaves of their own or not.
template <class Isa>
struct LeafEvaluation {
  using P = typename Isa::Pairs;
  static constexpr std::size_t w = P::width;
  const PassContext c;
  // The waiting points, in the places 0 .. waiting-1.
  const Coefficients* expansions[w]{};
  Vec2 offsets[w]{};
  std::size_t points[w]{};
  std::size_t waiting = 0;

  QUORVANE_KERNEL void point(const Coefficients& b, Vec2 offset, std::size_t i) {
    const auto place = [&](auto k) QUORVANE_LAMBDA {
      expansions[k] = &b;
      offsets[k] = offset;
      points[k] = i;
    };
    if (waiting < w - 1) {
      // A jump on the count to a constant place, so that the places stay in registers.
      with_count<0, w - 1>(waiting, place);
      ++waiting;
      return;
    }
    place(Count<w - 1>{});
    flush(w);
    waiting = 0;
  }

  // l2p at the first `count` waiting points, one call of Isa::Pairs for all w, else one call of
  // Isa::Single each.
  QUORVANE_KERNEL void flush(std::size_t count) const {
    float* xs[w];
    float* ys[w];
    for (std::size_t k = 0; k < w; ++k) {
      xs[k] = &c.points.dx[points[k]];
      ys[k] = &c.points.dy[points[k]];
    }
    if (count == w) {
      l2p<P>(expansions, offsets, xs, ys);
      return;
    }
    for (std::size_t k = 0; k < count; ++k)
      l2p<typename Isa::Single>(expansions + k, offsets + k, xs + k, ys + k);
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

  // The points still waiting, one at a time.
  void finish() const { flush(waiting); }
};

// l2l of inner node v into its `count` children, in slot order: Isa::Pairs::width at a time
// with the factors of v's expansion formed once for all, the last count % width one at a time.
template <class Isa>
QUORVANE_KERNEL void pass_to_children(const PassContext& c, std::uint32_t v, std::uint32_t count) {
  using S = typename Isa::Single;
  using P = typename Isa::Pairs;
  constexpr std::size_t w = P::width;
  const TreeArrays& t = c.tree;
  const std::uint32_t* kids = children_of(t, v);
  const Vec2 centre = t.centres[v];
  const Coefficients* local[w];
  for (std::size_t k = 0; k < w; ++k)
    local[k] = &c.locals[v];
  const LocalFactors<P> factors = local_factors<P>(local);
  std::uint32_t i = 0;
  for (; i + w <= count; i += w) {
    Coefficients* targets[w];
    const Vec2* points[w];
    for (std::size_t k = 0; k < w; ++k) {
      targets[k] = &c.locals[kids[i + k]];
      points[k] = &t.centres[kids[i + k]];
    }
    l2l_at<P>(factors, targets, P::widen_offsets(points, centre));
  }
  for (; i < count; ++i) {
    Coefficients* const targets[1] = {&c.locals[kids[i]]};
    const Vec2 offsets[1] = {minus(t.centres[kids[i]], centre)};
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
  using P = typename Isa::Pairs;
  for (std::size_t v = 0; v < n;) {
    // Such points go at once, without waiting in LeafEvaluation.
    if (one_point_leaves<P::width>(t, v, n)) {
      const Coefficients* locals[P::width];
      for (std::size_t k = 0; k < P::width; ++k)
        locals[k] = &c.locals[v + k];
      l2p_adjacent<P>(locals, p, v, t.centres + v);
      v += P::width;
      continue;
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
