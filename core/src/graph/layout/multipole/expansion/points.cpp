#include "graph/layout/multipole/expansion/points.hpp"

#include "error.hpp"
#include "support/compiler.hpp"

#if defined(QUORVANE_SSE2)
#include <emmintrin.h>
#endif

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
                   std::span<const Vec2> displacements) {
  const std::size_t n = points.size();
  // A tree's points carry every index below n once, so these bound every access.
  check(positions.size() >= n && node_sizes.size() >= n && displacements.size() >= n,
        "assertion failed: a position, size and displacement per point");
  sorted.resize(n);
  std::size_t t = 0;
#if defined(QUORVANE_SSE2)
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
    _mm_storeu_ps(sorted.x.data() + t, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(sorted.y.data() + t, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm_storeu_ps(sorted.dx.data() + t, _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(sorted.dy.data() + t, _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm_storeu_ps(sorted.weight.data() + t,
                  _mm_setr_ps(node_sizes[i0], node_sizes[i1], node_sizes[i2], node_sizes[i3]));
  }
#endif
  for (; t < n; ++t) {
    const std::size_t i = points[t].index;
    sorted.x[t] = positions[i].x;
    sorted.y[t] = positions[i].y;
    sorted.weight[t] = node_sizes[i];
    sorted.dx[t] = displacements[i].x;
    sorted.dy[t] = displacements[i].y;
  }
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
