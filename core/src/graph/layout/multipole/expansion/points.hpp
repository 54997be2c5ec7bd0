#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::expansion {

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

// The raw views of `points`; arrays of different lengths are an internal error. Inline, as every
// direct repulsion of a small level takes them.
inline PointPtrs pointers_of(PointArrays& points) {
  const std::size_t n = points.x.size();
  check(points.y.size() == n && points.weight.size() == n && points.dx.size() == n &&
            points.dy.size() == n,
        "assertion failed: point arrays of one length");
  return {points.x.data(), points.y.data(), points.weight.data(), points.dx.data(),
          points.dy.data()};
}

// Sizes `sorted` to the tree's points and copies into entry t the position, node size and
// displacement of points[t]'s node. Arrays shorter than the points are an internal error.
void gather_points(PointArrays& sorted, std::span<const spatial_tree::TreePoint> points,
                   std::span<const Vec2> positions, std::span<const float> node_sizes,
                   std::span<const Vec2> displacements,
                   InstructionSet set = best_instruction_set());

}  // namespace quorvane::graph::layout::multipole::expansion
