#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "graph/layout/multipole/expansion/isa_avx.hpp"
#include "graph/layout/multipole/spring_kernels_sse2.hpp"
#include "support/compiler.hpp"

// The 256-bit kernels of the springs, the moves and the small levels' copies, eight edges or four
// nodes to a step, for the 256-bit set's unit alone; they give the bits of the 128-bit kernels,
// which take what is left (Sse2Springs<Avx2Springs>). A kernel header (see expansion/kernel.hpp).

namespace quorvane::graph::layout::multipole {
namespace {

// b - a of two edges, x and y side by side.
QUORVANE_ALWAYS_INLINE __m128 differences(const Edge* edges, const Vec2* positions) {
  return _mm_sub_ps(load_two(positions, edges[0].b, edges[1].b),
                    load_two(positions, edges[0].a, edges[1].a));
}

// The forces f of eight edges, (c d) 0.5 per axis, and the mask of those whose ends are apart,
// with the 128-bit kernel's operations lane for lane.
QUORVANE_ALWAYS_INLINE void spring_forces8(const Edge* edges, const Vec2* positions,
                                           __m256 log_length, float* fx, float* fy, float* apart) {
  const __m128 d01 = differences(edges, positions);
  const __m128 d23 = differences(edges + 2, positions);
  const __m128 d45 = differences(edges + 4, positions);
  const __m128 d67 = differences(edges + 6, positions);
  const __m256 dx = _mm256_set_m128(_mm_shuffle_ps(d45, d67, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256 dy = _mm256_set_m128(_mm_shuffle_ps(d45, d67, _MM_SHUFFLE(3, 1, 3, 1)),
                                    _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
  const __m256 c = _mm256_mul_ps(
      _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), expansion::AvxLanes::log(r2)), log_length),
      _mm256_set1_ps(0.25f));
  const __m256 half = _mm256_set1_ps(0.5f);
  _mm256_store_ps(fx, _mm256_mul_ps(_mm256_mul_ps(c, dx), half));
  _mm256_store_ps(fy, _mm256_mul_ps(_mm256_mul_ps(c, dy), half));
  _mm256_store_ps(apart, _mm256_cmp_ps(r2, _mm256_setzero_ps(), _CMP_GT_OQ));
}

// The shares of eight edges from their forces, as the 128-bit kernel forms them.
QUORVANE_ALWAYS_INLINE void spring_shares8(const Edge* edges, const float* degree,
                                           const float* forces_x, const float* forces_y,
                                           const float* apart_lanes, float* shares) {
  const __m256 fx = _mm256_load_ps(forces_x);
  const __m256 fy = _mm256_load_ps(forces_y);
  const __m256 apart = _mm256_load_ps(apart_lanes);
  const __m256 degree_a = _mm256_setr_ps(degree[edges[0].a], degree[edges[1].a], degree[edges[2].a],
                                         degree[edges[3].a], degree[edges[4].a], degree[edges[5].a],
                                         degree[edges[6].a], degree[edges[7].a]);
  const __m256 degree_b = _mm256_setr_ps(degree[edges[0].b], degree[edges[1].b], degree[edges[2].b],
                                         degree[edges[3].b], degree[edges[4].b], degree[edges[5].b],
                                         degree[edges[6].b], degree[edges[7].b]);
  const __m256 minus_zero = _mm256_set1_ps(-0.0f);
  const __m256 gain_x = _mm256_or_ps(_mm256_and_ps(apart, _mm256_div_ps(fx, degree_a)),
                                     _mm256_andnot_ps(apart, minus_zero));
  const __m256 gain_y = _mm256_or_ps(_mm256_and_ps(apart, _mm256_div_ps(fy, degree_a)),
                                     _mm256_andnot_ps(apart, minus_zero));
  const __m256 loss_x = _mm256_and_ps(apart, _mm256_div_ps(fx, degree_b));
  const __m256 loss_y = _mm256_and_ps(apart, _mm256_div_ps(fy, degree_b));
  // A 4 x 4 transpose in each half: edge k's four shares in row k % 4 of half k / 4.
  const __m256 gains_low = _mm256_unpacklo_ps(gain_x, gain_y);
  const __m256 gains_high = _mm256_unpackhi_ps(gain_x, gain_y);
  const __m256 losses_low = _mm256_unpacklo_ps(loss_x, loss_y);
  const __m256 losses_high = _mm256_unpackhi_ps(loss_x, loss_y);
  const __m256 row0 = _mm256_shuffle_ps(gains_low, losses_low, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 row1 = _mm256_shuffle_ps(gains_low, losses_low, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 row2 = _mm256_shuffle_ps(gains_high, losses_high, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 row3 = _mm256_shuffle_ps(gains_high, losses_high, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_storeu_ps(shares, _mm256_permute2f128_ps(row0, row1, 0x20));
  _mm256_storeu_ps(shares + 8, _mm256_permute2f128_ps(row2, row3, 0x20));
  _mm256_storeu_ps(shares + 16, _mm256_permute2f128_ps(row0, row1, 0x31));
  _mm256_storeu_ps(shares + 24, _mm256_permute2f128_ps(row2, row3, 0x31));
}

struct Avx2Springs {
  // For edges [0, n), n a multiple of 8, each with a length: shares[4e .. 4e + 4) is f / degree(a)
  // (x, y), which a gains, and f / degree(b), which b loses; -0 and +0 for ends that are not
  // apart. Every end is within `positions` and `degree`. The forces of a stretch of edges first and
  // then their shares: each step of either loop is a long chain of dependent operations, and apart,
  // the steps of one loop overlap each other.
  static void shares(const Edge* edges, std::size_t n, const Vec2* positions, const float* degree,
                     const float* log_lengths, float* out) {
    constexpr std::size_t k_stretch = 64;
    alignas(32) float fx[k_stretch];
    alignas(32) float fy[k_stretch];
    alignas(32) float apart[k_stretch];
    for (std::size_t first = 0; first < n; first += k_stretch) {
      const std::size_t count = std::min(k_stretch, n - first);
      for (std::size_t k = 0; k < count; k += 8) {
        spring_forces8(edges + first + k, positions, _mm256_loadu_ps(log_lengths + first + k),
                       fx + k, fy + k, apart + k);
      }
      for (std::size_t k = 0; k < count; k += 8)
        spring_shares8(edges + first + k, degree, fx + k, fy + k, apart + k, out + 4 * (first + k));
    }
  }

  // The moves of nodes [0, n), n a multiple of 4, and their largest squared length, four nodes to
  // a register, with the 128-bit kernel's operations lane for lane.
  static float move(Vec2* positions, const Vec2* displacements, std::size_t n, float factor) {
    const __m256 scale = _mm256_set1_ps(factor);
    const __m256 limit = _mm256_set1_ps(std::numeric_limits<float>::max());
    __m256 most = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 4) {
      float* const pos = reinterpret_cast<float*>(positions + i);
      const __m256 d =
          _mm256_mul_ps(scale, _mm256_loadu_ps(reinterpret_cast<const float*>(displacements + i)));
      const __m256 squares = _mm256_mul_ps(d, d);
      const __m256 length =
          _mm256_add_ps(squares, _mm256_permute_ps(squares, _MM_SHUFFLE(2, 3, 0, 1)));
      const __m256 moves = _mm256_cmp_ps(length, limit, _CMP_LT_OQ);
      const __m256 p = _mm256_loadu_ps(pos);
      _mm256_storeu_ps(
          pos, _mm256_or_ps(_mm256_and_ps(moves, _mm256_add_ps(p, d)), _mm256_andnot_ps(moves, p)));
      most = _mm256_max_ps(most, _mm256_and_ps(moves, length));
    }
    const __m128 half = _mm_max_ps(_mm256_castps256_ps128(most), _mm256_extractf128_ps(most, 1));
    const __m128 pair = _mm_max_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_max_ss(pair, _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(1, 1, 1, 1))));
  }

  // Eight nodes to a step, the last step overlapping the one before where n is not a multiple of
  // eight: copying a node twice gives what copying it once does.
  static void split(const Vec2* positions, std::size_t n, float* x, float* y, float* dx,
                    float* dy) {
    const float* const xy = reinterpret_cast<const float*>(positions);
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      const __m256 low = _mm256_loadu_ps(xy + 2 * i);
      const __m256 high = _mm256_loadu_ps(xy + 2 * i + 8);
      // Nodes 0, 1, 4, 5 and 2, 3, 6, 7 of the eight, so that one shuffle puts each axis in order.
      const __m256 outer = _mm256_permute2f128_ps(low, high, 0x20);
      const __m256 inner = _mm256_permute2f128_ps(low, high, 0x31);
      _mm256_storeu_ps(x + i, _mm256_shuffle_ps(outer, inner, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm256_storeu_ps(y + i, _mm256_shuffle_ps(outer, inner, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm256_storeu_ps(dx + i, _mm256_setzero_ps());
      _mm256_storeu_ps(dy + i, _mm256_setzero_ps());
      if (i + 8 == n) break;
    }
  }

  static void join(const float* dx, const float* dy, std::size_t n, Vec2* sums) {
    float* const out = reinterpret_cast<float*>(sums);
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      const __m256 sum_x = _mm256_loadu_ps(dx + i);
      const __m256 sum_y = _mm256_loadu_ps(dy + i);
      // Nodes 0, 1, 4, 5 and 2, 3, 6, 7 of the eight, x and y side by side.
      const __m256 outer = _mm256_unpacklo_ps(sum_x, sum_y);
      const __m256 inner = _mm256_unpackhi_ps(sum_x, sum_y);
      _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(outer, inner, 0x20));
      _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(outer, inner, 0x31));
      if (i + 8 == n) break;
    }
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole
