#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/isa_scalar.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

template <class V>
struct Force {
  V x;
  V y;
};

// The pair repulsion law s * d / max(|d|^2, s / 4), with s = wu + wt and d = t - u, for the
// point t gaining the force; on single floats (L = ScalarLanes) or on every lane of a register
// of the layer L. s * 0.25 is the same correctly rounded value as s / 4, s * d the same as d * s,
// and max is IEEE maxNum (a NaN operand yields the other). Softened near zero distance, so
// coincident points exert exactly 0 on each other.
//
// The x86 vector layers take the divisor as a plain maximum, which yields its second operand,
// s / 4, whenever either is NaN: maxNum but where s / 4 is NaN. Then s is NaN, and so are both
// numerators s * d, and a NaN numerator is the quotient whatever the divisor. A tie of +0 and -0
// gives a zero divisor either way over a zero numerator (s / 4 rounds to -0 only for s of at most
// two of the smallest subnormals, so a nonzero s * d would need |d| >= 0.5), so the same NaN. The
// NEON layer takes maxNum itself (see NeonLanes::softening_max).
template <class L, class V>
QUORVANE_KERNEL Force<V> pair_force(V xt, V yt, V wt, V xu, V yu, V wu) {
  const V s = L::add(wu, wt);
  const V ddx = L::sub(xt, xu);
  const V ddy = L::sub(yt, yu);
  const V r2 = L::add(L::mul(ddx, ddx), L::mul(ddy, ddy));
  const V den = L::softening_max(r2, L::mul(s, L::splat_like(s, 0.25f)));
  return {L::div(L::mul(s, ddx), den), L::div(L::mul(s, ddy), den)};
}

// Below this many points the plain loops are as fast as the check of within_one_spot.
constexpr std::size_t k_one_spot_check_points = 64;

// A collapsed or NaN drawing piles thousands of points into one leaf, where the all-pairs loop
// would cost O(p^2) every iteration. When all points of the range share one finite spot and one
// size, every pair adds the same force, which is +0 or NaN; when every point has a NaN
// coordinate, every point gets a NaN part, so its move is dropped whatever the other part holds.
// Both outcomes are applied in O(p). Returns false, having done nothing, in every other case.
inline bool within_one_spot(const PointPtrs& p, std::size_t first, std::size_t end) {
  const auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  const auto fill_nan = [&] {
    for (std::size_t t = first; t < end; ++t)
      p.dx[t] = p.dy[t] = std::numeric_limits<float>::quiet_NaN();
  };
  bool every_point_nan = true;
  for (std::size_t t = first; t < end && every_point_nan; ++t)
    every_point_nan = std::isnan(p.x[t]) || std::isnan(p.y[t]);
  if (every_point_nan) {
    fill_nan();
    return true;
  }
  const float x = p.x[first], y = p.y[first], w = p.w[first];
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  for (std::size_t t = first + 1; t < end; ++t) {
    if (!same(p.x[t], x) || !same(p.y[t], y) || !same(p.w[t], w)) return false;
  }
  const float f = pair_force<ScalarLanes>(x, y, w, x, y, w).x;
  if (std::isnan(f)) {
    fill_nan();
    return true;
  }
  if (!same(f, 0.0f)) return false;
  // Adding +0 changes only a -0 (to +0); subtracting +0 changes nothing. Every point but the
  // last gains at least once.
  for (std::size_t t = first; t + 1 < end; ++t) {
    p.dx[t] += 0.0f;
    p.dy[t] += 0.0f;
  }
  return true;
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
