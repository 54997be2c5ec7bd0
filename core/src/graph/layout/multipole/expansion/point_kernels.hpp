#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

// The kernel of gather_points, written once over a lane layer L (see isa_scalar.hpp). A kernel
// header (see kernel.hpp).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

template <class L>
struct LaneGather {
  using F4 = typename L::F4;

  static void gather(const spatial_tree::TreePoint* points, std::size_t n, const Vec2* positions,
                     const float* node_sizes, const Vec2* displacements,
                     const GatheredPoints& out) {
    std::size_t t = 0;
    // Four points at a time: their positions and displacements, two points to a register, are
    // sorted into lanes of x and of y, and each array takes one store. Only moves, so every bit is
    // kept.
    for (; t + 4 <= n; t += 4) {
      const std::size_t i0 = points[t].index;
      const std::size_t i1 = points[t + 1].index;
      const std::size_t i2 = points[t + 2].index;
      const std::size_t i3 = points[t + 3].index;
      const F4 p01 = L::load_pairs(&positions[i0].x, &positions[i1].x);
      const F4 p23 = L::load_pairs(&positions[i2].x, &positions[i3].x);
      const F4 d01 = L::load_pairs(&displacements[i0].x, &displacements[i1].x);
      const F4 d23 = L::load_pairs(&displacements[i2].x, &displacements[i3].x);
      L::store(out.x + t, L::template shuffle<0, 2, 0, 2>(p01, p23));
      L::store(out.y + t, L::template shuffle<1, 3, 1, 3>(p01, p23));
      L::store(out.dx + t, L::template shuffle<0, 2, 0, 2>(d01, d23));
      L::store(out.dy + t, L::template shuffle<1, 3, 1, 3>(d01, d23));
      L::store(out.w + t, L::set(node_sizes[i0], node_sizes[i1], node_sizes[i2], node_sizes[i3]));
    }
    for (; t < n; ++t) {
      const std::size_t i = points[t].index;
      out.x[t] = positions[i].x;
      out.y[t] = positions[i].y;
      out.w[t] = node_sizes[i];
      out.dx[t] = displacements[i].x;
      out.dy[t] = displacements[i].y;
    }
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
