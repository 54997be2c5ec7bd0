/*
 * Runs the steps of a multipole method one call at a time on records held at tree node indices.
 * setup comes first, as it sizes those records and builds the binomial table that the translations
 * check. p2m and m2m then carry multipoles up the tree, m2l or the pair traversals turn them into
 * locals, and l2l and l2p bring the locals down to the points. The traversals work on sorted
 * copies of the points, and their displacements are written back at the end.
 */
#include "graph/layout/multipole/expansion/node_expansion.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "error.hpp"
#include "graph/layout/multipole/expansion/binomials.hpp"
#include "graph/layout/multipole/expansion/expansion.hpp"
#include "graph/layout/multipole/expansion/isa_scalar.hpp"
#include "graph/layout/multipole/expansion/operator_table.hpp"
#include "graph/layout/multipole/expansion/pair_law.hpp"
#include "graph/layout/multipole/expansion/points.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

using spatial_tree::SpatialTree;
using spatial_tree::TreePoint;

// Reads entries (row, col) of the table in the order an operator uses them and checks that they
// are the coefficients the kernels use, so a table that lacks one fails.
void check_table(const std::optional<BinCoeff>& binomials,
                 std::initializer_list<std::array<std::size_t, 2>> entries) {
  check(binomials.has_value(), "assertion failed: binomials.has_value()");
  for (const auto [row, col] : entries)
    check(binomials->value(row, col) == k_binomial.c[row][col],
          "assertion failed: binomial table entry");
}

// The context of a traversal over `tree`, checked against the records and the sorted points,
// which reads every leaf's multipole from its record.
PassContext context_of(const SpatialTree& tree, NodeExpansion& expansion, PointArrays& sorted) {
  const std::size_t node_count = tree.nodes().size();
  check(node_count != 0, "assertion failed: the tree is built");
  // setup makes 2n records whatever the shape of the tree, so spare ones are allowed: for 10
  // points there are 20, and a tree of 15 nodes passes.
  check(expansion.multipoles.size() >= node_count && expansion.locals.size() >= node_count,
        "assertion failed: an expansion record per tree node");
  const PointPtrs points = pointers_of(sorted);
  check(sorted.size() == tree.points().size(), "assertion failed: one sorted entry per point");
  const TreeArrays view{tree.nodes().data(),
                        tree.child_slots().data(),
                        tree.centres().data(),
                        tree.sizes().data(),
                        tree.inner_nodes_bottom_up().data(),
                        tree.inner_nodes_bottom_up().size(),
                        static_cast<std::uint32_t>(tree.root())};
  // The context borrows raw pointers into the tree, the records and the sorted points, so none of
  // them may be resized or destroyed until the traversal has returned.
  return {view,
          expansion.multipoles.data(),
          expansion.locals.data(),
          points,
          Interrupt{},
          k_chunk_pairs,
          true};
}

// Entry t of the sorted arrays belongs to the tree's t-th point, so if points[0].index is 7, dx[0]
// and dy[0] go to displacements[7]. The store replaces the old value, so the sorted sums must
// already include what the caller had accumulated.
void scatter(const PointArrays& sorted, std::span<const TreePoint> points,
             std::span<Vec2> displacements) {
  for (std::size_t t = 0; t < points.size(); ++t)
    displacements[points[t].index] = Vec2{sorted.dx[t], sorted.dy[t]};
}

}  // namespace

void NodeExpansion::setup(std::size_t n_points) {
  if (!binomials) binomials.emplace();
  binomials->reset(8);
  multipoles.resize(2 * n_points);
  locals.resize(2 * n_points);
  // resize keeps the records that were already there, so without the fills a second setup would
  // start from the coefficients of the first.
  std::fill(multipoles.begin(), multipoles.end(), Coefficients{});
  std::fill(locals.begin(), locals.end(), Coefficients{});
}

void NodeExpansion::p2m(Vec2 position, Vec2 centre, std::size_t v, float weight) {
  operators(instruction_set).p2m(at(multipoles, v), position - centre, static_cast<double>(weight));
}

// The offset runs from the parent's centre to the child's: a child at (3, 1) under a parent at (2,
// 1) gives (1, 0).
void NodeExpansion::m2m(Vec2 child_centre, Vec2 parent_centre, std::size_t child,
                        std::size_t parent) {
  check_table(binomials, {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}});
  operators(instruction_set)
      .m2m(at(multipoles, child), at(multipoles, parent), child_centre - parent_centre);
}

void NodeExpansion::m2l(std::size_t source, std::size_t target, Vec2 source_centre,
                        Vec2 target_centre) {
  // These are the entries (m + k, k) for m from 1 to 3 and k from 0 to 2; the last, m = 3 and k =
  // 2, is (5, 2), the highest row that a translation here asks for.
  check_table(binomials, {{1, 0}, {2, 1}, {3, 2}, {2, 0}, {3, 1}, {4, 2}, {3, 0}, {4, 1}, {5, 2}});
  operators(instruction_set)
      .m2l(at(multipoles, source), at(locals, target), source_centre - target_centre);
}

// The offset is again child minus parent, as in m2m, although the coefficients now travel the
// other way.
void NodeExpansion::l2l(Vec2 parent_centre, Vec2 child_centre, std::size_t parent,
                        std::size_t child) {
  check_table(binomials, {{1, 1}, {2, 1}, {3, 1}, {2, 2}, {3, 2}, {3, 3}});
  operators(instruction_set)
      .l2l(at(locals, parent), at(locals, child), child_centre - parent_centre);
}

void NodeExpansion::l2p(Vec2& displacement, Vec2 centre, Vec2 position, std::size_t v) const {
  operators(instruction_set).l2p(at(locals, v), position - centre, displacement.x, displacement.y);
}

// Far pairs end up in `locals` alone, so the displacements are complete only once the caller has
// taken those down with l2l and l2p. The leaves' multipoles must be in their records before the
// call.
void NodeExpansion::handle_pairs(const SpatialTree& tree, std::span<const Vec2> positions,
                                 std::span<const float> node_sizes, std::span<Vec2> displacements,
                                 std::optional<std::size_t> v) {
  const std::size_t node_index = v.value_or(tree.root());
  (void)tree.node(node_index);
  check(tree.in_tree(node_index), "assertion failed: the node lies in the tree");
  PointArrays sorted;
  gather_points(sorted, tree.points(), positions, node_sizes, displacements, instruction_set);
  engine(instruction_set)
      .pairs_within(context_of(tree, *this, sorted), static_cast<std::uint32_t>(node_index));
  // This writes back every point of the tree, not just those beneath the node.
  scatter(sorted, tree.points(), displacements);
}

void NodeExpansion::handle_pair(const SpatialTree& tree, std::span<const Vec2> positions,
                                std::span<const float> node_sizes, std::span<Vec2> displacements,
                                std::size_t a, std::size_t b) {
  (void)tree.node(a);
  (void)tree.node(b);
  check(tree.in_tree(a) && tree.in_tree(b), "assertion failed: the nodes lie in the tree");
  PointArrays sorted;
  gather_points(sorted, tree.points(), positions, node_sizes, displacements, instruction_set);
  // Pairs with both points beneath a, or both beneath b, are not covered here; handle_pairs on
  // each node resolves those.
  engine(instruction_set)
      .pairs_between(context_of(tree, *this, sorted), static_cast<std::uint32_t>(a),
                     static_cast<std::uint32_t>(b));
  scatter(sorted, tree.points(), displacements);
}

void p2p_evaluate_displacement(std::span<Vec2> displacements, std::span<const TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u) {
  const std::size_t i = at(points, t).index;
  const std::size_t j = at(points, u).index;
  const Vec2 pi = at(positions, i);
  const Vec2 pj = at(positions, j);
  // With s = 1 and d = (0.1, 0), |d|^2 is 0.01 and the floor s / 4 = 0.25 takes over, so the force
  // is 0.1 / 0.25 = 0.4 instead of 10.
  const Force<float> f =
      pair_force<ScalarLanes>(pi.x, pi.y, at(node_sizes, i), pj.x, pj.y, at(node_sizes, j));
  at(displacements, i) += Vec2{f.x, f.y};
  at(displacements, j) -= Vec2{f.x, f.y};
}

}  // namespace quorvane::graph::layout::multipole::expansion
