#pragma once

#include <cstddef>

#include "graph/graph.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/springs.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The portable kernels of the springs, the moves and the small levels' copies: the scalar set's,
// and the reference that every other set's give the bits of. A kernel header (see
// expansion/kernel.hpp): everything lies in an unnamed namespace.

namespace quorvane::graph::layout::multipole {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

struct PortableSprings {
  static void add_springs(Vec2* disp, const Edge* edges, std::size_t n_edges, const Vec2* pos,
                          const SpringInputs& inputs) {
    const float* const degree = inputs.degrees.data();
    for (std::size_t e = 0; e < n_edges; ++e) {
      const auto [a, b] = edges[e];
      const Vec2 d = pos[b] - pos[a];
      const float r2 = d.x * d.x + d.y * d.y;
      if (!(r2 > 0.0f)) continue;
      if (e >= inputs.log_lengths.size())
        expansion::fail_assertion("assertion failed: an edge length where the ends are apart");
      const float c = (0.5f * support::natural_log(r2) - inputs.log_lengths[e]) * 0.25f;
      const Vec2 f = (c * d) * 0.5f;
      disp[a] += f / degree[a];
      disp[b] -= f / degree[b];
    }
  }

  // From `largest`, the largest move so far, over nodes [first, n).
  static float move_from(Vec2* positions, const Vec2* displacements, std::size_t first,
                         std::size_t n, float factor, float largest) {
    for (std::size_t i = first; i < n; ++i) {
      const Vec2 d = factor * displacements[i];
      const float length = d.x * d.x + d.y * d.y;
      if (!(length < k_largest_finite)) continue;
      positions[i] += d;
      largest = max_num(largest, length);
    }
    return largest;
  }

  static float move(Vec2* positions, const Vec2* displacements, std::size_t n, float factor) {
    return move_from(positions, displacements, 0, n, factor, 0.0f);
  }

  static void split(const Vec2* positions, std::size_t n, float* x, float* y, float* dx,
                    float* dy) {
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = positions[i].x;
      y[i] = positions[i].y;
      dx[i] = 0.0f;
      dy[i] = 0.0f;
    }
  }

  static void join(const float* dx, const float* dy, std::size_t n, Vec2* sums) {
    for (std::size_t i = 0; i < n; ++i)
      sums[i] = Vec2{dx[i], dy[i]};
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole
