#pragma once

#include <emmintrin.h>

#include <cstddef>

#include "graph/layout/multipole/expansion/point_kernels.hpp"

// The 128-bit kernel of gather_points, for the units of the 128-bit and 256-bit sets. A kernel
// header (see kernel.hpp).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

struct Sse2Gather {
  static void gather(const spatial_tree::TreePoint* points, std::size_t n, const Vec2* positions,
                     const float* node_sizes, const Vec2* displacements,
                     const GatheredPoints& out) {
    std::size_t t = 0;
    // Four points at a time: their positions and displacements, two points to a register, are
    // sorted into lanes of x and of y, and each array takes one store. Only moves, so every bit is
    // kept.
    const auto two = [](const Vec2& a, const Vec2& b) {
      const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&a)));
      return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(&b));
    };
    for (; t + 4 <= n; t += 4) {
      const std::size_t i0 = points[t].index;
      const std::size_t i1 = points[t + 1].index;
      const std::size_t i2 = points[t + 2].index;
      const std::size_t i3 = points[t + 3].index;
      const __m128 p01 = two(positions[i0], positions[i1]);
      const __m128 p23 = two(positions[i2], positions[i3]);
      const __m128 d01 = two(displacements[i0], displacements[i1]);
      const __m128 d23 = two(displacements[i2], displacements[i3]);
      _mm_storeu_ps(out.x + t, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(out.y + t, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm_storeu_ps(out.dx + t, _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(out.dy + t, _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm_storeu_ps(out.w + t,
                    _mm_setr_ps(node_sizes[i0], node_sizes[i1], node_sizes[i2], node_sizes[i3]));
    }
    PortableGather::gather_from(t, points, n, positions, node_sizes, displacements, out);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
