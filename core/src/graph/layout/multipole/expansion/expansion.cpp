#include "graph/layout/multipole/expansion/expansion.hpp"

#include <initializer_list>

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

using spatial_tree::SpatialTree;

// The context of a pass of the force iteration over `tree`, checked against the records and the
// sorted points. The tree numbers its nodes densely (leaves below n, inner nodes from n in
// post-order), so the records are at node indices. The upward pass keeps no record for a leaf of
// one point.
PassContext context_of(const SpatialTree& tree, Expansion& expansion, PointArrays& sorted) {
  const std::size_t node_count = tree.nodes().size();
  check(node_count != 0, "assertion failed: the tree is built");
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
  return {view,
          expansion.multipoles.data(),
          expansion.locals.data(),
          points,
          Interrupt{},
          expansion.chunk_pairs,
          false};
}

void call_function(const void* function) {
  (*static_cast<const std::function<void()>*>(function))();
}

}  // namespace

void Expansion::build_multipoles(const SpatialTree& tree, const PointArrays& sorted,
                                 InstructionSet set) {
  const std::size_t n_points = sorted.size();
  // Growing from empty copies nothing, so the new storage stays unwritten until a pass writes
  // a record: the records of one-point leaves are never touched.
  for (CoefficientRecords* records : {&multipoles, &locals}) {
    if (records->capacity() < 2 * n_points) records->clear();
    records->resize(2 * n_points);
  }
  // The pass only reads the points.
  engine(set).build_multipoles(context_of(tree, *this, const_cast<PointArrays&>(sorted)));
}

void Expansion::resolve_pairs(const SpatialTree& tree, PointArrays& sorted, InstructionSet set,
                              const std::function<void()>& check_interrupt) {
  PassContext context = context_of(tree, *this, sorted);
  if (check_interrupt) context.interrupt = {call_function, &check_interrupt};
  engine(set).pairs_within(context, context.tree.root);
}

void Expansion::evaluate_locals(const SpatialTree& tree, PointArrays& sorted, InstructionSet set) {
  engine(set).evaluate_locals(context_of(tree, *this, sorted));
}

}  // namespace quorvane::graph::layout::multipole::expansion
