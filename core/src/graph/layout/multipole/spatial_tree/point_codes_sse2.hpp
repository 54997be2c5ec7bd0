#pragma once

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "graph/layout/multipole/spatial_tree/point_codes.hpp"
#include "support/compiler.hpp"

// The 128-bit kernels of the tree's sort and bounding box, for the units of the 128-bit and
// 256-bit sets: Sse2Codes<Wide> codes the whole groups of eight points with Wide where Wide has
// them (the 256-bit kernels), and the rest one point at a time with both axes side by side. A
// kernel header (see expansion/kernel.hpp).

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

struct Sse2Point {
  // grid_code, inlined into the sort's loops, which then keep its constants in registers.
  QUORVANE_ALWAYS_INLINE static std::uint64_t code(Vec2 p, Vec2 min, float extent, Grid& grid) {
    // Lane 0 holds x and lane 1 y; the upper lanes compute on zeros and are dropped.
    const __m128 d = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)));
    const __m128 min_d = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&min)));
    const __m128 q = _mm_div_ps(_mm_mul_ps(_mm_sub_ps(d, min_d), _mm_set1_ps(k_grid_steps)),
                                _mm_set1_ps(extent));
    // saturating_u32 per lane. A value of 2^31 or more converts 2^31 lower and gets its top bit
    // back (the subtraction is exact there); values beyond 4294967040 become all ones, and NaN,
    // zero and negatives 0.
    const __m128 two_31 = _mm_set1_ps(2147483648.0f);
    const __m128 high = _mm_cmpge_ps(q, two_31);
    __m128i g = _mm_cvttps_epi32(_mm_sub_ps(q, _mm_and_ps(high, two_31)));
    g = _mm_xor_si128(g, _mm_slli_epi32(_mm_castps_si128(high), 31));
    g = _mm_and_si128(g, _mm_castps_si128(_mm_cmpgt_ps(q, _mm_setzero_ps())));
    g = _mm_or_si128(g, _mm_castps_si128(_mm_cmpgt_ps(q, _mm_set1_ps(4294967040.0f))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(grid.data()), g);
    // morton::encode's spreading, on both coordinates at once in 64-bit lanes.
    __m128i v = _mm_unpacklo_epi32(g, _mm_setzero_si128());
    v = _mm_and_si128(_mm_or_si128(v, _mm_slli_epi64(v, 16)), _mm_set1_epi64x(0x0000FFFF0000FFFF));
    v = _mm_and_si128(_mm_or_si128(v, _mm_slli_epi64(v, 8)), _mm_set1_epi64x(0x00FF00FF00FF00FF));
    v = _mm_and_si128(_mm_or_si128(v, _mm_slli_epi64(v, 4)), _mm_set1_epi64x(0x0F0F0F0F0F0F0F0F));
    v = _mm_and_si128(_mm_or_si128(v, _mm_slli_epi64(v, 2)), _mm_set1_epi64x(0x3333333333333333));
    v = _mm_and_si128(_mm_or_si128(v, _mm_slli_epi64(v, 1)), _mm_set1_epi64x(0x5555555555555555));
    const __m128i y_bits = _mm_slli_epi64(_mm_unpackhi_epi64(v, v), 1);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(v, y_bits)));
  }
};

// What Sse2Codes takes from a set without eight-lane kernels: nothing.
struct NoWideCodes {};

template <class Wide = NoWideCodes>
struct Sse2Codes {
  static constexpr bool eight = !std::is_same_v<Wide, NoWideCodes>;
  using Rest = PointByPoint<Sse2Point>;

  static std::uint64_t in_order(const Vec2* positions, std::uint32_t first, std::size_t count,
                                Vec2 min, float extent, Grid* grid, TreePoint* out) {
    std::size_t whole = 0;
    std::uint64_t any_bits = 0;
    if constexpr (eight) {
      whole = count & ~std::size_t{7};
      any_bits = Wide::in_order(positions, first, whole, min, extent, grid, out);
    }
    return any_bits | Rest::in_order(positions, static_cast<std::uint32_t>(first + whole),
                                     count - whole, min, extent, grid, out + whole);
  }

  static bool by_index(const Vec2* positions, std::uint32_t n, const TreePoint* in,
                       std::size_t count, Vec2 min, float extent, Grid* grid, TreePoint* out) {
    std::size_t whole = 0;
    if constexpr (eight) {
      whole = count & ~std::size_t{7};
      if (!Wide::by_index(positions, n, in, whole, min, extent, grid, out)) return false;
    }
    return Rest::by_index(positions, n, in + whole, count - whole, min, extent, grid, out + whole);
  }

  // Continues the strict-comparison folds of the bounding box from `min` and `max` (numbers on
  // both axes) over the points of `points` up to the last multiple of four, four points at a time
  // in separate lanes, and returns how many it folded: 0, leaving `min` and `max` as they were,
  // when the lanes cannot give the sequential folds' bits. Such a fold keeps the first of the
  // values comparing equal to its result, and so does each lane over its own points: the lanes
  // agree with it unless two of them end on the extreme with different bits, which only +0 and -0
  // can, and then which came first is unknown.
  static std::size_t fold_box(const Vec2* point_data, std::size_t count, Vec2& min, Vec2& max) {
    const std::span<const Vec2> points(point_data, count);
    const std::size_t quads = points.size() / 4;
    if (quads == 0) return 0;
    // Lanes x, y, x, y: _mm_min_ps(p, m) is p < m ? p : m in every lane and _mm_max_ps(p, m)
    // is m < p ? p : m, the folds' own steps.
    const auto* const data = reinterpret_cast<const float*>(points.data());
    __m128 low_a = _mm_setr_ps(min.x, min.y, min.x, min.y);
    __m128 high_a = _mm_setr_ps(max.x, max.y, max.x, max.y);
    __m128 low_b = low_a;
    __m128 high_b = high_a;
    for (std::size_t q = 0; q < quads; ++q) {
      const __m128 a = _mm_loadu_ps(data + 8 * q);
      const __m128 b = _mm_loadu_ps(data + 8 * q + 4);
      low_a = _mm_min_ps(a, low_a);
      high_a = _mm_max_ps(a, high_a);
      low_b = _mm_min_ps(b, low_b);
      high_b = _mm_max_ps(b, high_b);
    }
    std::array<float, 4> low[2];
    std::array<float, 4> high[2];
    _mm_storeu_ps(low[0].data(), low_a);
    _mm_storeu_ps(low[1].data(), low_b);
    _mm_storeu_ps(high[0].data(), high_a);
    _mm_storeu_ps(high[1].data(), high_b);
    // The extreme of one axis over the four lanes holding it, or nothing on a tie of +0 and -0.
    const auto extreme = [](const std::array<float, 4>(&lanes)[2], std::size_t axis,
                            auto beyond) -> std::optional<float> {
      const float candidates[4] = {lanes[0][axis], lanes[0][axis + 2], lanes[1][axis],
                                   lanes[1][axis + 2]};
      float result = candidates[0];
      for (const float c : candidates)
        result = beyond(c, result) ? c : result;
      for (const float c : candidates)
        if (!beyond(c, result) && !beyond(result, c) &&
            std::bit_cast<std::uint32_t>(c) != std::bit_cast<std::uint32_t>(result))
          return std::nullopt;
      return result;
    };
    const auto below = [](float a, float b) { return a < b; };
    const auto above = [](float a, float b) { return b < a; };
    const std::optional<float> min_x = extreme(low, 0, below);
    const std::optional<float> min_y = extreme(low, 1, below);
    const std::optional<float> max_x = extreme(high, 0, above);
    const std::optional<float> max_y = extreme(high, 1, above);
    if (!min_x || !min_y || !max_x || !max_y) return 0;
    min = Vec2{*min_x, *min_y};
    max = Vec2{*max_x, *max_y};
    return 4 * quads;
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
