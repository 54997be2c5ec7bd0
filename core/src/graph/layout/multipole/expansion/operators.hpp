#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/binomials.hpp"
#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "support/compiler.hpp"
#include "vec2.hpp"

// The five expansion operators, each written once against a complex layer L (see isa_scalar.hpp)
// and applied to L::width records side by side: record i of a call reads sources[i], writes
// targets[i] and uses offsets[i]. Every operator performs its formula's operations in the order it
// reads, so the rounding of every step is pinned down. Offsets are taken in f32 by the caller;
// widening them is exact. Each operator reads all it needs of its sources before it writes a
// target, so a record may be translated into itself.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// z^0 .. z^3 as 1, z, z * z and (z * z) * z.
template <class L>
struct Powers {
  typename L::Reg z[4];
};

template <class L>
QUORVANE_KERNEL Powers<L> powers_of(typename L::Reg z) {
  Powers<L> p;
  p.z[0] = L::one();
  p.z[1] = z;
  p.z[2] = L::mul(p.z[1], p.z[1]);
  p.z[3] = L::mul(p.z[2], p.z[1]);
  return p;
}

template <class L>
QUORVANE_KERNEL Powers<L> powers(const Vec2* offsets) {
  return powers_of<L>(L::widen(offsets));
}

// Coefficients 0..3 of the records, loaded before anything is written.
template <class L>
struct Loaded {
  typename L::Reg c[4];
};

template <class L>
QUORVANE_KERNEL Loaded<L> load_all(const Coefficients* const* records) {
  return {{L::load(records, 0), L::load(records, 1), L::load(records, 2), L::load(records, 3)}};
}

template <class L>
QUORVANE_KERNEL void store_all(Coefficients* const* records, const Loaded<L>& values) {
  for (std::size_t k = 0; k <= 3; ++k)
    L::store(records, k, values.c[k]);
}

// A point of weight q at `offset` from the centre: a0 gains q, a_l loses q z^l / l.
template <class L>
QUORVANE_KERNEL void p2m(Coefficients* const* m, const Vec2* offsets, double q) {
  const Powers<L> p = powers<L>(offsets);
  // Only the real part of coefficient 0 gains the weight.
  L::store(m, 0, L::add_real(L::load(m, 0), q));
  L::store(m, 1, L::sub(L::load(m, 1), L::scale(q, p.z[1])));
  L::store(m, 2, L::sub(L::load(m, 2), L::scale(q / 2.0, p.z[2])));
  L::store(m, 3, L::sub(L::load(m, 3), L::scale(q / 3.0, p.z[3])));
}

// p2m into coefficients held in registers, so a leaf's points add up without passing through
// memory: record i's point at z's part i with weight q[i], each record taking p2m's operations in
// its order. It is written out rather than shared with p2m: the pair traversal inlines p2m, and a
// shared form changes how the compiler lays the traversal out.
template <class L>
QUORVANE_KERNEL void p2m_into(Loaded<L>& m, typename L::Reg z, const double* q) {
  const Powers<L> p = powers_of<L>(z);
  double half[L::width];
  double third[L::width];
  for (std::size_t i = 0; i < L::width; ++i) {
    half[i] = q[i] / 2.0;
    third[i] = q[i] / 3.0;
  }
  // Only the real part of coefficient 0 gains the weight.
  m.c[0] = L::add_reals(m.c[0], q);
  m.c[1] = L::sub(m.c[1], L::scale_each(q, p.z[1]));
  m.c[2] = L::sub(m.c[2], L::scale_each(half, p.z[2]));
  m.c[3] = L::sub(m.c[3], L::scale_each(third, p.z[3]));
}

// p2m of one point into each record, weight q[i] for record i, through p2m_into.
template <class L>
QUORVANE_KERNEL void p2m_each(Coefficients* const* m, const Vec2* offsets, const double* q) {
  Loaded<L> loaded = load_all<L>(m);
  p2m_into<L>(loaded, L::widen(offsets), q);
  store_all<L>(m, loaded);
}

// x / 1 is x and x / 2 is x * 0.5: the same real quotients, so the same bits as dividing.
template <class L>
QUORVANE_KERNEL typename L::Reg over(typename L::Reg x, std::size_t l) {
  if (l == 1) return x;
  if (l == 2) return L::scale(0.5, x);
  return L::div(x, L::splat(static_cast<double>(l)));
}

// A multipole expansion moved to a centre `offset` away from its own: the terms it adds to the
// parent's coefficients, a0 for coefficient 0, then -a0 z^l / l plus C(l-1, k-1) a_k z^(l-k) for
// k = 1 .. l, accumulated in that order. Children of one parent form their terms independently.
template <class L>
QUORVANE_KERNEL Loaded<L> m2m_terms_at(const Coefficients* const* sources, typename L::Reg z) {
  using Reg = typename L::Reg;
  const Loaded<L> loaded = load_all<L>(sources);
  const Reg(&a)[4] = loaded.c;
  const Powers<L> p = powers_of<L>(z);
  const Reg minus_a0 = L::neg(a[0]);
  Loaded<L> terms;
  terms.c[0] = a[0];
  for (std::size_t l = 1; l <= 3; ++l) {
    Reg sum = over<L>(L::mul(minus_a0, p.z[l]), l);
    for (std::size_t k = 1; k <= l; ++k) {
      const Reg term = L::scale(k_binomial.c[l - 1][k - 1], a[k]);
      sum = L::add(sum, k == l ? term : L::mul(term, p.z[l - k]));
    }
    terms.c[l] = sum;
  }
  return terms;
}

template <class L>
QUORVANE_KERNEL Loaded<L> m2m_terms(const Coefficients* const* sources, const Vec2* offsets) {
  return m2m_terms_at<L>(sources, L::widen(offsets));
}

// m2m: each term added into the target's coefficient.
template <class L>
QUORVANE_KERNEL void m2m(const Coefficients* const* sources, Coefficients* const* targets,
                         const Vec2* offsets) {
  const Loaded<L> terms = m2m_terms<L>(sources, offsets);
  for (std::size_t l = 0; l <= 3; ++l)
    L::store(targets, l, L::add(L::load(targets, l), terms.c[l]));
}

// A parent's multipole expansion while its children's terms join it, in runs (see
// ScalarComplex::load_run): register g holds coefficients g w .. g w + w - 1, for w = L::width.
template <class L>
struct Runs {
  static_assert(4 % L::width == 0);
  typename L::Reg r[4 / L::width];
};

// The m2m terms of the children in sources[0 .. count-1] (count <= L::width) of one parent,
// record i's with offset z's part i, added to `sum`: child 0's terms first, then child 1's, and
// so on, each in coefficient order. The records past count are read and translated, not added.
template <class L>
QUORVANE_KERNEL void add_m2m(Runs<L>& sum, const Coefficients* const* sources, typename L::Reg z,
                             std::size_t count) {
  constexpr std::size_t w = L::width;
  const Loaded<L> terms = m2m_terms_at<L>(sources, z);
  typename L::Reg runs[4 / w][w];
  for (std::size_t g = 0; g < 4 / w; ++g) {
    for (std::size_t k = 0; k < w; ++k)
      runs[g][k] = terms.c[g * w + k];
    L::transpose(runs[g]);
  }
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t g = 0; g < 4 / w; ++g)
      sum.r[g] = L::add(sum.r[g], runs[g][i]);
}

// m2m of sources[0], then sources[1], and so on to L::width of them, into one target.
template <class L>
QUORVANE_KERNEL void m2m_each(const Coefficients* const* sources, Coefficients& target,
                              const Vec2* offsets) {
  constexpr std::size_t w = L::width;
  Runs<L> sum;
  for (std::size_t g = 0; g < 4 / w; ++g)
    sum.r[g] = L::load_run(target, g * w);
  add_m2m<L>(sum, sources, L::widen(offsets), w);
  for (std::size_t g = 0; g < 4 / w; ++g)
    L::store_run(target, g * w, sum.r[g]);
}

// add_m2m of one child alone, as the last of a parent's children when fewer than L::width are
// left: its record in every place, only the first one's terms added. A layer may have a form of
// its own, with the same bits (see operators_avx2.hpp).
template <class L>
struct LoneChild {
  QUORVANE_KERNEL static void add(Runs<L>& sum, const Coefficients& source, Vec2 offset) {
    const Coefficients* sources[L::width];
    Vec2 offsets[L::width];
    for (std::size_t k = 0; k < L::width; ++k) {
      sources[k] = &source;
      offsets[k] = offset;
    }
    add_m2m<L>(sum, sources, L::widen(offsets), 1);
  }
};

// m2m of one source into one target through LoneChild.
template <class L>
QUORVANE_KERNEL void m2m_alone(const Coefficients& source, Coefficients& target, Vec2 offset) {
  constexpr std::size_t w = L::width;
  Runs<L> sum;
  for (std::size_t g = 0; g < 4 / w; ++g)
    sum.r[g] = L::load_run(target, g * w);
  LoneChild<L>::add(sum, source, offset);
  for (std::size_t g = 0; g < 4 / w; ++g)
    L::store_run(target, g * w, sum.r[g]);
}

// A multipole expansion turned into a local one about a centre at -offset: coefficient l gains
// (1 / z^l) (-a0 / l + sum over k = 1 .. 3 of (-1)^k C(l+k-1, k-1) a_k / z^k), the bracket summed
// in that order. All eleven quotients are formed first: every quotient by z^k divides by the same
// norm, and C(l, 0) = 1 for every l, so the k = 1 quotient (-a1) / z is one value for all three
// coefficients. The quotients (m2l_terms) need nothing of the targets; the additions (m2l_add)
// follow them.
template <class L>
struct M2lTerms {
  // 0: (-a1) / z. 1 .. 3: C(l+1, 1) a2 / z^2 and 4 .. 6: -C(l+2, 2) a3 / z^3, for l = 1 .. 3.
  // 7 .. 9: 1 / z^l. 10: -a0 / 3 (the l = 3 share of -a0 / l).
  typename L::Reg q[11];
  typename L::Reg minus_a0;
};

// The divider bounds m2l, and three of its quotients are another one times 2 or 4: C(2, 1) a2 and
// C(4, 1) a2 are 2 a2 and 4 a2, and -C(4, 2) a3 is twice -C(3, 2) a3. Scaling by a power of two
// commutes with a correctly rounded step unless the step rounds below the normal range or
// overflows, and none of these quotients' steps does when every part of a2, of a3 and of z is 0
// or of magnitude within the bounds below:
// - a part of z, an f32 widened, is then a multiple of 2^-63, so every part of z^2 is 0 or within
//   [2^-126, 2^141] and every part of z^3, a sum of products that are multiples of 2^-189, is 0 or
//   within [2^-189, 2^212];
// - with every part of a2, of -3 a3 (rounded), of z^2 and of z^3 0 or within [2^-240, 2^240],
//   every product of the numerators is an exact 0 or normal, a sum rounds exactly wherever it
//   lands (in the subnormal range it is exact), and a quotient with a nonzero numerator lies
//   within [2^-1013, 2^961], so 4 times it is finite.
// So the quotient of the scaled source is exactly the quotient scaled. Otherwise m2l divides every
// quotient as written.
constexpr double k_scaled_source_low = 0x1p-238;
constexpr double k_scaled_source_high = 0x1p238;
constexpr double k_scaled_offset_low = 0x1p-40;
constexpr double k_scaled_offset_high = 0x1p70;
static_assert(k_binomial.c[2][1] == 2.0 && k_binomial.c[4][1] == 4.0);
static_assert(k_binomial.c[4][2] == 2.0 * k_binomial.c[3][2] && k_binomial.c[3][2] == 3.0);

template <class L>
QUORVANE_KERNEL bool scaling_exact(const Coefficients* const* sources, const Vec2* offsets) {
  return L::all(
      L::both(L::both(L::within(L::load(sources, 2), k_scaled_source_low, k_scaled_source_high),
                      L::within(L::load(sources, 3), k_scaled_source_low, k_scaled_source_high)),
              L::within(L::widen(offsets), k_scaled_offset_low, k_scaled_offset_high)));
}

// The quotients of m2l. With `Scaled`, quotients 1, 3 and 5 are 2 and 4 times others, which
// only scaling_exact allows; without, all are divided as written.
template <class L, bool Scaled>
QUORVANE_KERNEL M2lTerms<L> m2l_terms(const Coefficients* const* sources, const Vec2* offsets) {
  using Reg = typename L::Reg;
  const Loaded<L> loaded = load_all<L>(sources);
  const Reg(&a)[4] = loaded.c;
  const Powers<L> p = powers<L>(offsets);
  const Reg(&z)[4] = p.z;
  M2lTerms<L> t;
  Reg(&q)[11] = t.q;
  t.minus_a0 = L::neg(a[0]);
  const auto quotient = [&](double factor, std::size_t k, Reg norm) QUORVANE_LAMBDA {
    return L::div(L::numerator(L::scale(factor, a[k]), z[k]), norm);
  };
  // The quotients in the order their divisors are ready: none, |z|^2, |z^2|^2, |z^3|^2.
  q[10] = L::div(t.minus_a0, L::splat(3.0));
  const Reg n1 = L::norm(z[1]);
  q[0] = quotient(-k_binomial.c[1][0], 1, n1);
  q[7] = L::div(L::numerator(z[0], z[1]), n1);
  const Reg n2 = L::norm(z[2]);
  const Reg n3 = L::norm(z[3]);
  if constexpr (Scaled) {
    const Reg a2_over_z2 = L::div(L::numerator(a[2], z[2]), n2);
    q[2] = quotient(k_binomial.c[3][1], 2, n2);
    q[8] = L::div(L::numerator(z[0], z[2]), n2);
    q[4] = quotient(-k_binomial.c[3][2], 3, n3);
    q[6] = quotient(-k_binomial.c[5][2], 3, n3);
    q[9] = L::div(L::numerator(z[0], z[3]), n3);
    q[1] = L::scale(2.0, a2_over_z2);
    q[3] = L::scale(4.0, a2_over_z2);
    q[5] = L::scale(2.0, q[4]);
  } else {
    for (std::size_t l = 1; l <= 3; ++l)
      q[l] = quotient(k_binomial.c[l + 1][1], 2, n2);
    q[8] = L::div(L::numerator(z[0], z[2]), n2);
    for (std::size_t l = 1; l <= 3; ++l)
      q[3 + l] = quotient(-k_binomial.c[l + 2][2], 3, n3);
    q[9] = L::div(L::numerator(z[0], z[3]), n3);
  }
  return t;
}

template <class L>
QUORVANE_KERNEL void m2l_add(Coefficients* const* targets, const M2lTerms<L>& t) {
  using Reg = typename L::Reg;
  const Reg(&q)[11] = t.q;
  const Reg minus_a0_over_l[4] = {t.minus_a0, t.minus_a0, over<L>(t.minus_a0, 2), q[10]};
  for (std::size_t l = 1; l <= 3; ++l) {
    Reg sum = minus_a0_over_l[l];
    sum = L::add(sum, q[0]);
    sum = L::add(sum, q[l]);
    sum = L::add(sum, q[3 + l]);
    L::store(targets, l, L::add(L::load(targets, l), L::mul(q[6 + l], sum)));
  }
}

// m2l with every quotient divided, for the sources and offsets that scaling_exact turns away. Out
// of line, so that nothing stays live across it in the usual path.
template <class L>
QUORVANE_NOINLINE void m2l_divided(const Coefficients* const* sources, Coefficients* const* targets,
                                   const Vec2* offsets) {
  m2l_add<L>(targets, m2l_terms<L, false>(sources, offsets));
}

template <class L>
QUORVANE_KERNEL void m2l(const Coefficients* const* sources, Coefficients* const* targets,
                         const Vec2* offsets) {
  if (!scaling_exact<L>(sources, offsets)) [[unlikely]] {
    m2l_divided<L>(sources, targets, offsets);
    return;
  }
  m2l_add<L>(targets, m2l_terms<L, true>(sources, offsets));
}

// The factors C(k, l) b_k (1 <= l <= k <= 3) of a local expansion that l2l moves: they depend on
// the source alone, so all children of one parent share them.
template <class L>
struct LocalFactors {
  typename L::Reg f[4][4];
};

template <class L>
QUORVANE_KERNEL LocalFactors<L> local_factors(const Coefficients* const* sources) {
  const Loaded<L> loaded = load_all<L>(sources);
  LocalFactors<L> b;
  for (std::size_t k = 1; k <= 3; ++k)
    for (std::size_t l = 1; l <= k; ++l)
      b.f[k][l] = L::scale(k_binomial.c[k][l], loaded.c[k]);
  return b;
}

// A local expansion moved to a centre `offset` away: b_l gains C(l, l) b_l + C(k, l) b_k z^(k-l)
// for k = l+1 .. 3, in that order. Coefficient 0 is never evaluated, so it is not translated.
template <class L>
QUORVANE_KERNEL void l2l_at(const LocalFactors<L>& b, Coefficients* const* targets,
                            typename L::Reg z) {
  using Reg = typename L::Reg;
  const Powers<L> w = powers_of<L>(z);
  for (std::size_t l = 1; l <= 3; ++l) {
    Reg sum = b.f[l][l];
    for (std::size_t k = l + 1; k <= 3; ++k)
      sum = L::add(sum, L::mul(b.f[k][l], w.z[k - l]));
    L::store(targets, l, L::add(L::load(targets, l), sum));
  }
}

template <class L>
QUORVANE_KERNEL void l2l_from(const LocalFactors<L>& b, Coefficients* const* targets,
                              const Vec2* offsets) {
  l2l_at<L>(b, targets, L::widen(offsets));
}

template <class L>
QUORVANE_KERNEL void l2l(const Coefficients* const* sources, Coefficients* const* targets,
                         const Vec2* offsets) {
  l2l_from<L>(local_factors<L>(sources), targets, offsets);
}

// The derivative of l2p for offsets z held in a register.
template <class L>
QUORVANE_KERNEL typename L::Reg derivative(const Coefficients* const* locals, typename L::Reg z) {
  return L::add(L::add(L::load(locals, 1), L::mul(L::scale(2.0, L::load(locals, 2)), z)),
                L::mul(L::scale(3.0, L::load(locals, 3)), L::mul(z, z)));
}

// l2p at the points i .. i + L::width - 1 of sorted arrays, point i + k from locals[k] about
// centres[k]: the offsets are formed and the sums updated side by side.
template <class L>
QUORVANE_KERNEL void l2p_adjacent(const Coefficients* const* locals, const PointPtrs& p,
                                  std::size_t i, const Vec2* centres) {
  const typename L::Reg z = L::widen_differences(p.x + i, p.y + i, centres);
  L::add_conjugates(derivative<L>(locals, z), p.dx + i, p.dy + i);
}

// The derivative b1 + 2 b2 z + 3 b3 z^2 at `offset`, rounded to f32. The gradient of the real
// potential is its conjugate: x gains the real part, y loses the imaginary part.
template <class L>
QUORVANE_KERNEL void l2p(const Coefficients* const* locals, const Vec2* offsets, float* const* x,
                         float* const* y) {
  using Reg = typename L::Reg;
  const Reg d = derivative<L>(locals, L::widen(offsets));
  float rounded[2 * L::width];
  L::round_to_f32(d, rounded);
  for (std::size_t i = 0; i < L::width; ++i) {
    *x[i] += rounded[2 * i];
    *y[i] -= rounded[2 * i + 1];
  }
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
