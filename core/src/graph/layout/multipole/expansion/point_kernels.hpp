#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

// The portable kernel of gather_points: the scalar set's, and the reference that every other
// set's gives the bits of. A kernel header (see kernel.hpp).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

struct PortableGather {
  // Points [first, n).
  static void gather_from(std::size_t first, const spatial_tree::TreePoint* points, std::size_t n,
                          const Vec2* positions, const float* node_sizes, const Vec2* displacements,
                          const GatheredPoints& out) {
    for (std::size_t t = first; t < n; ++t) {
      const std::size_t i = points[t].index;
      out.x[t] = positions[i].x;
      out.y[t] = positions[i].y;
      out.w[t] = node_sizes[i];
      out.dx[t] = displacements[i].x;
      out.dy[t] = displacements[i].y;
    }
  }

  static void gather(const spatial_tree::TreePoint* points, std::size_t n, const Vec2* positions,
                     const float* node_sizes, const Vec2* displacements,
                     const GatheredPoints& out) {
    gather_from(0, points, n, positions, node_sizes, displacements, out);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
