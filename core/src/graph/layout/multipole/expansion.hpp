#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "support/unwritten_allocator.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole {

// A complex f64. Products and quotients are written out (never a library's complex division,
// whose algorithm differs), so every bit is fixed.
struct Complex {
  double re = 0.0;
  double im = 0.0;
  friend constexpr bool operator==(Complex, Complex) = default;
};
// Coefficients 0..3 of a truncated expansion.
using Coefficients = std::array<Complex, 4>;

// A record is 64 bytes: stored on 64-byte boundaries, each one the tree passes touch costs one
// cache line instead of two. Records grown but never written stay unwritten.
using CoefficientRecords = std::vector<Coefficients, support::UnwrittenAllocator<Coefficients, 64>>;

// Binomial coefficients C(r, c) of rows 0..order, 0 above the diagonal.
struct BinCoeff {
  std::vector<double> table;
  std::size_t row_length = 0;

  static BinCoeff create(std::size_t order);
  // Refills the table for `order` in place, reusing its storage.
  void reset(std::size_t order);
  // Entry (row, col); an index beyond the table is an internal error.
  double value(std::size_t row, std::size_t col) const;
};

// Points side by side in contiguous arrays: coordinates, weight (node size) and the two
// displacement accumulators of every point. The pair law runs over ranges of them with vector
// instructions, and the tree passes read them in sorted order without an indirection.
struct PointArrays {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> weight;
  std::vector<float> dx;
  std::vector<float> dy;

  // Sizes every array to n, allocating only when n grows; the contents are the caller's to set.
  void resize(std::size_t n);
  std::size_t size() const { return x.size(); }
};

// Sizes `sorted` to the tree's points and copies into entry t the position, node size and
// displacement of points[t]'s node. Arrays shorter than the points are an internal error.
void gather_points(PointArrays& sorted, std::span<const spatial_tree::TreePoint> points,
                   std::span<const Vec2> positions, std::span<const float> node_sizes,
                   std::span<const Vec2> displacements);

// The same in node order: entry i for node i, for the first positions.size() nodes.
void gather_points(PointArrays& points, std::span<const Vec2> positions,
                   std::span<const float> node_sizes, std::span<const Vec2> displacements);

// The pair repulsion law for every pair t < u of the points [first, end), with the additions
// into every accumulator in the order of the plain loop: t ascending, and for each t, u
// ascending (t gains the force, u loses it). Bit-identical to that loop.
void repel_within(PointArrays& points, std::size_t first, std::size_t end);

// The pair repulsion law for every pair of one point t of [a_first, a_end) and one point u of
// the disjoint range [b_first, b_end), in the order of the plain loop with t outer and u inner.
void repel_between(PointArrays& points, std::size_t a_first, std::size_t a_end, std::size_t b_first,
                   std::size_t b_end);

// Multipole and local expansions (four complex f64 coefficients each) for every node index of a
// spatial tree, with the operators that create, translate and evaluate them. Offsets are formed
// in f32 and widened; all expansion arithmetic is f64.
struct Expansion {
  CoefficientRecords multipoles;
  CoefficientRecords locals;
  std::optional<BinCoeff> binomials;

  // Sizes both sequences to 2n zero records and rebuilds the order-8 binomial table.
  void setup(std::size_t n_points);
  void p2m(Vec2 position, Vec2 centre, std::size_t v, float weight);
  void m2m(Vec2 child_centre, Vec2 parent_centre, std::size_t child, std::size_t parent);
  void m2l(std::size_t source, std::size_t target, Vec2 source_centre, Vec2 target_centre);
  void l2l(Vec2 parent_centre, Vec2 child_centre, std::size_t parent, std::size_t child);
  // Adds the gradient of v's local expansion at `position` to `displacement`.
  void l2p(Vec2& displacement, Vec2 centre, Vec2 position, std::size_t v) const;

  // Resolves every pair of points beneath `v` (the root when absent) exactly once: near pairs
  // directly into `displacements`, far node pairs through m2l into `locals`.
  void handle_pairs(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                    std::span<const float> node_sizes, std::span<Vec2> displacements,
                    std::optional<std::size_t> v = std::nullopt);
  // Resolves every pair of one point beneath a and one beneath b (neither beneath the other).
  void handle_pair(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                   std::span<const float> node_sizes, std::span<Vec2> displacements, std::size_t a,
                   std::size_t b);

  // The passes of one force iteration over a freshly built tree, after `setup` or `prepare` for
  // its points. They keep node v's records at the tree's dense_index(v), where the inner nodes'
  // records lie together in the order the upward pass writes them. `sorted` holds the tree's points
  // in sorted order (entry t for points()[t]); its accumulators take the near-field forces and the
  // far field, exactly as the per-node operators above would add them into the displacements of the
  // points' nodes.
  //
  // Sizes both sequences to 2n records without clearing them, allocating only when n grows, and
  // rebuilds the binomial table: build_multipoles clears the records it and the later passes
  // use, the ones of the tree's nodes, each just before its first use.
  void prepare(std::size_t n_points);
  // Clears both records of every node of the tree, then p2m of every point into its leaf and
  // m2m of every inner node's children into it, children before parents. A leaf of a single
  // point keeps no multipole record (the later passes form its expansion again, with the same
  // bits), so the leaves' records are only touched for the leaves of several points.
  void build_multipoles(const spatial_tree::SpatialTree& tree, const PointArrays& sorted);
  // handle_pairs from the root, over the records of build_multipoles. `check_interrupt`, when
  // set, is called before very large direct blocks and may throw to abandon the run; it never
  // changes a result.
  void resolve_pairs(const spatial_tree::SpatialTree& tree, PointArrays& sorted,
                     const std::function<void()>& check_interrupt = {});
  // l2l of every inner node into its children, parents before children, then l2p at every
  // point from its leaf.
  void evaluate_locals(const spatial_tree::SpatialTree& tree, PointArrays& sorted);
};

// The pair repulsion law between the nodes at sorted positions t and u of the tree's points:
// s * d / max(|d|^2, s / 4), added to one and subtracted from the other.
void p2p_evaluate_displacement(std::span<Vec2> displacements,
                               std::span<const spatial_tree::TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u);

}  // namespace quorvane::graph::layout::multipole
