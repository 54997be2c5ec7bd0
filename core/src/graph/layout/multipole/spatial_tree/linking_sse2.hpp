#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>

#include "graph/layout/multipole/spatial_tree/linking.hpp"

// The 128-bit Placer of the tree's linking pass, both axes of a centre side by side, for the
// units of the 128-bit and 256-bit sets. A kernel header (see expansion/kernel.hpp).

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

// Sets the sizes and centres of cells: a cell of side `size` with its corner on grid point
// (gx, gy) has its centre at corner * unit + offset + min + size / 2, each step rounded in f32
// in that order on both axes.
class Sse2Placer {
 public:
  Sse2Placer(Vec2 min, float unit, float* sizes, Vec2* centres)
      : unit_(unit),
        units_(_mm_set1_ps(unit)),
        offset_(_mm_set1_ps(k_centre_offset)),
        min_(_mm_setr_ps(min.x, min.y, 0.0f, 0.0f)),
        leaf_half_(_mm_set1_ps(unit * 0.5f)),
        sizes_(sizes),
        centres_(centres) {}

  // The grid point of sorted position `p`'s point, in lanes 0 and 1.
  static __m128i grid_point(const std::array<std::uint32_t, 2>& g) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.data()));
  }

  // Node v is a leaf: a cell of one grid unit.
  template <bool wide>
  void leaf(std::uint32_t v, __m128i g) const {
    sizes_[v] = unit_;
    store(v, to_float<wide>(g), leaf_half_);
  }

  // Node v is the level-`level` cell holding grid point g.
  template <bool wide>
  void cell(std::uint32_t v, std::uint32_t level, __m128i g) const {
    const float size = k_powers_of_two[level] * unit_;
    sizes_[v] = size;
    // Clearing the low `level` bits gives the corner; a shift by 32 clears all of them.
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(level));
    const __m128i corner = _mm_sll_epi32(_mm_srl_epi32(g, count), count);
    store(v, to_float<wide>(corner), _mm_set1_ps(size * 0.5f));
  }

 private:
  // The coordinates as f32, rounded as a conversion from a wider integer. Below 2^31 the
  // signed conversion does that; `wide` grid points split into halves converted exactly, which
  // one addition then rounds.
  template <bool wide>
  static __m128 to_float(__m128i g) {
    if constexpr (!wide) {
      return _mm_cvtepi32_ps(g);
    } else {
      const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(g, 16));
      const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(g, _mm_set1_epi32(0xFFFF)));
      return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
    }
  }

  // The last addition takes the half size second on both axes: the half size is never NaN (the
  // extent never is), so the operands' order cannot show.
  void store(std::uint32_t v, __m128 corner, __m128 half) const {
    __m128 t = _mm_mul_ps(corner, units_);
    t = _mm_add_ps(t, offset_);
    t = _mm_add_ps(t, min_);
    _mm_storel_pi(reinterpret_cast<__m64*>(&centres_[v]), _mm_add_ps(t, half));
  }

  float unit_;
  __m128 units_;
  __m128 offset_;
  __m128 min_;
  __m128 leaf_half_;
  float* sizes_;
  Vec2* centres_;
};

using Sse2Linking = Linking<Sse2Placer>;

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
