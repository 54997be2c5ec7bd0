/*
 * Copies per-node data into side-by-side arrays in tree order, sizing them before an instruction
 * set's kernel fills them.
 */
#include "graph/layout/multipole/expansion/points.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// All five change together, since pointers_of rejects unequal lengths.
void PointArrays::resize(std::size_t n) {
  x.resize(n);
  y.resize(n);
  weight.resize(n);
  dx.resize(n);
  dy.resize(n);
}

void gather_points(PointArrays& sorted, std::span<const spatial_tree::TreePoint> points,
                   std::span<const Vec2> positions, std::span<const float> node_sizes,
                   std::span<const Vec2> displacements, InstructionSet set) {
  const std::size_t n = points.size();
  // A tree's points carry every index below n once, so these bound every access.
  check(positions.size() >= n && node_sizes.size() >= n && displacements.size() >= n,
        "assertion failed: a position, size and displacement per point");
  // Must precede the data() calls below: growth can move the storage, and the kernel writes
  // through raw pointers.
  sorted.resize(n);
  // If points[0].index is 7, positions[7] lands in x[0] and y[0].
  engine(set).gather(
      points.data(), n, positions.data(), node_sizes.data(), displacements.data(),
      {sorted.x.data(), sorted.y.data(), sorted.weight.data(), sorted.dx.data(), sorted.dy.data()});
}

}  // namespace quorvane::graph::layout::multipole::expansion
