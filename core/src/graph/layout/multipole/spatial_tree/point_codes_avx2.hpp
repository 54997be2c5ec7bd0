#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/spatial_tree/point_codes.hpp"
#include "support/compiler.hpp"

// The sort's 256-bit coding kernel, eight points to a step, for the 256-bit set's unit alone: a
// target kernel beside the lane kernels of point_codes.hpp, which code what is left
// (LaneCodes<AvxLanes, Avx2Codes>). It stays written for AVX2 because its Morton encoding looks
// the spread bits of each nibble up in a table with a byte shuffle (VPSHUFB), 32 bytes at once,
// which the lane layers do not offer (SSE2 has no byte shuffle); the lane kernels spread the bits
// by shifts. The PointCodes tests compare both, on every set, bit for bit with grid_code, in runs
// that are and are not whole groups of eight. A kernel header (see expansion/kernel.hpp).

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

// Two positions side by side in one register.
QUORVANE_ALWAYS_INLINE __m128 load_two8(const Vec2& a, const Vec2& b) {
  const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(&a)));
  return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(&b));
}

// quantise of eight coordinates of one axis: the 128-bit sort's operations lane for lane, its
// saturating cast included.
QUORVANE_ALWAYS_INLINE __m256i quantise8(__m256 d, __m256 min_d, __m256 extent) {
  const __m256 q =
      _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(d, min_d), _mm256_set1_ps(k_grid_steps)), extent);
  const __m256 two_31 = _mm256_set1_ps(2147483648.0f);
  const __m256 high = _mm256_cmp_ps(q, two_31, _CMP_GE_OQ);
  __m256i g = _mm256_cvttps_epi32(_mm256_sub_ps(q, _mm256_and_ps(high, two_31)));
  g = _mm256_xor_si256(g, _mm256_slli_epi32(_mm256_castps_si256(high), 31));
  g = _mm256_and_si256(g, _mm256_castps_si256(_mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_GT_OQ)));
  return _mm256_or_si256(
      g, _mm256_castps_si256(_mm256_cmp_ps(q, _mm256_set1_ps(4294967040.0f), _CMP_GT_OQ)));
}

// Codes of eight points, from their grid coordinates in lanes, as pairs: (0 1 | 4 5) in `low`,
// (2 3 | 6 7) in `high`. Code byte 2b takes the low nibbles of byte b of x and y, byte 2b + 1
// the high ones, each nibble's bits spread apart by a table: x's to the even bits, y's to the
// odd ones.
struct Codes {
  __m256i low;
  __m256i high;
};
QUORVANE_ALWAYS_INLINE Codes encode8(__m256i gx, __m256i gy) {
  const __m256i even = _mm256_setr_epi8(0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85,
                                        0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85);
  const __m256i odd = _mm256_add_epi8(even, even);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const auto spread = [&](__m256i x, __m256i y) {
    return _mm256_or_si256(_mm256_shuffle_epi8(even, _mm256_and_si256(x, nibble)),
                           _mm256_shuffle_epi8(odd, _mm256_and_si256(y, nibble)));
  };
  const __m256i low_nibbles = spread(gx, gy);
  const __m256i high_nibbles = spread(_mm256_srli_epi32(gx, 4), _mm256_srli_epi32(gy, 4));
  return {_mm256_unpacklo_epi8(low_nibbles, high_nibbles),
          _mm256_unpackhi_epi8(low_nibbles, high_nibbles)};
}

// Writes TreePoint{code, index, 0} of eight points to out[0 .. 8), their indices in lanes.
QUORVANE_ALWAYS_INLINE void store_points(Codes codes, __m256i indices, TreePoint* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i index_low = _mm256_unpacklo_epi32(indices, zero);   // 0 1 | 4 5
  const __m256i index_high = _mm256_unpackhi_epi32(indices, zero);  // 2 3 | 6 7
  const __m256i p04 = _mm256_unpacklo_epi64(codes.low, index_low);
  const __m256i p15 = _mm256_unpackhi_epi64(codes.low, index_low);
  const __m256i p26 = _mm256_unpacklo_epi64(codes.high, index_high);
  const __m256i p37 = _mm256_unpackhi_epi64(codes.high, index_high);
  auto* const to = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(to, _mm256_permute2x128_si256(p04, p15, 0x20));
  _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(p26, p37, 0x20));
  _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(p04, p15, 0x31));
  _mm256_storeu_si256(to + 3, _mm256_permute2x128_si256(p26, p37, 0x31));
}

// Eight positions as lanes of x and of y, from registers holding points (0 1 | 4 5) and
// (2 3 | 6 7).
struct Axes {
  __m256 x;
  __m256 y;
};
QUORVANE_ALWAYS_INLINE Axes split_axes(__m256 p0145, __m256 p2367) {
  return {_mm256_shuffle_ps(p0145, p2367, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm256_shuffle_ps(p0145, p2367, _MM_SHUFFLE(3, 1, 3, 1))};
}

// The coding of Engine::code_in_order and code_by_index for counts that are multiples of 8.
struct Avx2Codes {
  static std::uint64_t in_order(const Vec2* positions, std::uint32_t first, std::size_t count,
                                Vec2 min, float extent, Grid* grid, TreePoint* out) {
    const __m256 min_x = _mm256_set1_ps(min.x);
    const __m256 min_y = _mm256_set1_ps(min.y);
    const __m256 extents = _mm256_set1_ps(extent);
    __m256i indices = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)),
                                       _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i any_bits = _mm256_setzero_si256();
    const auto* const from = reinterpret_cast<const float*>(positions + first);
    auto* const to = reinterpret_cast<__m256i*>(grid + first);
    for (std::size_t k = 0; k < count; k += 8) {
      const __m256 p0123 = _mm256_loadu_ps(from + 2 * k);
      const __m256 p4567 = _mm256_loadu_ps(from + 2 * k + 8);
      const Axes d = split_axes(_mm256_permute2f128_ps(p0123, p4567, 0x20),
                                _mm256_permute2f128_ps(p0123, p4567, 0x31));
      const __m256i gx = quantise8(d.x, min_x, extents);
      const __m256i gy = quantise8(d.y, min_y, extents);
      const __m256i g0145 = _mm256_unpacklo_epi32(gx, gy);
      const __m256i g2367 = _mm256_unpackhi_epi32(gx, gy);
      _mm256_storeu_si256(to + k / 4, _mm256_permute2x128_si256(g0145, g2367, 0x20));
      _mm256_storeu_si256(to + k / 4 + 1, _mm256_permute2x128_si256(g0145, g2367, 0x31));
      const Codes codes = encode8(gx, gy);
      any_bits = _mm256_or_si256(any_bits, _mm256_or_si256(codes.low, codes.high));
      store_points(codes, indices, out + k);
      indices = _mm256_add_epi32(indices, _mm256_set1_epi32(8));
    }
    const __m128i folded =
        _mm_or_si128(_mm256_castsi256_si128(any_bits), _mm256_extracti128_si256(any_bits, 1));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_or_si128(folded, _mm_unpackhi_epi64(folded, folded))));
  }

  static bool by_index(const Vec2* positions, std::uint32_t n, const TreePoint* in,
                       std::size_t count, Vec2 min, float extent, Grid* grid, TreePoint* out) {
    const __m256 min_x = _mm256_set1_ps(min.x);
    const __m256 min_y = _mm256_set1_ps(min.y);
    const __m256 extents = _mm256_set1_ps(extent);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(n - 1));
    const __m256i in_order_of_lanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t k = 0; k < count; k += 8) {
      const TreePoint* const p = in + k;
      // The indices are word 2 of each point's four: two shuffles give (0 0 2 2 | 1 1 3 3) and
      // (4 4 6 6 | 5 5 7 7), a third (0 2 4 6 | 1 3 5 7), and a permutation puts them in order.
      const auto* const words = reinterpret_cast<const float*>(p);
      const __m256 i0123 = _mm256_shuffle_ps(_mm256_loadu_ps(words), _mm256_loadu_ps(words + 8),
                                             _MM_SHUFFLE(2, 2, 2, 2));
      const __m256 i4567 = _mm256_shuffle_ps(_mm256_loadu_ps(words + 16),
                                             _mm256_loadu_ps(words + 24), _MM_SHUFFLE(2, 2, 2, 2));
      const __m256i indices = _mm256_permutevar8x32_epi32(
          _mm256_castps_si256(_mm256_shuffle_ps(i0123, i4567, _MM_SHUFFLE(2, 0, 2, 0))),
          in_order_of_lanes);
      const __m256i within = _mm256_cmpeq_epi32(_mm256_max_epu32(indices, last), last);
      if (_mm256_movemask_epi8(within) != -1) return false;
      const std::uint32_t i[8] = {p[0].index, p[1].index, p[2].index, p[3].index,
                                  p[4].index, p[5].index, p[6].index, p[7].index};
      const Axes d = split_axes(_mm256_set_m128(load_two8(positions[i[4]], positions[i[5]]),
                                                load_two8(positions[i[0]], positions[i[1]])),
                                _mm256_set_m128(load_two8(positions[i[6]], positions[i[7]]),
                                                load_two8(positions[i[2]], positions[i[3]])));
      const __m256i gx = quantise8(d.x, min_x, extents);
      const __m256i gy = quantise8(d.y, min_y, extents);
      const __m256i g0145 = _mm256_unpacklo_epi32(gx, gy);
      const __m256i g2367 = _mm256_unpackhi_epi32(gx, gy);
      const __m128i g01 = _mm256_castsi256_si128(g0145);
      const __m128i g45 = _mm256_extracti128_si256(g0145, 1);
      const __m128i g23 = _mm256_castsi256_si128(g2367);
      const __m128i g67 = _mm256_extracti128_si256(g2367, 1);
      const auto store_two = [&](__m128i g, std::uint32_t a, std::uint32_t b) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(grid + a), g);
        _mm_storeh_pd(reinterpret_cast<double*>(grid + b), _mm_castsi128_pd(g));
      };
      store_two(g01, i[0], i[1]);
      store_two(g23, i[2], i[3]);
      store_two(g45, i[4], i[5]);
      store_two(g67, i[6], i[7]);
      store_points(encode8(gx, gy), indices, out + k);
    }
    return true;
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
