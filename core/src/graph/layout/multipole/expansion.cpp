#include "graph/layout/multipole/expansion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX is used where the processor has it, chosen at run time; the build itself assumes SSE2.
// Defining QUORVANE_NO_AVX builds the 128-bit paths alone, to check them on any processor.
#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__) && !defined(QUORVANE_NO_AVX)
#define QUORVANE_AVX_PAIRS 1
#include <immintrin.h>
#endif

#include "error.hpp"

namespace quorvane::graph::layout::multipole {

namespace {

#if defined(QUORVANE_AVX_PAIRS)
// The 256-bit operations of the AVX paths are the IEEE operations of the 128-bit ones, lane by
// lane, under the same rounding mode; no fused multiply-add is enabled, so the bits never
// depend on which path runs.
#define QUORVANE_AVX_FUNCTION __attribute__((target("avx")))

// The processor and the operating system support AVX (libgcc checks both). The explicit init
// makes the answer independent of the order of static initialisation; without it the features
// could read as absent, which would only select the 128-bit paths.
const bool k_has_avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
#endif

using spatial_tree::SpatialTree;
using spatial_tree::TreeNode;
using spatial_tree::TreePoint;

// The complex helpers spell out one fixed formula each; every expansion operator is written
// with them in the order its formula reads, so the rounding of every step is pinned down.

constexpr Complex add(Complex a, Complex b) {
  return {a.re + b.re, a.im + b.im};
}

constexpr Complex sub(Complex a, Complex b) {
  return {a.re - b.re, a.im - b.im};
}

constexpr Complex neg(Complex a) {
  return {-a.re, -a.im};
}

// (a + bi)(c + di) = (ac - bd) + (ad + bc)i.
constexpr Complex mul(Complex x, Complex y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// c^2 + d^2, the divisor of a quotient by c + di.
constexpr double norm(Complex y) {
  return y.re * y.re + y.im * y.im;
}

// A real factor times a complex value: each part on its own.
constexpr Complex scale(double s, Complex a) {
  return {s * a.re, s * a.im};
}

constexpr Complex div_real(Complex a, double s) {
  return {a.re / s, a.im / s};
}

// The offset is taken in f32 by the caller; widening is exact.
constexpr Complex widen(Vec2 v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y)};
}

// z^0 .. z^3 as z, z*z and (z*z)*z.
constexpr std::array<Complex, 4> powers(Complex z) {
  const Complex z2 = mul(z, z);
  return {Complex{1.0, 0.0}, z, z2, mul(z2, z)};
}

// Rounds to the nearest f32 as the hardware does, but spelled out beyond the f32 range, where a
// plain conversion is not defined by the language.
float round_to_f32(double v) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Halfway between the largest f32 and 2^128: from there on the nearest f32 is infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (v >= overflow) return std::numeric_limits<float>::infinity();
  if (v <= -overflow) return -std::numeric_limits<float>::infinity();
  if (v > largest) return std::numeric_limits<float>::max();
  if (v < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

// ---------------------------------------------------------------------------------------------
// Expansion kernels. Binomial coefficients are the exact integers of the order-8 table, fixed
// at compile time; the checked operators read their entries from the table first, so a table
// that lacks one still fails as it always did.

struct Binomials {
  double c[6][6] = {};
  constexpr double operator()(std::size_t r, std::size_t k) const { return c[r][k]; }
};

constexpr Binomials make_binomials() {
  Binomials b;
  for (std::size_t r = 0; r < 6; ++r) {
    b.c[r][0] = 1.0;
    for (std::size_t k = 1; k <= r; ++k)
      b.c[r][k] = b.c[r - 1][k - 1] + (k < r ? b.c[r - 1][k] : 0.0);
  }
  return b;
}

constexpr Binomials k_binomial = make_binomials();

// Reads entries (row, col) of the table in the order an operator uses them and checks that they
// are the coefficients the kernels use.
void check_table(const std::optional<BinCoeff>& binomials,
                 std::initializer_list<std::array<std::size_t, 2>> entries) {
  check(binomials.has_value(), "assertion failed: binomials.has_value()");
  for (const auto [row, col] : entries)
    check(binomials->value(row, col) == k_binomial(row, col),
          "assertion failed: binomial table entry");
}

// The kernels run once per point or tree node in every iteration; inlined, their operands stay
// in registers instead of passing through the stack.
#define QUORVANE_KERNEL inline __attribute__((always_inline))

// The reference spellings of p2m, m2m, l2l and l2p, for builds without SSE2; the vector kernels
// below perform the same operations in the same order.
[[maybe_unused]] QUORVANE_KERNEL void p2m_scalar(Coefficients& m, Complex z, double q) {
  const Complex z2 = mul(z, z);
  const Complex z3 = mul(z2, z);
  m[0].re += q;
  m[1] = sub(m[1], scale(q, z));
  m[2] = sub(m[2], scale(q / 2.0, z2));
  m[3] = sub(m[3], scale(q / 3.0, z3));
}

// `a` is copied first, so a record translated into itself reads its old coefficients.
[[maybe_unused]] QUORVANE_KERNEL void m2m_scalar(const Coefficients& source, Coefficients& target,
                                                 Complex offset) {
  const Coefficients a = source;
  const std::array<Complex, 4> z = powers(offset);
  target[0] = add(target[0], a[0]);
  for (std::size_t l = 1; l <= 3; ++l) {
    // -a0 z^l / l, then C(l-1, k-1) a_k z^(l-k) for k = 1 .. l, accumulated in that order.
    Complex sum = div_real(mul(neg(a[0]), z[l]), static_cast<double>(l));
    for (std::size_t k = 1; k <= l; ++k) {
      const Complex term = scale(k_binomial(l - 1, k - 1), a[k]);
      sum = add(sum, k == l ? term : mul(term, z[l - k]));
    }
    target[l] = add(target[l], sum);
  }
}

// (a + bi) / (c + di) = ((ac + bd) + (bc - ad)i) / n with n = norm(c + di), without any
// rescaling: this is the pair (ac + bd, bc - ad), which is then divided by n. Taking n apart
// lets quotients by one divisor share it: the same operation on the same operands gives the
// same bits.
constexpr Complex numerator(Complex x, Complex y) {
  return {x.re * y.re + x.im * y.im, x.im * y.re - x.re * y.im};
}

// The reference spelling of m2l, for builds without SSE2.
[[maybe_unused]] void m2l_scalar(const Coefficients& source, Coefficients& b, Complex offset) {
  const Coefficients a = source;
  const std::array<Complex, 4> z = powers(offset);
  for (std::size_t l = 1; l <= 3; ++l) {
    Complex sum = div_real(neg(a[0]), static_cast<double>(l));
    for (std::size_t k = 1; k <= 3; ++k) {
      const double c = k_binomial(l + k - 1, k - 1);
      sum = add(sum, div_real(numerator(scale(k % 2 == 1 ? -c : c, a[k]), z[k]), norm(z[k])));
    }
    b[l] = add(b[l], mul(div_real(numerator(Complex{1.0, 0.0}, z[l]), norm(z[l])), sum));
  }
}

#if defined(__SSE2__)

// Complex numbers as (re, im) in one register. Each helper performs its scalar counterpart's
// operations lane by lane: the same products, summed in the same order (a sum of two products
// is commutative), the two parts merged by moving lanes, never by arithmetic.
using Pair = __m128d;

inline Pair load(const Complex& c) {
  return _mm_loadu_pd(&c.re);
}

inline void store(Complex& c, Pair v) {
  _mm_storeu_pd(&c.re, v);
}

// (x.re y.re - x.im y.im, x.re y.im + x.im y.re), as mul.
inline Pair mul2(Pair x, Pair y) {
  const Pair a = _mm_mul_pd(x, _mm_unpacklo_pd(y, y));  // x.re y.re, x.im y.re
  const Pair b =
      _mm_mul_pd(_mm_shuffle_pd(x, x, 1), _mm_unpackhi_pd(y, y));  // x.im y.im, x.re y.im
  return _mm_move_sd(_mm_add_pd(a, b), _mm_sub_pd(a, b));
}

// (x.re y.re + x.im y.im, x.im y.re - x.re y.im), as numerator.
inline Pair numerator2(Pair x, Pair y) {
  const Pair a = _mm_mul_pd(x, _mm_unpacklo_pd(y, y));
  const Pair b = _mm_mul_pd(_mm_shuffle_pd(x, x, 1), _mm_unpackhi_pd(y, y));
  return _mm_move_sd(_mm_sub_pd(a, b), _mm_add_pd(a, b));
}

// y.re y.re + y.im y.im in both lanes, as norm.
inline Pair norm2(Pair y) {
  const Pair s = _mm_mul_pd(y, y);
  const Pair n = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
  return _mm_unpacklo_pd(n, n);
}

inline Pair scale2(double s, Pair a) {
  return _mm_mul_pd(_mm_set1_pd(s), a);
}

// An f32 offset widened to f64, exactly.
inline Pair widen2(Vec2 v) {
  // One 64-bit move brings both coordinates in; setting four lanes would shuffle them.
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v))));
}

// z, z * z and (z * z) * z, as powers.
struct Powers {
  Pair z[4];
  explicit Powers(Vec2 offset) {
    z[0] = _mm_set_pd(0.0, 1.0);
    z[1] = widen2(offset);
    z[2] = mul2(z[1], z[1]);
    z[3] = mul2(z[2], z[1]);
  }
};

// Divides the numerators num[i] by den[i] (a divisor in both lanes); each lane is one IEEE
// division whatever the width, so both ways give the same quotients.
template <bool Wide, std::size_t N>
QUORVANE_KERNEL void divide_all(const Pair (&num)[N], const Pair (&den)[N], Pair (&q)[N]);

#if defined(QUORVANE_AVX_PAIRS)
// Two quotients per 256-bit division.
QUORVANE_AVX_FUNCTION inline void divide_two(Pair n0, Pair n1, Pair d0, Pair d1, Pair& q0,
                                             Pair& q1) {
  const __m256d v = _mm256_div_pd(_mm256_insertf128_pd(_mm256_castpd128_pd256(n0), n1, 1),
                                  _mm256_insertf128_pd(_mm256_castpd128_pd256(d0), d1, 1));
  q0 = _mm256_castpd256_pd128(v);
  q1 = _mm256_extractf128_pd(v, 1);
}
#endif

template <bool Wide, std::size_t N>
QUORVANE_KERNEL void divide_all(const Pair (&num)[N], const Pair (&den)[N], Pair (&q)[N]) {
  std::size_t i = 0;
#if defined(QUORVANE_AVX_PAIRS)
  if constexpr (Wide) {
    for (; i + 2 <= N; i += 2)
      divide_two(num[i], num[i + 1], den[i], den[i + 1], q[i], q[i + 1]);
  }
#endif
  for (; i < N; ++i)
    q[i] = _mm_div_pd(num[i], den[i]);
}

// All eleven quotients are formed first and then combined in the formula's order. Every
// quotient by z^k divides by the same norm; C(l, 0) = 1 for every l, so the k = 1 quotient
// (-a1) / z is one value for all three coefficients. Both are computed once.
template <bool Wide>
QUORVANE_KERNEL void m2l_kernel(const Coefficients& source, Coefficients& b, Vec2 offset) {
  const Pair a0 = load(source[0]);
  const Pair a1 = load(source[1]);
  const Pair a2 = load(source[2]);
  const Pair a3 = load(source[3]);
  const Powers p(offset);
  const Pair(&z)[4] = p.z;
  const Pair n[4] = {_mm_set1_pd(1.0), norm2(z[1]), norm2(z[2]), norm2(z[3])};
  const Pair minus_a0 = _mm_xor_pd(a0, _mm_set1_pd(-0.0));
  // 0: (-a1) / z. 1 .. 3: C(l+1, 1) a2 / z^2 and 4 .. 6: -C(l+2, 2) a3 / z^3, for l = 1 .. 3.
  // 7 .. 9: 1 / z^l. 10: -a0 / 3 (the l = 3 share of -a0 / l).
  Pair num[11];
  Pair den[11];
  num[0] = numerator2(scale2(-k_binomial(1, 0), a1), z[1]);
  den[0] = n[1];
  for (std::size_t l = 1; l <= 3; ++l) {
    num[l] = numerator2(scale2(k_binomial(l + 1, 1), a2), z[2]);
    den[l] = n[2];
    num[3 + l] = numerator2(scale2(-k_binomial(l + 2, 2), a3), z[3]);
    den[3 + l] = n[3];
    num[6 + l] = numerator2(z[0], z[l]);
    den[6 + l] = n[l];
  }
  num[10] = minus_a0;
  den[10] = _mm_set1_pd(3.0);
  Pair q[11];
  divide_all<Wide>(num, den, q);
  // -a0 / 1 is -a0 and -a0 / 2 is -a0 * 0.5: the same real quotients, so the same bits.
  const Pair minus_a0_over_l[4] = {minus_a0, minus_a0, _mm_mul_pd(minus_a0, _mm_set1_pd(0.5)),
                                   q[10]};
  for (std::size_t l = 1; l <= 3; ++l) {
    // -a0 / l, then (-1)^k C(l+k-1, k-1) a_k / z^k for k = 1 .. 3, accumulated in that order;
    // the bracket is multiplied by 1 / z^l as a whole.
    Pair sum = minus_a0_over_l[l];
    sum = _mm_add_pd(sum, q[0]);
    sum = _mm_add_pd(sum, q[l]);
    sum = _mm_add_pd(sum, q[3 + l]);
    store(b[l], _mm_add_pd(load(b[l]), mul2(q[6 + l], sum)));
  }
}

#if defined(QUORVANE_AVX_PAIRS)
__attribute__((target("avx"), flatten)) void m2l_avx(const Coefficients& source, Coefficients& b,
                                                     Vec2 offset) {
  m2l_kernel<true>(source, b, offset);
}

// Two independent complex numbers, one in each 128-bit half: every operation below is the
// corresponding 128-bit helper's operation on each half, so each half's bits are those of the
// one-record kernel.
using TwoPairs = __m256d;

QUORVANE_AVX_FUNCTION inline TwoPairs load_two(const Complex& low, const Complex& high) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(load(low)), load(high), 1);
}

QUORVANE_AVX_FUNCTION inline void store_two(Complex& low, Complex& high, TwoPairs v) {
  store(low, _mm256_castpd256_pd128(v));
  store(high, _mm256_extractf128_pd(v, 1));
}

// mul2 on each half.
QUORVANE_AVX_FUNCTION inline TwoPairs mul_two(TwoPairs x, TwoPairs y) {
  const TwoPairs a = _mm256_mul_pd(x, _mm256_unpacklo_pd(y, y));
  const TwoPairs b = _mm256_mul_pd(_mm256_shuffle_pd(x, x, 0b0101), _mm256_unpackhi_pd(y, y));
  return _mm256_blend_pd(_mm256_add_pd(a, b), _mm256_sub_pd(a, b), 0b0101);
}

// numerator2 on each half.
QUORVANE_AVX_FUNCTION inline TwoPairs numerator_two(TwoPairs x, TwoPairs y) {
  const TwoPairs a = _mm256_mul_pd(x, _mm256_unpacklo_pd(y, y));
  const TwoPairs b = _mm256_mul_pd(_mm256_shuffle_pd(x, x, 0b0101), _mm256_unpackhi_pd(y, y));
  return _mm256_blend_pd(_mm256_sub_pd(a, b), _mm256_add_pd(a, b), 0b0101);
}

// norm2 on each half: the horizontal sum is the same single addition of the two squares.
QUORVANE_AVX_FUNCTION inline TwoPairs norm_two(TwoPairs y) {
  const TwoPairs squares = _mm256_mul_pd(y, y);
  return _mm256_hadd_pd(squares, squares);
}

QUORVANE_AVX_FUNCTION inline TwoPairs scale_two(double s, TwoPairs a) {
  return _mm256_mul_pd(_mm256_set1_pd(s), a);
}

// z, z * z and (z * z) * z of two f32 offsets, one per half, as Powers.
struct TwoPowers {
  TwoPairs z[4];
  QUORVANE_AVX_FUNCTION TwoPowers(Vec2 offset0, Vec2 offset1) {
    z[0] = _mm256_set_pd(0.0, 1.0, 0.0, 1.0);
    z[1] = _mm256_cvtps_pd(_mm_setr_ps(offset0.x, offset0.y, offset1.x, offset1.y));
    z[2] = mul_two(z[1], z[1]);
    z[3] = mul_two(z[2], z[1]);
  }
};

// m2l_kernel for two records at once: source0 into target0 with offset0 in the low halves, and
// source1 into target1 with offset1 in the high halves. The targets must be distinct records.
__attribute__((target("avx"), flatten)) void m2l_two_avx(const Coefficients& source0,
                                                         Coefficients& target0, Vec2 offset0,
                                                         const Coefficients& source1,
                                                         Coefficients& target1, Vec2 offset1) {
  TwoPairs a[4];
  for (std::size_t k = 0; k < 4; ++k)
    a[k] = load_two(source0[k], source1[k]);
  const TwoPowers p(offset0, offset1);
  const TwoPairs(&z)[4] = p.z;
  const TwoPairs n[4] = {_mm256_set1_pd(1.0), norm_two(z[1]), norm_two(z[2]), norm_two(z[3])};
  const TwoPairs minus_a0 = _mm256_xor_pd(a[0], _mm256_set1_pd(-0.0));
  // The quotients of m2l_kernel, in its numbering.
  TwoPairs q[11];
  q[0] = _mm256_div_pd(numerator_two(scale_two(-k_binomial(1, 0), a[1]), z[1]), n[1]);
  for (std::size_t l = 1; l <= 3; ++l) {
    q[l] = _mm256_div_pd(numerator_two(scale_two(k_binomial(l + 1, 1), a[2]), z[2]), n[2]);
    q[3 + l] = _mm256_div_pd(numerator_two(scale_two(-k_binomial(l + 2, 2), a[3]), z[3]), n[3]);
    q[6 + l] = _mm256_div_pd(numerator_two(z[0], z[l]), n[l]);
  }
  q[10] = _mm256_div_pd(minus_a0, _mm256_set1_pd(3.0));
  const TwoPairs minus_a0_over_l[4] = {minus_a0, minus_a0,
                                       _mm256_mul_pd(minus_a0, _mm256_set1_pd(0.5)), q[10]};
  for (std::size_t l = 1; l <= 3; ++l) {
    TwoPairs sum = minus_a0_over_l[l];
    sum = _mm256_add_pd(sum, q[0]);
    sum = _mm256_add_pd(sum, q[l]);
    sum = _mm256_add_pd(sum, q[3 + l]);
    store_two(target0[l], target1[l],
              _mm256_add_pd(load_two(target0[l], target1[l]), mul_two(q[6 + l], sum)));
  }
}

// l2l_into from one source into two distinct targets at once.
__attribute__((target("avx"), flatten)) void l2l_two_avx(const Coefficients& source,
                                                         Coefficients& target0, Vec2 offset0,
                                                         Coefficients& target1, Vec2 offset1) {
  TwoPairs b[4];
  for (std::size_t k = 0; k < 4; ++k)
    b[k] = load_two(source[k], source[k]);
  const TwoPowers w(offset0, offset1);
  for (std::size_t l = 1; l <= 3; ++l) {
    TwoPairs sum = scale_two(k_binomial(l, l), b[l]);
    for (std::size_t k = l + 1; k <= 3; ++k)
      sum = _mm256_add_pd(sum, mul_two(scale_two(k_binomial(k, l), b[k]), w.z[k - l]));
    store_two(target0[l], target1[l], _mm256_add_pd(load_two(target0[l], target1[l]), sum));
  }
}

// l2p_into at two distinct points at once.
__attribute__((target("avx"), flatten)) void l2p_two_avx(const Coefficients& b0, Vec2 offset0,
                                                         float& x0, float& y0,
                                                         const Coefficients& b1, Vec2 offset1,
                                                         float& x1, float& y1) {
  const TwoPairs z = _mm256_cvtps_pd(_mm_setr_ps(offset0.x, offset0.y, offset1.x, offset1.y));
  const TwoPairs d = _mm256_add_pd(
      _mm256_add_pd(load_two(b0[1], b1[1]), mul_two(scale_two(2.0, load_two(b0[2], b1[2])), z)),
      mul_two(scale_two(3.0, load_two(b0[3], b1[3])), mul_two(z, z)));
  alignas(16) float rounded[4];
  _mm_store_ps(rounded, _mm256_cvtpd_ps(d));
  x0 += rounded[0];
  y0 -= rounded[1];
  x1 += rounded[2];
  y1 -= rounded[3];
}

#endif

#endif

// m2l with the offset source centre - target centre, taken in f32.
inline void m2l_into(const Coefficients& source, Coefficients& b, Vec2 offset) {
#if defined(QUORVANE_AVX_PAIRS)
  if (k_has_avx) return m2l_avx(source, b, offset);
#endif
#if defined(__SSE2__)
  m2l_kernel<false>(source, b, offset);
#else
  m2l_scalar(source, b, widen(offset));
#endif
}

// `b` is copied first, as in m2m_scalar.
[[maybe_unused]] QUORVANE_KERNEL void l2l_scalar(const Coefficients& source, Coefficients& target,
                                                 Complex offset) {
  const Coefficients b = source;
  const std::array<Complex, 4> w = powers(offset);
  // Coefficient 0 is never evaluated, so it is not translated.
  for (std::size_t l = 1; l <= 3; ++l) {
    Complex sum = scale(k_binomial(l, l), b[l]);
    for (std::size_t k = l + 1; k <= 3; ++k)
      sum = add(sum, mul(scale(k_binomial(k, l), b[k]), w[k - l]));
    target[l] = add(target[l], sum);
  }
}

// The gradient of the real potential is the conjugate of the complex derivative: x gains the
// real part, y loses the imaginary part.
[[maybe_unused]] QUORVANE_KERNEL void l2p_scalar(const Coefficients& b, Complex z, float& x,
                                                 float& y) {
  const Complex d = add(add(b[1], mul(scale(2.0, b[2]), z)), mul(scale(3.0, b[3]), mul(z, z)));
  x += round_to_f32(d.re);
  y -= round_to_f32(d.im);
}

#if defined(__SSE2__)

QUORVANE_KERNEL void p2m_into(Coefficients& m, Vec2 offset, double q) {
  const Powers p(offset);
  // Only the real part of coefficient 0 gains the weight.
  store(m[0], _mm_add_sd(load(m[0]), _mm_set_sd(q)));
  store(m[1], _mm_sub_pd(load(m[1]), scale2(q, p.z[1])));
  store(m[2], _mm_sub_pd(load(m[2]), scale2(q / 2.0, p.z[2])));
  store(m[3], _mm_sub_pd(load(m[3]), scale2(q / 3.0, p.z[3])));
}

QUORVANE_KERNEL void m2m_into(const Coefficients& source, Coefficients& target, Vec2 offset) {
  const Pair a[4] = {load(source[0]), load(source[1]), load(source[2]), load(source[3])};
  const Powers p(offset);
  const Pair minus_a0 = _mm_xor_pd(a[0], _mm_set1_pd(-0.0));
  store(target[0], _mm_add_pd(load(target[0]), a[0]));
  // x / 1 is x and x / 2 is x * 0.5: the same real quotients, so the same bits.
  const auto over_l = [](Pair x, std::size_t l) {
    if (l == 1) return x;
    if (l == 2) return _mm_mul_pd(x, _mm_set1_pd(0.5));
    return _mm_div_pd(x, _mm_set1_pd(static_cast<double>(l)));
  };
  for (std::size_t l = 1; l <= 3; ++l) {
    Pair sum = over_l(mul2(minus_a0, p.z[l]), l);
    for (std::size_t k = 1; k <= l; ++k) {
      const Pair term = scale2(k_binomial(l - 1, k - 1), a[k]);
      sum = _mm_add_pd(sum, k == l ? term : mul2(term, p.z[l - k]));
    }
    store(target[l], _mm_add_pd(load(target[l]), sum));
  }
}

QUORVANE_KERNEL void l2l_into(const Coefficients& source, Coefficients& target, Vec2 offset) {
  const Pair b[4] = {load(source[0]), load(source[1]), load(source[2]), load(source[3])};
  const Powers w(offset);
  for (std::size_t l = 1; l <= 3; ++l) {
    Pair sum = scale2(k_binomial(l, l), b[l]);
    for (std::size_t k = l + 1; k <= 3; ++k)
      sum = _mm_add_pd(sum, mul2(scale2(k_binomial(k, l), b[k]), w.z[k - l]));
    store(target[l], _mm_add_pd(load(target[l]), sum));
  }
}

QUORVANE_KERNEL void l2p_into(const Coefficients& b, Vec2 offset, float& x, float& y) {
  const Pair z = widen2(offset);
  const Pair d = _mm_add_pd(_mm_add_pd(load(b[1]), mul2(scale2(2.0, load(b[2])), z)),
                            mul2(scale2(3.0, load(b[3])), mul2(z, z)));
  // One IEEE rounding of each part, infinities beyond the f32 range included.
  const __m128 rounded = _mm_cvtpd_ps(d);
  x += _mm_cvtss_f32(rounded);
  y -= _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 1));
}

#else

inline void p2m_into(Coefficients& m, Vec2 offset, double q) {
  p2m_scalar(m, widen(offset), q);
}
inline void m2m_into(const Coefficients& source, Coefficients& target, Vec2 offset) {
  m2m_scalar(source, target, widen(offset));
}
inline void l2l_into(const Coefficients& source, Coefficients& target, Vec2 offset) {
  l2l_scalar(source, target, widen(offset));
}
inline void l2p_into(const Coefficients& b, Vec2 offset, float& x, float& y) {
  l2p_scalar(b, widen(offset), x, y);
}

#endif

// ---------------------------------------------------------------------------------------------
// The pair law over contiguous points.

// Raw views of a PointArrays whose ranges the caller has checked.
struct PointPtrs {
  const float* x;
  const float* y;
  const float* w;
  float* dx;
  float* dy;
};

// The multipole expansion of a leaf about `centre`: p2m of its points, consecutive in sorted
// order, in that order, from zero.
QUORVANE_KERNEL Coefficients leaf_multipole(const float* x, const float* y, const float* w,
                                            const TreeNode& leaf, Vec2 centre) {
  Coefficients m{};
  for (std::size_t i = leaf.first_point; i < std::size_t{leaf.first_point} + leaf.point_count; ++i)
    p2m_into(m, Vec2{x[i], y[i]} - centre, static_cast<double>(w[i]));
  return m;
}

void check_lengths(const PointArrays& p) {
  const std::size_t n = p.x.size();
  check(p.y.size() == n && p.weight.size() == n && p.dx.size() == n && p.dy.size() == n,
        "assertion failed: point arrays of one length");
}

PointPtrs pointers_of(PointArrays& p) {
  check_lengths(p);
  return {p.x.data(), p.y.data(), p.weight.data(), p.dx.data(), p.dy.data()};
}

// The law for one pair: r gains f, c loses it. s * d equals d * s, so this is also the
// p2p_evaluate_displacement spelling (d.x * s / den, s * d.y / den).
inline void pair_law(const PointPtrs& p, std::size_t r, std::size_t c) {
  const float s = p.w[c] + p.w[r];
  const float ddx = p.x[r] - p.x[c];
  const float ddy = p.y[r] - p.y[c];
  const float r2 = ddx * ddx + ddy * ddy;
  // Softened near zero distance, so coincident nodes exert exactly 0 on each other.
  const float den = max_num(r2, s / 4.0f);
  const float fx = (s * ddx) / den;
  const float fy = (s * ddy) / den;
  p.dx[r] += fx;
  p.dy[r] += fy;
  p.dx[c] -= fx;
  p.dy[c] -= fy;
}

// A collapsed or NaN drawing piles thousands of points into one leaf, where the all-pairs loop
// would cost O(p^2) every iteration. When all points of the range share one finite spot and one
// size, every pair adds the same force, which is +0 or NaN; when every point has a NaN
// coordinate, every point gets a NaN part, so its move is dropped whatever the other part holds.
// Both outcomes are applied in O(p). Returns false, having done nothing, in every other case.
bool within_one_spot(const PointPtrs& p, std::size_t first, std::size_t end) {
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
  const float s = w + w;
  const float d = x - x;
  const float f = (s * d) / max_num(d * d + d * d, s / 4.0f);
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

// Below this many points the plain loops are as fast as the check.
constexpr std::size_t k_one_spot_check_points = 64;

#if defined(__SSE2__)

// The scalar max_num lane by lane: b where a < b or a is NaN, else a.
inline __m128 max_num4(__m128 a, __m128 b) {
  const __m128 take_b = _mm_or_ps(_mm_cmplt_ps(a, b), _mm_cmpunord_ps(a, a));
  return _mm_or_ps(_mm_and_ps(take_b, b), _mm_andnot_ps(take_b, a));
}

// Lanes of `changed` where `mask` is set, lanes of `kept` elsewhere: lanes are discarded, never
// combined arithmetically, so the kept ones keep their bits.
inline __m128 blend(__m128 mask, __m128 changed, __m128 kept) {
  return _mm_or_ps(_mm_and_ps(mask, changed), _mm_andnot_ps(mask, kept));
}

// Loads and stores of the first `count` (1..4) lanes, register to memory without a detour; the
// lanes past `count` load as 0.
inline __m128 load_n(const float* p, std::size_t count) {
  if (count == 4) return _mm_loadu_ps(p);
  if (count == 1) return _mm_load_ss(p);
  std::int64_t pair = 0;
  std::memcpy(&pair, p, sizeof pair);
  const __m128 low = _mm_castsi128_ps(_mm_cvtsi64_si128(pair));
  return count == 2 ? low : _mm_movelh_ps(low, _mm_load_ss(p + 2));
}

inline void store_n(float* p, __m128 v, std::size_t count) {
  if (count == 4) {
    _mm_storeu_ps(p, v);
    return;
  }
  if (count == 1) {
    _mm_store_ss(p, v);
    return;
  }
  const std::int64_t pair = _mm_cvtsi128_si64(_mm_castps_si128(v));
  std::memcpy(p, &pair, sizeof pair);
  if (count == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}

// lane_mask(k) has lanes 0 .. k-1 set.
inline __m128 lane_mask(std::size_t k) {
  alignas(16) static constexpr std::uint32_t masks[5][4] = {
      {0, 0, 0, 0}, {~0u, 0, 0, 0}, {~0u, ~0u, 0, 0}, {~0u, ~0u, ~0u, 0}, {~0u, ~0u, ~0u, ~0u}};
  return _mm_load_ps(reinterpret_cast<const float*>(masks[k]));
}

#if defined(QUORVANE_AVX_PAIRS)

struct Force8 {
  __m256 x;
  __m256 y;
};

// law on eight lanes of explicit operands.
QUORVANE_AVX_FUNCTION inline Force8 law8(__m256 xt, __m256 yt, __m256 wt, __m256 xu, __m256 yu,
                                         __m256 wu) {
  const __m256 s = _mm256_add_ps(wu, wt);
  const __m256 ddx = _mm256_sub_ps(xt, xu);
  const __m256 ddy = _mm256_sub_ps(yt, yu);
  const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(ddx, ddx), _mm256_mul_ps(ddy, ddy));
  const __m256 quarter = _mm256_mul_ps(s, _mm256_set1_ps(0.25f));
  // max_num4 lane by lane: the ordered < is false for NaN, like the 128-bit compare.
  const __m256 take_quarter =
      _mm256_or_ps(_mm256_cmp_ps(r2, quarter, _CMP_LT_OQ), _mm256_cmp_ps(r2, r2, _CMP_UNORD_Q));
  const __m256 den =
      _mm256_or_ps(_mm256_and_ps(take_quarter, quarter), _mm256_andnot_ps(take_quarter, r2));
  return {_mm256_div_ps(_mm256_mul_ps(s, ddx), den), _mm256_div_ps(_mm256_mul_ps(s, ddy), den)};
}

// Lanes 0 .. count-1 (count 1..8) set.
QUORVANE_AVX_FUNCTION inline __m256i lane_mask8(std::size_t count) {
  alignas(32) static constexpr std::int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                        0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - count));
}

// Loads lanes 0 .. count-1 of p (the others as 0); masked lanes are never read.
QUORVANE_AVX_FUNCTION inline __m256 load8(const float* p, std::size_t count, __m256i mask) {
  return count == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

QUORVANE_AVX_FUNCTION inline void store8(float* p, __m256 v, std::size_t count, __m256i mask) {
  if (count == 8) {
    _mm256_storeu_ps(p, v);
  } else {
    _mm256_maskstore_ps(p, mask, v);
  }
}

QUORVANE_AVX_FUNCTION inline __m256 join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

QUORVANE_AVX_FUNCTION inline __m128 low(__m256 v) {
  return _mm256_castps256_ps128(v);
}

QUORVANE_AVX_FUNCTION inline __m128 high(__m256 v) {
  return _mm256_extractf128_ps(v, 1);
}

#endif

struct Force4 {
  __m128 x = _mm_setzero_ps();
  __m128 y = _mm_setzero_ps();
};

// The operands of four lanes of the law, lane k for a pair (t, u) in which t gains the force.
struct Lanes {
  __m128 xt, yt, wt, xu, yu, wu;
};

// The law on four lanes of explicit operands: each lane performs the scalar law's operations
// in its order (the sums of sizes and of squares commute). s * 0.25 is the same correctly
// rounded value as s / 4.
inline Force4 law(__m128 xt, __m128 yt, __m128 wt, __m128 xu, __m128 yu, __m128 wu) {
  const __m128 s = _mm_add_ps(wu, wt);
  const __m128 ddx = _mm_sub_ps(xt, xu);
  const __m128 ddy = _mm_sub_ps(yt, yu);
  const __m128 r2 = _mm_add_ps(_mm_mul_ps(ddx, ddx), _mm_mul_ps(ddy, ddy));
  const __m128 den = max_num4(r2, _mm_mul_ps(s, _mm_set1_ps(0.25f)));
  return {_mm_div_ps(_mm_mul_ps(s, ddx), den), _mm_div_ps(_mm_mul_ps(s, ddy), den)};
}

inline Force4 law(const Lanes& o) {
  return law(o.xt, o.yt, o.wt, o.xu, o.yu, o.wu);
}

// Point r against points c .. c+count-1 (lane k for c + k; the lanes past count hold values to
// be discarded).
inline Lanes row_lanes(const PointPtrs& p, std::size_t r, std::size_t c, std::size_t count) {
  return {_mm_set1_ps(p.x[r]),    _mm_set1_ps(p.y[r]),    _mm_set1_ps(p.w[r]),
          load_n(p.x + c, count), load_n(p.y + c, count), load_n(p.w + c, count)};
}

// Points r .. r+Rows-1 (lane k for r + k; the lanes past Rows hold values to be discarded)
// against point c.
template <std::size_t Rows>
inline Lanes column_lanes(const PointPtrs& p, std::size_t r, std::size_t c) {
  return {load_n(p.x + r, Rows), load_n(p.y + r, Rows), load_n(p.w + r, Rows),
          _mm_set1_ps(p.x[c]),   _mm_set1_ps(p.y[c]),   _mm_set1_ps(p.w[c])};
}

inline Force4 law4(const PointPtrs& p, std::size_t r, std::size_t c, std::size_t count) {
  return law(row_lanes(p, r, c, count));
}

// Two independent four-lane laws: one eight-lane law on the AVX path, two four-lane ones
// otherwise. Each lane is the same operations either way.
#if defined(QUORVANE_AVX_PAIRS)
QUORVANE_AVX_FUNCTION inline void law2_avx(const Lanes& a, const Lanes& b, Force4& fa, Force4& fb) {
  const Force8 f = law8(join(a.xt, b.xt), join(a.yt, b.yt), join(a.wt, b.wt), join(a.xu, b.xu),
                        join(a.yu, b.yu), join(a.wu, b.wu));
  fa = {low(f.x), low(f.y)};
  fb = {high(f.x), high(f.y)};
}
#endif

template <bool Wide>
inline void law2(const Lanes& a, const Lanes& b, Force4& fa, Force4& fb) {
#if defined(QUORVANE_AVX_PAIRS)
  if constexpr (Wide) return law2_avx(a, b, fa, fb);
#endif
  fa = law(a);
  fb = law(b);
}

// Lane j of v moved to lane 0.
template <int J>
inline __m128 lane(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(J, J, J, J));
}

// `total` (in lane 0) with lanes 0 .. count-1 of v added, or subtracted, one at a time in
// lane order.
template <bool Subtract>
inline __m128 fold_lanes(__m128 total, __m128 v, std::size_t count) {
  auto step = [&](__m128 term) {
    total = Subtract ? _mm_sub_ss(total, term) : _mm_add_ss(total, term);
  };
  step(v);
  if (count > 1) step(lane<1>(v));
  if (count > 2) step(lane<2>(v));
  if (count > 3) step(lane<3>(v));
  return total;
}

// The sums of a block of up to 4 consecutive rows, lane k for row r + k.
struct RowSums {
  __m128 x;
  __m128 y;
};

// Adds to every row's sum (lane k for row k) the forces fk of its columns 0 .. cols-1 (vector
// k holds row k's forces, lane j for column j), column 0 first.
template <std::size_t Rows>
inline __m128 add_columns(__m128 sums, __m128 f0, __m128 f1, __m128 f2, __m128 f3,
                          std::size_t cols) {
  if constexpr (Rows == 1) {
    return fold_lanes<false>(sums, f0, cols);
  } else {
    // After the transposition, vector j holds column j of every row.
    _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
    sums = _mm_add_ps(sums, f0);
    if (cols > 1) sums = _mm_add_ps(sums, f1);
    if (cols > 2) sums = _mm_add_ps(sums, f2);
    if (cols > 3) sums = _mm_add_ps(sums, f3);
    return sums;
  }
}

// Rows r .. r+Rows-1 (sums in `sums`) against columns c .. c+cols-1, none of them a row. Each
// column loses the forces of rows r, r+1, ... in turn, and each row gains the forces of
// columns c, c+1, ... in turn, as in the plain loop. The lanes run over the columns when
// there are at least as many as rows, else over the rows, so that few lanes are wasted.
template <std::size_t Rows, bool Wide>
inline void tile(const PointPtrs& p, std::size_t r, std::size_t c, std::size_t cols,
                 RowSums& sums) {
  if (cols < Rows) {
    Force4 f[4];
    for (std::size_t j = 0; j + 1 < cols; j += 2)
      law2<Wide>(column_lanes<Rows>(p, r, c + j), column_lanes<Rows>(p, r, c + j + 1), f[j],
                 f[j + 1]);
    if (cols % 2 == 1) f[cols - 1] = law(column_lanes<Rows>(p, r, c + cols - 1));
    for (std::size_t j = 0; j < cols; ++j) {
      sums.x = _mm_add_ps(sums.x, f[j].x);
      sums.y = _mm_add_ps(sums.y, f[j].y);
      p.dx[c + j] = _mm_cvtss_f32(fold_lanes<true>(_mm_set_ss(p.dx[c + j]), f[j].x, Rows));
      p.dy[c + j] = _mm_cvtss_f32(fold_lanes<true>(_mm_set_ss(p.dy[c + j]), f[j].y, Rows));
    }
    return;
  }
  Force4 f[4];
  for (std::size_t k = 0; k + 1 < Rows; k += 2)
    law2<Wide>(row_lanes(p, r + k, c, cols), row_lanes(p, r + k + 1, c, cols), f[k], f[k + 1]);
  if constexpr (Rows % 2 == 1) f[Rows - 1] = law4(p, r + Rows - 1, c, cols);
  __m128 cx = load_n(p.dx + c, cols);
  __m128 cy = load_n(p.dy + c, cols);
  for (std::size_t k = 0; k < Rows; ++k) {
    cx = _mm_sub_ps(cx, f[k].x);
    cy = _mm_sub_ps(cy, f[k].y);
  }
  store_n(p.dx + c, cx, cols);
  store_n(p.dy + c, cy, cols);
  sums.x = add_columns<Rows>(sums.x, f[0].x, f[1].x, f[2].x, f[3].x, cols);
  sums.y = add_columns<Rows>(sums.y, f[0].y, f[1].y, f[2].y, f[3].y, cols);
}

// The pairs among rows r .. r+Rows-1 themselves. Point r + j first loses the forces of the
// earlier rows r .. r+j-1 in turn, then gains those of the later points r+j+1, ... in turn:
// the plain loop's order, where row r + j comes after the rows before it.
template <std::size_t Rows, bool Wide>
inline void diagonal_rows(const PointPtrs& p, std::size_t r, RowSums& sums) {
  static_assert(Rows < 4, "a full block takes block_pairs");
  Force4 f[4];
  if constexpr (Rows == 3) {
    law2<Wide>(row_lanes(p, r, r, Rows), row_lanes(p, r + 1, r, Rows), f[0], f[1]);
  } else if constexpr (Rows == 2) {
    f[0] = law4(p, r, r, Rows);
  }
  for (std::size_t k = 0; k + 1 < Rows; ++k) {
    // Only the points after row k are its columns.
    const __m128 later = _mm_andnot_ps(lane_mask(k + 1), lane_mask(Rows));
    sums.x = blend(later, _mm_sub_ps(sums.x, f[k].x), sums.x);
    sums.y = blend(later, _mm_sub_ps(sums.y, f[k].y), sums.y);
  }
  _MM_TRANSPOSE4_PS(f[0].x, f[1].x, f[2].x, f[3].x);
  _MM_TRANSPOSE4_PS(f[0].y, f[1].y, f[2].y, f[3].y);
  for (std::size_t j = 1; j < Rows; ++j) {
    // Column j is a later point only for the rows before it.
    const __m128 earlier = lane_mask(j);
    sums.x = blend(earlier, _mm_add_ps(sums.x, f[j].x), sums.x);
    sums.y = blend(earlier, _mm_add_ps(sums.y, f[j].y), sums.y);
  }
}

// The six pairs of a full block r .. r+3 packed into lanes: lo holds the pairs (0,1) (0,2)
// (0,3) (1,2) and hi the pairs (1,3) (2,3), the first point gaining the force.
struct BlockPairs {
  Force4 lo;
  Force4 hi;
};

struct PairOperands {
  __m128 t_lo, u_lo, t_hi, u_hi;
};

inline PairOperands pair_operands(__m128 v) {
  return {
      _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 0, 0)), _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 2, 1)),
      _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 1)), _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3))};
}

inline BlockPairs block_pairs(const PointPtrs& p, std::size_t r) {
  const PairOperands x = pair_operands(_mm_loadu_ps(p.x + r));
  const PairOperands y = pair_operands(_mm_loadu_ps(p.y + r));
  const PairOperands w = pair_operands(_mm_loadu_ps(p.w + r));
  return {law(x.t_lo, y.t_lo, w.t_lo, x.u_lo, y.u_lo, w.u_lo),
          law(x.t_hi, y.t_hi, w.t_hi, x.u_hi, y.u_hi, w.u_hi)};
}

// Applies the six pair forces of a full block (lo = f01 f02 f03 f12, hi = f13 f23) to the
// block's sums, each point taking them in the plain loop's order: point 0 gains f01, f02, f03;
// point 1 loses f01, then gains f12, f13; point 2 loses f02, f12, then gains f23; point 3 loses
// f03, f13, f23. Each step adds in the lanes before `gaining` and subtracts in the others.
inline __m128 apply_block_pairs(__m128 sums, __m128 lo, __m128 hi) {
  auto step = [&](__m128 terms, std::size_t gaining) {
    sums = blend(lane_mask(gaining), _mm_add_ps(sums, terms), _mm_sub_ps(sums, terms));
  };
  // f01 f01 f02 f03
  step(_mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 1, 0, 0)), 1);
  // f02 f12 f12 f13
  const __m128 t = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(0, 0, 3, 1));
  step(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 1, 1, 0)), 2);
  // f03 f13 f23 f23
  const __m128 u = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 2, 2));
  step(_mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 2, 0)), 3);
  return sums;
}

#if defined(QUORVANE_AVX_PAIRS)

// tile for the columns c .. c+cols-1 (5 to 8 of them): the columns lose the rows in turn, then
// every row gains columns c .. c+3 and then the rest.
template <std::size_t Rows>
QUORVANE_AVX_FUNCTION inline void tile8(const PointPtrs& p, std::size_t r, std::size_t c,
                                        std::size_t cols, RowSums& sums) {
  const __m256i mask = lane_mask8(cols);
  const __m256 xu = load8(p.x + c, cols, mask);
  const __m256 yu = load8(p.y + c, cols, mask);
  const __m256 wu = load8(p.w + c, cols, mask);
  Force8 f[4];
  for (std::size_t k = 0; k < 4; ++k)
    f[k] = k < Rows ? law8(_mm256_set1_ps(p.x[r + k]), _mm256_set1_ps(p.y[r + k]),
                           _mm256_set1_ps(p.w[r + k]), xu, yu, wu)
                    : Force8{_mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256 cx = load8(p.dx + c, cols, mask);
  __m256 cy = load8(p.dy + c, cols, mask);
  for (std::size_t k = 0; k < Rows; ++k) {
    cx = _mm256_sub_ps(cx, f[k].x);
    cy = _mm256_sub_ps(cy, f[k].y);
  }
  store8(p.dx + c, cx, cols, mask);
  store8(p.dy + c, cy, cols, mask);
  sums.x = add_columns<Rows>(sums.x, low(f[0].x), low(f[1].x), low(f[2].x), low(f[3].x), 4);
  sums.y = add_columns<Rows>(sums.y, low(f[0].y), low(f[1].y), low(f[2].y), low(f[3].y), 4);
  sums.x =
      add_columns<Rows>(sums.x, high(f[0].x), high(f[1].x), high(f[2].x), high(f[3].x), cols - 4);
  sums.y =
      add_columns<Rows>(sums.y, high(f[0].y), high(f[1].y), high(f[2].y), high(f[3].y), cols - 4);
}

// block_pairs with the two groups of pairs in one 8-lane law.
QUORVANE_AVX_FUNCTION inline BlockPairs block_pairs8(const PointPtrs& p, std::size_t r) {
  const PairOperands x = pair_operands(_mm_loadu_ps(p.x + r));
  const PairOperands y = pair_operands(_mm_loadu_ps(p.y + r));
  const PairOperands w = pair_operands(_mm_loadu_ps(p.w + r));
  const Force8 f = law8(join(x.t_lo, x.t_hi), join(y.t_lo, y.t_hi), join(w.t_lo, w.t_hi),
                        join(x.u_lo, x.u_hi), join(y.u_lo, y.u_hi), join(w.u_lo, w.u_hi));
  return {{low(f.x), low(f.y)}, {high(f.x), high(f.y)}};
}

#endif

// Rows r .. r+Rows-1 against the columns [b0, b1) (after their own pairs when `Diagonal`), in
// blocks of 8 columns when `Wide`, then blocks of 4, then the remaining ones, in ascending
// order; the row sums stay in registers throughout.
template <std::size_t Rows, bool Diagonal, bool Wide>
inline void row_block(const PointPtrs& p, std::size_t r, std::size_t b0, std::size_t b1) {
  RowSums sums{load_n(p.dx + r, Rows), load_n(p.dy + r, Rows)};
  if constexpr (Diagonal && Rows == 4) {
    BlockPairs f;
#if defined(QUORVANE_AVX_PAIRS)
    if constexpr (Wide) {
      f = block_pairs8(p, r);
    } else {
      f = block_pairs(p, r);
    }
#else
    f = block_pairs(p, r);
#endif
    sums.x = apply_block_pairs(sums.x, f.lo.x, f.hi.x);
    sums.y = apply_block_pairs(sums.y, f.lo.y, f.hi.y);
  } else if constexpr (Diagonal) {
    diagonal_rows<Rows, Wide>(p, r, sums);
  }
  std::size_t c = b0;
#if defined(QUORVANE_AVX_PAIRS)
  if constexpr (Wide) {
    for (; c + 8 <= b1; c += 8)
      tile8<Rows>(p, r, c, 8, sums);
    // Five to seven columns fit one masked 8-lane tile.
    if (b1 - c > 4) {
      tile8<Rows>(p, r, c, b1 - c, sums);
      c = b1;
    }
  }
#endif
  for (; c + 4 <= b1; c += 4)
    tile<Rows, Wide>(p, r, c, 4, sums);
  if (c < b1) tile<Rows, Wide>(p, r, c, b1 - c, sums);
  store_n(p.dx + r, sums.x, Rows);
  store_n(p.dy + r, sums.y, Rows);
}

// Blocks of 4 rows from `first`, then the last 1 to 3 rows, in ascending order; a block of
// rows [r, r + k) meets the columns [r + k, end) when `Diagonal`, else [b0, b1).
template <bool Diagonal, bool Wide>
inline void row_blocks(const PointPtrs& p, std::size_t first, std::size_t end, std::size_t b0,
                       std::size_t b1) {
  std::size_t r = first;
  for (; r + 4 <= end; r += 4)
    row_block<4, Diagonal, Wide>(p, r, Diagonal ? r + 4 : b0, Diagonal ? end : b1);
  switch (end - r) {
    case 3:
      row_block<3, Diagonal, Wide>(p, r, Diagonal ? r + 3 : b0, Diagonal ? end : b1);
      break;
    case 2:
      row_block<2, Diagonal, Wide>(p, r, Diagonal ? r + 2 : b0, Diagonal ? end : b1);
      break;
    case 1:
      row_block<1, Diagonal, Wide>(p, r, Diagonal ? r + 1 : b0, Diagonal ? end : b1);
      break;
    default:
      break;
  }
}

#if defined(QUORVANE_AVX_PAIRS)
// The AVX entry points inline the whole kernel (flatten), so all of it is compiled for AVX.
__attribute__((target("avx"), flatten)) void between_avx(const PointPtrs& p, std::size_t a0,
                                                         std::size_t a1, std::size_t b0,
                                                         std::size_t b1) {
  row_blocks<false, true>(p, a0, a1, b0, b1);
}

__attribute__((target("avx"), flatten)) void within_avx(const PointPtrs& p, std::size_t first,
                                                        std::size_t end) {
  row_blocks<true, true>(p, first, end, 0, 0);
}
#endif

// Rows [a0, a1) against the disjoint columns [b0, b1). Row blocks run in ascending order and
// each meets the columns in ascending order, so every row gains its columns in ascending order
// and every column loses its rows in ascending order, as in the plain loop.
void between(const PointPtrs& p, std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
  if (b0 == b1) return;
#if defined(QUORVANE_AVX_PAIRS)
  if (k_has_avx) return between_avx(p, a0, a1, b0, b1);
#endif
  row_blocks<false, false>(p, a0, a1, b0, b1);
}

// All pairs of [first, end): each block of rows first resolves its own pairs, then meets every
// later point. A point loses the forces of all earlier rows (earlier blocks first) before it
// gains any, and gains them in ascending order, as in the plain loop.
void within(const PointPtrs& p, std::size_t first, std::size_t end) {
  if (end - first > k_one_spot_check_points && within_one_spot(p, first, end)) return;
#if defined(QUORVANE_AVX_PAIRS)
  if (k_has_avx) return within_avx(p, first, end);
#endif
  row_blocks<true, false>(p, first, end, 0, 0);
}

#else

void between(const PointPtrs& p, std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
  for (std::size_t r = a0; r < a1; ++r)
    for (std::size_t c = b0; c < b1; ++c)
      pair_law(p, r, c);
}

void within(const PointPtrs& p, std::size_t first, std::size_t end) {
  if (end - first > k_one_spot_check_points && within_one_spot(p, first, end)) return;
  for (std::size_t r = first; r < end; ++r)
    for (std::size_t c = r + 1; c < end; ++c)
      pair_law(p, r, c);
}

#endif

// ---------------------------------------------------------------------------------------------
// Pair traversal over a checked tree (see SpatialTree): every node index read from it is a
// node, every child has a lower level than its parent, and every point range lies within the
// points, so nothing here needs a bounds test.

// Pair-traversal thresholds on point counts.
constexpr std::uint32_t k_direct_node_points = 25;
constexpr std::uint32_t k_direct_far_points = 7;
constexpr std::uint32_t k_direct_near_points = 16;

// The tree's arrays, checked once against the expansions and the sorted points.
struct TreeView {
  const TreeNode* nodes;
  const std::uint32_t* children;  // 4 slots per node
  const Vec2* centres;
  const float* sizes;
  // Where node v's expansion records are: at v, or, when `inner_ranks` is set, at the tree's
  // dense index of v.
  const std::uint32_t* inner_ranks = nullptr;
  std::uint32_t n_points = 0;

  const std::uint32_t* children_of(std::uint32_t v) const { return children + 4 * std::size_t{v}; }
  std::size_t record(std::uint32_t v) const {
    if (inner_ranks == nullptr || v < n_points) return v;
    return std::size_t{n_points} + inner_ranks[v - n_points];
  }
};

// Records by node index, or, with `dense`, by the tree's dense index: the inner nodes' records
// then lie together, in the order the upward pass writes them.
TreeView view_of(const SpatialTree& tree, const Expansion& expansion, const PointArrays& sorted,
                 bool dense = false) {
  const std::size_t node_count = tree.nodes().size();
  check(node_count != 0, "assertion failed: the tree is built");
  check(expansion.multipoles.size() >= node_count && expansion.locals.size() >= node_count,
        "assertion failed: an expansion record per tree node");
  check_lengths(sorted);
  check(sorted.size() == tree.points().size(), "assertion failed: one sorted entry per point");
  TreeView view{tree.nodes().data(), tree.child_slots().data(), tree.centres().data(),
                tree.sizes().data()};
  if (dense) {
    // Dense indices stay below n + (inner nodes) <= 2n, so every record is in range.
    check(tree.inner_ranks().size() == sorted.size(), "assertion failed: ranks of the tree");
    view.inner_ranks = tree.inner_ranks().data();
    view.n_points = static_cast<std::uint32_t>(sorted.size());
  }
  return view;
}

// Direct blocks of more pairs than this give the caller a chance to abandon the run first, so
// that a drawing collapsed into a few huge leaves still answers an interrupt within a second.
constexpr std::uint64_t k_interrupt_block_pairs = std::uint64_t{1} << 22;

struct Traversal {
  TreeView tree;
  const Coefficients* multipoles;
  Coefficients* locals;
  PointPtrs points;
  const std::function<void()>* check_interrupt = nullptr;
  bool one_point_leaves_recorded = true;

  bool interruptible() const { return check_interrupt != nullptr && *check_interrupt; }

  // The multipole expansion of node v. After build_multipoles a leaf of one point has no
  // record: its expansion is that point's p2m, formed again here into `scratch`.
  const Coefficients& multipole_of(std::uint32_t v, const TreeNode& node, Vec2 centre,
                                   Coefficients& scratch) const {
    if (one_point_leaves_recorded || node.child_count != 0 || node.point_count != 1)
      return multipoles[tree.record(v)];
    scratch = leaf_multipole(points.x, points.y, points.w, node, centre);
    return scratch;
  }

  // m2l from a into b, then from b into a. Each target takes one contribution, so the two may
  // be computed side by side.
  void exchange(std::uint32_t a, const TreeNode& node_a, Vec2 centre_a, std::uint32_t b,
                const TreeNode& node_b, Vec2 centre_b) const {
    Coefficients scratch_a;
    Coefficients scratch_b;
    const Coefficients& source_a = multipole_of(a, node_a, centre_a, scratch_a);
    const Coefficients& source_b = multipole_of(b, node_b, centre_b, scratch_b);
#if defined(QUORVANE_AVX_PAIRS)
    if (k_has_avx) {
      m2l_two_avx(source_a, locals[tree.record(b)], centre_a - centre_b, source_b,
                  locals[tree.record(a)], centre_b - centre_a);
      return;
    }
#endif
    m2l_into(source_a, locals[tree.record(b)], centre_a - centre_b);
    m2l_into(source_b, locals[tree.record(a)], centre_b - centre_a);
  }

  // Row chunks in order keep the plain loop's order of additions for every point: a row gains
  // from all columns in one chunk, a column loses from the rows chunk after chunk.
  void between_in_chunks(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    const std::uint64_t columns = b1 - b0;
    if (!interruptible() || (a1 - a0) * columns <= k_interrupt_block_pairs) {
      between(points, a0, a1, b0, b1);
      return;
    }
    const std::size_t rows = std::max<std::uint64_t>(1, k_interrupt_block_pairs / columns);
    for (std::size_t r = a0; r < a1; r += std::min(rows, a1 - r)) {
      (*check_interrupt)();
      between(points, r, r + std::min(rows, a1 - r), b0, b1);
    }
  }

  // All pairs of [first, end) as the triangle of its first rows, those rows against the rest,
  // then the rest: the same order of additions for every point as one plain loop.
  void within_in_chunks(std::size_t first, std::size_t end) const {
    while (interruptible() &&
           std::uint64_t{end - first} * (end - first) / 2 > k_interrupt_block_pairs) {
      if (within_one_spot(points, first, end)) return;
      const std::size_t rows = std::max<std::uint64_t>(1, k_interrupt_block_pairs / (end - first));
      (*check_interrupt)();
      within(points, first, first + rows);
      between_in_chunks(first, first + rows, first + rows, end);
      first += rows;
    }
    within(points, first, end);
  }

  void pairs_within(std::uint32_t v) const {
    const TreeNode& node = tree.nodes[v];
    if (node.child_count != 0 && node.point_count > k_direct_node_points) {
      const std::uint32_t* kids = tree.children_of(v);
      for (std::uint32_t i = 0; i < node.child_count; ++i)
        pairs_within(kids[i]);
      for (std::uint32_t i = 0; i < node.child_count; ++i)
        for (std::uint32_t j = i + 1; j < node.child_count; ++j)
          pairs_between(kids[i], kids[j]);
    } else if (node.point_count > 1) {
      within_in_chunks(node.first_point, std::size_t{node.first_point} + node.point_count);
    }
  }

  void pairs_between(std::uint32_t a, std::uint32_t b) const {
    const TreeNode& node_a = tree.nodes[a];
    const TreeNode& node_b = tree.nodes[b];
    const Vec2 centre_a = tree.centres[a];
    const Vec2 centre_b = tree.centres[b];
    const float dx = centre_a.x - centre_b.x;
    const float dy = centre_a.y - centre_b.y;
    const float r2 = ((dx * dx) + (dy * dy)) + 0.0f;
    const float m = max_num(tree.sizes[a], tree.sizes[b]);
    if (r2 > (m + m) * m) {
      if (node_a.point_count > k_direct_far_points || node_b.point_count > k_direct_far_points) {
        exchange(a, node_a, centre_a, b, node_b, centre_b);
      } else {
        direct(node_a, node_b);
      }
      return;
    }
    if (node_a.child_count != 0 && node_b.child_count != 0 &&
        (node_a.point_count > k_direct_near_points || node_b.point_count > k_direct_near_points)) {
      // Split the larger cell; the node kept whole stays the first argument.
      if (node_a.level < node_b.level) {
        const std::uint32_t* kids = tree.children_of(b);
        for (std::uint32_t i = 0; i < node_b.child_count; ++i)
          pairs_between(a, kids[i]);
      } else {
        const std::uint32_t* kids = tree.children_of(a);
        for (std::uint32_t i = 0; i < node_a.child_count; ++i)
          pairs_between(b, kids[i]);
      }
      return;
    }
    direct(node_a, node_b);
  }

  // All pairs of a point beneath a (outer, ascending) and one beneath b (inner, ascending).
  void direct(const TreeNode& a, const TreeNode& b) const {
    between_in_chunks(a.first_point, std::size_t{a.first_point} + a.point_count, b.first_point,
                      std::size_t{b.first_point} + b.point_count);
  }
};

Traversal traversal_of(const SpatialTree& tree, Expansion& expansion, PointArrays& sorted,
                       bool dense = false) {
  const TreeView view = view_of(tree, expansion, sorted, dense);
  return {view, expansion.multipoles.data(), expansion.locals.data(), pointers_of(sorted)};
}

void scatter(const PointArrays& sorted, std::span<const TreePoint> points,
             std::span<Vec2> displacements) {
  for (std::size_t t = 0; t < points.size(); ++t)
    displacements[points[t].index] = Vec2{sorted.dx[t], sorted.dy[t]};
}

}  // namespace

BinCoeff BinCoeff::create(std::size_t order) {
  BinCoeff result;
  result.reset(order);
  return result;
}

void BinCoeff::reset(std::size_t order) {
  row_length = order + 1;
  table.assign(row_length * row_length, 0.0);
  auto entry = [&](std::size_t r, std::size_t c) -> double& {
    return at(table, r * row_length + c);
  };
  for (std::size_t r = 0; r <= order; ++r) {
    entry(r, 0) = 1.0;
    entry(r, r) = 1.0;
  }
  for (std::size_t r = 2; r <= order; ++r)
    for (std::size_t c = 1; c < r; ++c)
      entry(r, c) = entry(r - 1, c - 1) + entry(r - 1, c);
}

double BinCoeff::value(std::size_t row, std::size_t col) const {
  // A column past the row would silently read the next row's entry.
  check(col < row_length, "assertion failed: col < row_length");
  check(row < table.size() / row_length, "assertion failed: row < row_count");
  return at(table, row * row_length + col);
}

void gather_points(PointArrays& sorted, std::span<const TreePoint> points,
                   std::span<const Vec2> positions, std::span<const float> node_sizes,
                   std::span<const Vec2> displacements) {
  const std::size_t n = points.size();
  // A tree's points carry every index below n once, so these bound every access.
  check(positions.size() >= n && node_sizes.size() >= n && displacements.size() >= n,
        "assertion failed: a position, size and displacement per point");
  sorted.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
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

void PointArrays::resize(std::size_t n) {
  x.resize(n);
  y.resize(n);
  weight.resize(n);
  dx.resize(n);
  dy.resize(n);
}

void repel_within(PointArrays& points, std::size_t first, std::size_t end) {
  const PointPtrs p = pointers_of(points);
  check(first <= end && end <= points.size(), "assertion failed: range within the points");
  within(p, first, end);
}

void repel_between(PointArrays& points, std::size_t a_first, std::size_t a_end, std::size_t b_first,
                   std::size_t b_end) {
  const PointPtrs p = pointers_of(points);
  check(a_first <= a_end && a_end <= points.size() && b_first <= b_end && b_end <= points.size(),
        "assertion failed: ranges within the points");
  check(a_end <= b_first || b_end <= a_first, "assertion failed: disjoint ranges");
  between(p, a_first, a_end, b_first, b_end);
}

void Expansion::setup(std::size_t n_points) {
  if (!binomials) binomials.emplace();
  binomials->reset(8);
  multipoles.resize(2 * n_points);
  locals.resize(2 * n_points);
  std::fill(multipoles.begin(), multipoles.end(), Coefficients{});
  std::fill(locals.begin(), locals.end(), Coefficients{});
}

void Expansion::p2m(Vec2 position, Vec2 centre, std::size_t v, float weight) {
  p2m_into(at(multipoles, v), position - centre, static_cast<double>(weight));
}

void Expansion::m2m(Vec2 child_centre, Vec2 parent_centre, std::size_t child, std::size_t parent) {
  check_table(binomials, {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}});
  const Coefficients a = at(multipoles, child);
  m2m_into(a, at(multipoles, parent), child_centre - parent_centre);
}

void Expansion::m2l(std::size_t source, std::size_t target, Vec2 source_centre,
                    Vec2 target_centre) {
  check_table(binomials, {{1, 0}, {2, 1}, {3, 2}, {2, 0}, {3, 1}, {4, 2}, {3, 0}, {4, 1}, {5, 2}});
  const Coefficients a = at(multipoles, source);
  m2l_into(a, at(locals, target), source_centre - target_centre);
}

void Expansion::l2l(Vec2 parent_centre, Vec2 child_centre, std::size_t parent, std::size_t child) {
  check_table(binomials, {{1, 1}, {2, 1}, {3, 1}, {2, 2}, {3, 2}, {3, 3}});
  const Coefficients b = at(locals, parent);
  l2l_into(b, at(locals, child), child_centre - parent_centre);
}

void Expansion::l2p(Vec2& displacement, Vec2 centre, Vec2 position, std::size_t v) const {
  l2p_into(at(locals, v), position - centre, displacement.x, displacement.y);
}

void Expansion::handle_pairs(const SpatialTree& tree, std::span<const Vec2> positions,
                             std::span<const float> node_sizes, std::span<Vec2> displacements,
                             std::optional<std::size_t> v) {
  const std::size_t node_index = v.value_or(tree.root());
  (void)tree.node(node_index);
  check(tree.in_tree(node_index), "assertion failed: the node lies in the tree");
  PointArrays sorted;
  gather_points(sorted, tree.points(), positions, node_sizes, displacements);
  traversal_of(tree, *this, sorted).pairs_within(static_cast<std::uint32_t>(node_index));
  scatter(sorted, tree.points(), displacements);
}

void Expansion::handle_pair(const SpatialTree& tree, std::span<const Vec2> positions,
                            std::span<const float> node_sizes, std::span<Vec2> displacements,
                            std::size_t a, std::size_t b) {
  (void)tree.node(a);
  (void)tree.node(b);
  check(tree.in_tree(a) && tree.in_tree(b), "assertion failed: the nodes lie in the tree");
  PointArrays sorted;
  gather_points(sorted, tree.points(), positions, node_sizes, displacements);
  traversal_of(tree, *this, sorted)
      .pairs_between(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  scatter(sorted, tree.points(), displacements);
}

void Expansion::prepare(std::size_t n_points) {
  if (!binomials) binomials.emplace();
  binomials->reset(8);
  // Growing from empty copies nothing, so the new storage stays unwritten until a pass writes
  // a record: the records of one-point leaves are never touched.
  for (CoefficientRecords* records : {&multipoles, &locals}) {
    if (records->capacity() < 2 * n_points) records->clear();
    records->resize(2 * n_points);
  }
}

void Expansion::build_multipoles(const SpatialTree& tree, const PointArrays& sorted) {
  const TreeView t = view_of(tree, *this, sorted, true);
  // Clears leaf v's local record and forms its multipole expansion from its points, which are
  // consecutive in sorted order, in that order. Every leaf is met once: as the root, or as the
  // child of one inner node. A leaf of one point keeps no multipole record: its expansion is
  // formed again where it is read, so a large tree's leaf records are never touched.
  const auto take_points = [&](std::uint32_t v) -> Coefficients {
    const TreeNode& leaf = t.nodes[v];
    const Coefficients m =
        leaf_multipole(sorted.x.data(), sorted.y.data(), sorted.weight.data(), leaf, t.centres[v]);
    if (leaf.point_count != 1) multipoles[t.record(v)] = m;
    locals[t.record(v)] = Coefficients{};
    return m;
  };
  const std::uint32_t root = static_cast<std::uint32_t>(tree.root());
  if (t.nodes[root].child_count == 0) take_points(root);
  // In post-order, each node's children are complete before it takes them.
  for (const std::uint32_t v : tree.inner_nodes_bottom_up()) {
    locals[t.record(v)] = Coefficients{};
    Coefficients m{};
    const std::uint32_t* kids = t.children_of(v);
    for (std::uint32_t i = 0; i < t.nodes[v].child_count; ++i) {
      const std::uint32_t c = kids[i];
      const Vec2 offset = t.centres[c] - t.centres[v];
      if (t.nodes[c].child_count == 0) {
        m2m_into(take_points(c), m, offset);
      } else {
        m2m_into(multipoles[t.record(c)], m, offset);
      }
    }
    multipoles[t.record(v)] = m;
  }
}

void Expansion::resolve_pairs(const SpatialTree& tree, PointArrays& sorted,
                              const std::function<void()>& check_interrupt) {
  Traversal traversal = traversal_of(tree, *this, sorted, true);
  traversal.check_interrupt = &check_interrupt;
  traversal.one_point_leaves_recorded = false;
  traversal.pairs_within(static_cast<std::uint32_t>(tree.root()));
}

void Expansion::evaluate_locals(const SpatialTree& tree, PointArrays& sorted) {
  const TreeView t = view_of(tree, *this, sorted, true);
  // l2p at every point, each from its leaf's local expansion once that is complete. Points go
  // two at a time where the processor allows: one waits for the next.
  const Coefficients* waiting_expansion = nullptr;
  Vec2 waiting_offset{};
  std::size_t waiting_point = 0;
  const auto evaluate_point = [&](const Coefficients& b, Vec2 offset, std::size_t i) {
#if defined(QUORVANE_AVX_PAIRS)
    if (k_has_avx) {
      if (waiting_expansion == nullptr) {
        waiting_expansion = &b;
        waiting_offset = offset;
        waiting_point = i;
        return;
      }
      l2p_two_avx(*waiting_expansion, waiting_offset, sorted.dx[waiting_point],
                  sorted.dy[waiting_point], b, offset, sorted.dx[i], sorted.dy[i]);
      waiting_expansion = nullptr;
      return;
    }
#endif
    l2p_into(b, offset, sorted.dx[i], sorted.dy[i]);
  };
  const auto evaluate_leaf = [&](std::uint32_t v) {
    const TreeNode& leaf = t.nodes[v];
    const Vec2 centre = t.centres[v];
    for (std::size_t i = leaf.first_point; i < std::size_t{leaf.first_point} + leaf.point_count;
         ++i)
      evaluate_point(locals[t.record(v)], Vec2{sorted.x[i], sorted.y[i]} - centre, i);
  };
  const std::uint32_t root = static_cast<std::uint32_t>(tree.root());
  if (t.nodes[root].child_count == 0) {
    evaluate_leaf(root);
  } else {
    // Pre-order: a node passes its local expansion to its children while they are near in
    // memory, and a leaf is evaluated as soon as its expansion is complete. Levels fall along
    // every path, so the stack holds at most 3 siblings waiting on each of 33 levels.
    std::array<std::uint32_t, 128> pending;
    std::size_t depth = 0;
    pending[depth++] = root;
    while (depth != 0) {
      const std::uint32_t v = pending[--depth];
      const std::uint32_t* kids = t.children_of(v);
      const std::uint32_t count = t.nodes[v].child_count;
      const auto offset = [&](std::uint32_t i) { return t.centres[kids[i]] - t.centres[v]; };
      std::uint32_t i = 0;
#if defined(QUORVANE_AVX_PAIRS)
      if (k_has_avx) {
        for (; i + 1 < count; i += 2)
          l2l_two_avx(locals[t.record(v)], locals[t.record(kids[i])], offset(i),
                      locals[t.record(kids[i + 1])], offset(i + 1));
      }
#endif
      for (; i < count; ++i)
        l2l_into(locals[t.record(v)], locals[t.record(kids[i])], offset(i));
      for (i = 0; i < count; ++i)
        if (t.nodes[kids[i]].child_count == 0) evaluate_leaf(kids[i]);
      for (i = count; i-- > 0;) {
        if (t.nodes[kids[i]].child_count == 0) continue;
        check(depth < pending.size(), "assertion failed: the tree's depth is bounded");
        pending[depth++] = kids[i];
      }
    }
  }
  if (waiting_expansion != nullptr)
    l2p_into(*waiting_expansion, waiting_offset, sorted.dx[waiting_point],
             sorted.dy[waiting_point]);
}

void p2p_evaluate_displacement(std::span<Vec2> displacements,
                               std::span<const spatial_tree::TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u) {
  const std::size_t i = at(points, t).index;
  const std::size_t j = at(points, u).index;
  const float s = at(node_sizes, j) + at(node_sizes, i);
  const Vec2 d = at(positions, i) - at(positions, j);
  const float r2 = d.x * d.x + d.y * d.y;
  // Softened near zero distance, so coincident nodes exert exactly 0 on each other.
  const float den = max_num(r2, s / 4.0f);
  const Vec2 f{(d.x * s) / den, (s * d.y) / den};
  at(displacements, i) += f;
  at(displacements, j) -= f;
}

}  // namespace quorvane::graph::layout::multipole
