#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

// The kernels of the tree's sort and bounding box, written once over a lane layer L (see
// expansion/isa_scalar.hpp): every set runs them, four points at a time, and they give the bits of
// grid_code and of the sequential folds. A kernel header (see expansion/kernel.hpp): everything
// lies in an unnamed namespace.

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

using Grid = std::array<std::uint32_t, 2>;

// The frame of the grid, in every lane: the box's corner and the extent it is divided by.
template <class L>
struct GridFrame {
  typename L::F4 min_x;
  typename L::F4 min_y;
  typename L::F4 extent;
};

// quantise of four coordinates of one axis, lane for lane: the same three operations, then
// saturating_u32. A value of 2^31 or more converts 2^31 lower and gets its top bit back (the
// subtraction is exact there); values beyond 4294967040 become all ones, and NaN, zero and
// negatives 0. The last two steps overwrite every lane that truncate_ints leaves to the layer
// (from 2^32 on, below -2^31, NaN), so every layer gives the same bits.
template <class L>
QUORVANE_KERNEL typename L::I4 quantise_lanes(typename L::F4 d, typename L::F4 min_d,
                                              typename L::F4 extent) {
  using F4 = typename L::F4;
  using I4 = typename L::I4;
  const F4 q = L::div(L::mul(L::sub(d, min_d), L::splat(k_grid_steps)), extent);
  const F4 two_31 = L::splat(2147483648.0f);
  const I4 high = L::mask_ints(L::greater_equal(q, two_31));
  I4 g = L::truncate_ints(L::sub(q, L::as_floats(L::and_ints(high, L::as_ints(two_31)))));
  g = L::xor_ints(g, L::template shift_left<31>(high));
  g = L::and_ints(g, L::mask_ints(L::greater(q, L::zero())));
  return L::or_ints(g, L::mask_ints(L::greater(q, L::splat(4294967040.0f))));
}

// Bits 0 .. 15 of each lane moved to the even bits 0 .. 30: morton::encode's spreading, on half a
// coordinate, so that it fits a 32-bit lane.
template <class L>
QUORVANE_KERNEL typename L::I4 spread_half(typename L::I4 v) {
  v = L::and_ints(L::or_ints(v, L::template shift_left<8>(v)), L::splat_ints(0x00FF00FF));
  v = L::and_ints(L::or_ints(v, L::template shift_left<4>(v)), L::splat_ints(0x0F0F0F0F));
  v = L::and_ints(L::or_ints(v, L::template shift_left<2>(v)), L::splat_ints(0x33333333));
  return L::and_ints(L::or_ints(v, L::template shift_left<1>(v)), L::splat_ints(0x55555555));
}

// Four points' grid coordinates and the two halves of their codes, point k in lane k.
template <class L>
struct FourCodes {
  typename L::I4 x;
  typename L::I4 y;
  typename L::I4 low;   // code bits 0 .. 31: bits 0 .. 15 of x and y interleaved
  typename L::I4 high;  // code bits 32 .. 63: bits 16 .. 31 of x and y interleaved
};

// grid_code of four points, given as two registers of two points each, (x0 y0 x1 y1) and
// (x2 y2 x3 y3).
template <class L>
QUORVANE_KERNEL FourCodes<L> code_four(typename L::F4 p01, typename L::F4 p23,
                                       const GridFrame<L>& frame) {
  using I4 = typename L::I4;
  const I4 x =
      quantise_lanes<L>(L::template shuffle<0, 2, 0, 2>(p01, p23), frame.min_x, frame.extent);
  const I4 y =
      quantise_lanes<L>(L::template shuffle<1, 3, 1, 3>(p01, p23), frame.min_y, frame.extent);
  const I4 low_bits = L::splat_ints(0xFFFF);
  const I4 low = L::or_ints(spread_half<L>(L::and_ints(x, low_bits)),
                            L::template shift_left<1>(spread_half<L>(L::and_ints(y, low_bits))));
  const I4 high =
      L::or_ints(spread_half<L>(L::template shift_right<16>(x)),
                 L::template shift_left<1>(spread_half<L>(L::template shift_right<16>(y))));
  return {x, y, low, high};
}

// Writes TreePoint{code, index, 0} of the four points to out[0 .. 4), their indices in lanes: a
// point's 16 bytes are its code's low and high words, its index and a zero word.
template <class L>
QUORVANE_KERNEL void store_points(const FourCodes<L>& codes, typename L::I4 indices,
                                  TreePoint* out) {
  static_assert(sizeof(TreePoint) == 16 && offsetof(TreePoint, index) == 8);
  typename L::I4 p0 = codes.low;
  typename L::I4 p1 = codes.high;
  typename L::I4 p2 = indices;
  typename L::I4 p3 = L::splat_ints(0);
  L::transpose_ints(p0, p1, p2, p3);
  L::store_ints(out, p0);
  L::store_ints(out + 1, p1);
  L::store_ints(out + 2, p2);
  L::store_ints(out + 3, p3);
}

// What LaneCodes takes from a set without a kernel of its own for whole groups of eight points.
struct NoEightCodes {};

// The coding of Engine::code_in_order and code_by_index, and the bounding box's fold_box, on the
// lanes L. The whole groups of eight points go to Eight where the set has such a kernel (a target
// kernel, see point_codes_avx2.hpp); the rest four at a time, and the last one to three in a group
// filled up with zeros whose extra lanes are dropped.
template <class L, class Eight = NoEightCodes>
struct LaneCodes {
  using F4 = typename L::F4;
  using I4 = typename L::I4;
  static constexpr bool eight = !std::is_same_v<Eight, NoEightCodes>;

  static GridFrame<L> frame_of(Vec2 min, float extent) {
    return {L::splat(min.x), L::splat(min.y), L::splat(extent)};
  }

  static std::uint64_t in_order(const Vec2* positions, std::uint32_t first, std::size_t count,
                                Vec2 min, float extent, Grid* grid, TreePoint* out) {
    std::size_t k = 0;
    std::uint64_t any_bits = 0;
    if constexpr (eight) {
      k = count & ~std::size_t{7};
      any_bits = Eight::in_order(positions, first, k, min, extent, grid, out);
    }
    const GridFrame<L> frame = frame_of(min, extent);
    const auto* const from = reinterpret_cast<const float*>(positions + first);
    I4 indices =
        L::add_ints(L::splat_ints(static_cast<std::uint32_t>(first + k)), L::set_ints(0, 1, 2, 3));
    I4 any_low = L::splat_ints(0);
    I4 any_high = any_low;
    for (; k + 4 <= count; k += 4) {
      const FourCodes<L> c = code_four<L>(L::load(from + 2 * k), L::load(from + 2 * k + 4), frame);
      L::store_ints(grid + first + k, L::zip_low_ints(c.x, c.y));
      L::store_ints(grid + first + k + 2, L::zip_high_ints(c.x, c.y));
      store_points<L>(c, indices, out + k);
      any_low = L::or_ints(any_low, c.low);
      any_high = L::or_ints(any_high, c.high);
      indices = L::add_ints(indices, L::splat_ints(4));
    }
    std::uint32_t low[4];
    std::uint32_t high[4];
    L::store_ints(low, any_low);
    L::store_ints(high, any_high);
    for (std::size_t j = 0; j < 4; ++j)
      any_bits |= low[j] | std::uint64_t{high[j]} << 32;
    if (k == count) return any_bits;
    const std::size_t rest = count - k;
    Vec2 p[4] = {};
    for (std::size_t j = 0; j < rest; ++j)
      p[j] = positions[first + k + j];
    const FourCodes<L> c = code_four<L>(L::load(&p[0].x), L::load(&p[2].x), frame);
    Grid g[4];
    TreePoint t[4];
    L::store_ints(g, L::zip_low_ints(c.x, c.y));
    L::store_ints(g + 2, L::zip_high_ints(c.x, c.y));
    store_points<L>(c, indices, t);
    for (std::size_t j = 0; j < rest; ++j) {
      grid[first + k + j] = g[j];
      out[k + j] = t[j];
      any_bits |= t[j].code;
    }
    return any_bits;
  }

  static bool by_index(const Vec2* positions, std::uint32_t n, const TreePoint* in,
                       std::size_t count, Vec2 min, float extent, Grid* grid, TreePoint* out) {
    std::size_t k = 0;
    if constexpr (eight) {
      k = count & ~std::size_t{7};
      if (!Eight::by_index(positions, n, in, k, min, extent, grid, out)) return false;
    }
    const GridFrame<L> frame = frame_of(min, extent);
    for (; k + 4 <= count; k += 4) {
      const std::uint32_t i0 = in[k].index;
      const std::uint32_t i1 = in[k + 1].index;
      const std::uint32_t i2 = in[k + 2].index;
      const std::uint32_t i3 = in[k + 3].index;
      if ((i0 >= n) | (i1 >= n) | (i2 >= n) | (i3 >= n)) return false;
      const FourCodes<L> c = code_four<L>(L::load_pairs(&positions[i0].x, &positions[i1].x),
                                          L::load_pairs(&positions[i2].x, &positions[i3].x), frame);
      L::store_pairs_ints(grid[i0].data(), grid[i1].data(), L::zip_low_ints(c.x, c.y));
      L::store_pairs_ints(grid[i2].data(), grid[i3].data(), L::zip_high_ints(c.x, c.y));
      store_points<L>(c, L::set_ints(i0, i1, i2, i3), out + k);
    }
    if (k == count) return true;
    const std::size_t rest = count - k;
    std::uint32_t i[4] = {};
    Vec2 p[4] = {};
    for (std::size_t j = 0; j < rest; ++j) {
      i[j] = in[k + j].index;
      if (i[j] >= n) return false;
      p[j] = positions[i[j]];
    }
    const FourCodes<L> c = code_four<L>(L::load(&p[0].x), L::load(&p[2].x), frame);
    Grid g[4];
    TreePoint t[4];
    L::store_ints(g, L::zip_low_ints(c.x, c.y));
    L::store_ints(g + 2, L::zip_high_ints(c.x, c.y));
    store_points<L>(c, L::set_ints(i[0], i[1], i[2], i[3]), t);
    for (std::size_t j = 0; j < rest; ++j) {
      grid[i[j]] = g[j];
      out[k + j] = t[j];
    }
    return true;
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
    // Lanes x, y, x, y: strict_min(p, m) is p < m ? p : m in every lane and strict_max(p, m)
    // is m < p ? p : m, the folds' own steps.
    const auto* const data = reinterpret_cast<const float*>(points.data());
    F4 low_a = L::set(min.x, min.y, min.x, min.y);
    F4 high_a = L::set(max.x, max.y, max.x, max.y);
    F4 low_b = low_a;
    F4 high_b = high_a;
    for (std::size_t q = 0; q < quads; ++q) {
      const F4 a = L::load(data + 8 * q);
      const F4 b = L::load(data + 8 * q + 4);
      low_a = L::strict_min(a, low_a);
      high_a = L::strict_max(a, high_a);
      low_b = L::strict_min(b, low_b);
      high_b = L::strict_max(b, high_b);
    }
    std::array<float, 4> low[2];
    std::array<float, 4> high[2];
    L::store(low[0].data(), low_a);
    L::store(low[1].data(), low_b);
    L::store(high[0].data(), high_a);
    L::store(high[1].data(), high_b);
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
