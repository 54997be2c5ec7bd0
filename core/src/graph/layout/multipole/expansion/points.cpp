#include "graph/layout/multipole/expansion/points.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {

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
  sorted.resize(n);
  engine(set).gather(
      points.data(), n, positions.data(), node_sizes.data(), displacements.data(),
      {sorted.x.data(), sorted.y.data(), sorted.weight.data(), sorted.dx.data(), sorted.dy.data()});
}

void gather_points(PointArrays& points, std::span<const Vec2> positions,
                   std::span<const float> node_sizes, std::span<const Vec2> displacements) {
  const std::size_t n = positions.size();
  check(node_sizes.size() >= n && displacements.size() >= n,
        "assertion failed: a size and displacement per position");
  points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    points.x[i] = positions[i].x;
    points.y[i] = positions[i].y;
    points.weight[i] = node_sizes[i];
    points.dx[i] = displacements[i].x;
    points.dy[i] = displacements[i].y;
  }
}

void repel_within(PointArrays& points, std::size_t first, std::size_t end, InstructionSet set) {
  const PointPtrs p = pointers_of(points);
  check(first <= end && end <= points.size(), "assertion failed: range within the points");
  engine(set).repel_within(p, first, end);
}

void repel_between(PointArrays& points, std::size_t a_first, std::size_t a_end, std::size_t b_first,
                   std::size_t b_end, InstructionSet set) {
  const PointPtrs p = pointers_of(points);
  check(a_first <= a_end && a_end <= points.size() && b_first <= b_end && b_end <= points.size(),
        "assertion failed: ranges within the points");
  check(a_end <= b_first || b_end <= a_first, "assertion failed: disjoint ranges");
  engine(set).repel_between(p, a_first, a_end, b_first, b_end);
}

}  // namespace quorvane::graph::layout::multipole::expansion
