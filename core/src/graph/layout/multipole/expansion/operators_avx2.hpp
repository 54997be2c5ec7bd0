#pragma once

#include <immintrin.h>

#include "graph/layout/multipole/expansion/binomials.hpp"
#include "graph/layout/multipole/expansion/isa_avx.hpp"
#include "graph/layout/multipole/expansion/operators.hpp"

// The m2m of a parent's last child on the 256-bit layer, for the 256-bit set's unit alone. A
// kernel header (see kernel.hpp).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// One record's m2m terms in runs (coefficients 0 and 1, then 2 and 3), with the products that one
// child needs formed two at a time: the generic form would translate a copy of the child in the
// other half, at half as much cost again, and a layer one record wide has no halves to share the
// work. Every half takes the operations m2m_terms takes, on the same operands in the same order,
// with two exceptions that leave every bit as it is: x / 2 stands for 0.5 x (the same real
// quotient, rounded once), and a term with fewer summands than its neighbour in the other half
// gains -0 (x + -0 is x, signed zeros and NaN included).
template <>
struct LoneChild<AvxComplex> {
  using P = AvxComplex;
  using Reg = P::Reg;

  // (a low, b low), (a high, b high) and (a low, b high), by moving lanes.
  QUORVANE_KERNEL static Reg lows(Reg a, Reg b) { return _mm256_permute2f128_pd(a, b, 0x20); }
  QUORVANE_KERNEL static Reg highs(Reg a, Reg b) { return _mm256_permute2f128_pd(a, b, 0x31); }
  QUORVANE_KERNEL static Reg low_high(Reg a, Reg b) { return _mm256_blend_pd(a, b, 0b1100); }

  QUORVANE_KERNEL static void add(Runs<P>& sum, const Coefficients& source, Vec2 offset) {
    const Vec2 both[2] = {offset, offset};
    const Reg z = P::widen(both);
    const Reg z2 = P::mul(z, z);
    const Reg a01 = P::load_run(source, 0);
    const Reg a23 = P::load_run(source, 2);
    // The low half negated, the high half kept.
    const Reg minus_a0_a1 = _mm256_xor_pd(a01, _mm256_set_pd(0.0, 0.0, -0.0, -0.0));
    // (-a0 z, a1 z), (-a0 z^2, a1 z^2), (z^3, 2 a2 z) and (-a0 z^3, unused).
    const Reg p1 = P::mul(minus_a0_a1, z);
    const Reg p2 = P::mul(minus_a0_a1, z2);
    const Reg p3 = P::mul(low_high(z2, P::scale(k_binomial.c[2][1], lows(a23, a23))), z);
    const Reg p4 = P::mul(minus_a0_a1, p3);
    const Reg minus_zero = P::splat(-0.0);
    // (-a0 z^2 / 2 + a1 z + a2, -a0 z^3 / 3 + a1 z^2 + 2 a2 z + a3).
    Reg c23 = P::div(lows(p2, p4), _mm256_set_pd(3.0, 3.0, 2.0, 2.0));
    c23 = P::add(c23, highs(p1, p2));
    c23 = P::add(c23, low_high(a23, p3));
    c23 = P::add(c23, low_high(minus_zero, a23));
    // (a0, -a0 z + a1).
    const Reg c01 = P::add(lows(a01, p1), low_high(minus_zero, a01));
    sum.r[0] = P::add(sum.r[0], c01);
    sum.r[1] = P::add(sum.r[1], c23);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
