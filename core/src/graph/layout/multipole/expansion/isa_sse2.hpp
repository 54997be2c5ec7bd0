#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/two_halves.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The 128-bit layer: the scalar layer's operations on SSE2 registers, lane by lane. Sums of two
// products are commutative, so the pairs of parts may be summed in either order; the two parts of
// a complex number are merged by moving lanes, never by arithmetic.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// One complex number (re, im) per register.
struct Sse2Complex {
  static constexpr std::size_t width = 1;
  using Reg = __m128d;

  static Reg load(const Coefficients* const* records, std::size_t k) {
    return _mm_loadu_pd(&(*records[0])[k].re);
  }
  static void store(Coefficients* const* records, std::size_t k, Reg v) {
    _mm_storeu_pd(&(*records[0])[k].re, v);
  }
  static Reg load_run(const Coefficients& record, std::size_t k) {
    return _mm_loadu_pd(&record[k].re);
  }
  static void store_run(Coefficients& record, std::size_t k, Reg v) {
    _mm_storeu_pd(&record[k].re, v);
  }
  static void transpose(Reg (&)[width]) {}
  static Reg widen(const Vec2* offsets) {
    // One 64-bit move brings both coordinates in; setting four lanes would shuffle them.
    return _mm_cvtps_pd(load_two(&offsets[0].x));
  }
  static Reg widen_differences(const float* x, const float* y, const Vec2* centres) {
    return _mm_cvtps_pd(
        _mm_sub_ps(_mm_unpacklo_ps(_mm_load_ss(x), _mm_load_ss(y)), load_two(&centres[0].x)));
  }
  static Reg widen_offsets(const Vec2* const* points, Vec2 origin) {
    // The two subtractions on their own leave the origin in memory for every point.
    const Vec2 offset[1] = {{points[0]->x - origin.x, points[0]->y - origin.y}};
    return widen(offset);
  }
  static Reg one() { return _mm_set_pd(0.0, 1.0); }
  static Reg splat(double s) { return _mm_set1_pd(s); }
  static Reg add(Reg a, Reg b) { return _mm_add_pd(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_pd(a, b); }
  static Reg div(Reg a, Reg d) { return _mm_div_pd(a, d); }
  static Reg neg(Reg a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
  static Reg scale(double s, Reg a) { return _mm_mul_pd(_mm_set1_pd(s), a); }
  static Reg add_real(Reg a, double q) { return _mm_add_sd(a, _mm_set_sd(q)); }
  static Reg scale_each(const double* s, Reg a) { return scale(s[0], a); }
  static Reg add_reals(Reg a, const double* q) { return add_real(a, q[0]); }
  static Reg mul(Reg x, Reg y) {
    const Reg a = _mm_mul_pd(x, _mm_unpacklo_pd(y, y));  // x.re y.re, x.im y.re
    const Reg b =
        _mm_mul_pd(_mm_shuffle_pd(x, x, 1), _mm_unpackhi_pd(y, y));  // x.im y.im, x.re y.im
    return _mm_move_sd(_mm_add_pd(a, b), _mm_sub_pd(a, b));
  }
  static Reg numerator(Reg x, Reg y) {
    const Reg a = _mm_mul_pd(x, _mm_unpacklo_pd(y, y));
    const Reg b = _mm_mul_pd(_mm_shuffle_pd(x, x, 1), _mm_unpackhi_pd(y, y));
    return _mm_move_sd(_mm_sub_pd(a, b), _mm_add_pd(a, b));
  }
  static Reg norm(Reg y) {
    const Reg s = _mm_mul_pd(y, y);
    const Reg n = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
    return _mm_unpacklo_pd(n, n);
  }
  static Reg within(Reg v, double low, double high) {
    const Reg m = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    const Reg in =
        _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(low)), _mm_cmple_pd(m, _mm_set1_pd(high)));
    return _mm_or_pd(in, _mm_cmpeq_pd(v, _mm_setzero_pd()));
  }
  static Reg both(Reg a, Reg b) { return _mm_and_pd(a, b); }
  static bool all(Reg mask) { return _mm_movemask_pd(mask) == 0b11; }
  static void round_to_f32(Reg v, float* out) {
    // One IEEE rounding of each part, infinities beyond the f32 range included.
    const __m128 rounded = _mm_cvtpd_ps(v);
    out[0] = _mm_cvtss_f32(rounded);
    out[1] = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 1));
  }
  static void add_conjugates(Reg v, float* x, float* y) {
    const __m128 rounded = _mm_cvtpd_ps(v);
    x[0] = x[0] + _mm_cvtss_f32(rounded);
    y[0] = y[0] - _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 1));
  }

 private:
  // Two floats at an address of any alignment, into the low lanes (the others 0).
  static __m128 load_two(const float* p) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
};

// Four f32 lanes per register; masks are registers of all-ones or all-zero lanes.
struct Sse2Lanes : TwoHalves<Sse2Lanes, __m128> {
  using Halves = TwoHalves<Sse2Lanes, __m128>;
  using Halves::add;
  using Halves::div;
  using Halves::mul;
  using Halves::softening_max;
  using Halves::splat_like;
  using Halves::sub;
  static constexpr bool wide = false;
  using F4 = __m128;
  using Mask = __m128;

  static F4 splat(float s) { return _mm_set1_ps(s); }
  static F4 first_only(float s) { return _mm_set_ss(s); }
  static float first(F4 a) { return _mm_cvtss_f32(a); }
  static F4 zero() { return _mm_setzero_ps(); }
  // Register to memory without a detour; the lanes past `count` load as 0.
  static F4 load_n(const float* p, std::size_t count) {
    if (count == 4) return _mm_loadu_ps(p);
    if (count == 1) return _mm_load_ss(p);
    std::int64_t pair = 0;
    std::memcpy(&pair, p, sizeof pair);
    const __m128 low = _mm_castsi128_ps(_mm_cvtsi64_si128(pair));
    return count == 2 ? low : _mm_movelh_ps(low, _mm_load_ss(p + 2));
  }
  static void store_n(float* p, F4 v, std::size_t count) {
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
  static F4 add(F4 a, F4 b) { return _mm_add_ps(a, b); }
  static F4 sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
  static F4 mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
  static F4 div(F4 a, F4 b) { return _mm_div_ps(a, b); }
  // a where a > b, else b (b whenever either is NaN): the pair law's divisor (see pair_force).
  static F4 softening_max(F4 a, F4 b) { return _mm_max_ps(a, b); }
  static F4 splat_like(F4, float s) { return splat(s); }
  static F4 add_first(F4 total, F4 b) { return _mm_add_ss(total, b); }
  static F4 sub_first(F4 total, F4 b) { return _mm_sub_ss(total, b); }
  template <int I0, int I1, int I2, int I3>
  static F4 shuffle(F4 a, F4 b) {
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(I3, I2, I1, I0));
  }
  template <int J>
  static F4 lane(F4 a) {
    return _mm_shuffle_ps(a, a, _MM_SHUFFLE(J, J, J, J));
  }
  static void transpose(F4& a, F4& b, F4& c, F4& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
  static Mask lanes(std::size_t from, std::size_t to) {
    return _mm_andnot_ps(lanes_below(from), lanes_below(to));
  }
  static F4 blend(Mask mask, F4 changed, F4 kept) {
    return _mm_or_ps(_mm_and_ps(mask, changed), _mm_andnot_ps(mask, kept));
  }
  // Lanes 0 .. k-1 set.
  static Mask lanes_below(std::size_t k) {
    alignas(16) static constexpr std::uint32_t masks[5][4] = {
        {0, 0, 0, 0}, {~0u, 0, 0, 0}, {~0u, ~0u, 0, 0}, {~0u, ~0u, ~0u, 0}, {~0u, ~0u, ~0u, ~0u}};
    return _mm_load_ps(reinterpret_cast<const float*>(masks[k]));
  }
  static F4 interleave_low(F4 a, F4 b) { return _mm_unpacklo_ps(a, b); }
  static F4 interleave_high(F4 a, F4 b) { return _mm_unpackhi_ps(a, b); }
  static int bits(Mask m) { return _mm_movemask_ps(m); }
  static F4 masked(Mask mask, F4 a) { return _mm_and_ps(mask, a); }

  static F4 load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F4 a) { _mm_storeu_ps(p, a); }
  // One 64-bit move per pair: setting four lanes would shuffle them.
  static F4 load_pairs(const float* a, const float* b) {
    const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(b));
  }
  static F4 set(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
  static Mask less(F4 a, F4 b) { return _mm_cmplt_ps(a, b); }
  static Mask greater(F4 a, F4 b) { return _mm_cmpgt_ps(a, b); }
  static Mask greater_equal(F4 a, F4 b) { return _mm_cmpge_ps(a, b); }
  // MINPS and MAXPS are these folds' steps: the second operand unless the first is beyond it.
  static F4 strict_min(F4 a, F4 b) { return _mm_min_ps(a, b); }
  static F4 strict_max(F4 a, F4 b) { return _mm_max_ps(a, b); }

  using I4 = __m128i;
  static I4 splat_ints(std::uint32_t s) { return _mm_set1_epi32(static_cast<int>(s)); }
  static I4 set_ints(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return _mm_setr_epi32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
                          static_cast<int>(d));
  }
  static I4 as_ints(F4 a) { return _mm_castps_si128(a); }
  static F4 as_floats(I4 a) { return _mm_castsi128_ps(a); }
  static I4 mask_ints(Mask mask) { return _mm_castps_si128(mask); }
  // CVTTPS2DQ: 0x80000000 outside the range.
  static I4 truncate_ints(F4 a) { return _mm_cvttps_epi32(a); }
  static I4 add_ints(I4 a, I4 b) { return _mm_add_epi32(a, b); }
  static I4 and_ints(I4 a, I4 b) { return _mm_and_si128(a, b); }
  static I4 or_ints(I4 a, I4 b) { return _mm_or_si128(a, b); }
  static I4 xor_ints(I4 a, I4 b) { return _mm_xor_si128(a, b); }
  template <int N>
  static I4 shift_left(I4 a) {
    return _mm_slli_epi32(a, N);
  }

  static Mask both(Mask a, Mask b) { return _mm_and_ps(a, b); }

  static I4 load_n_ints(const std::uint32_t* p, std::size_t count) {
    if (count == 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (count == 1) return _mm_cvtsi32_si128(static_cast<int>(p[0]));
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return count == 2 ? low : _mm_unpacklo_epi64(low, _mm_cvtsi32_si128(static_cast<int>(p[2])));
  }
  static I4 sub_ints(I4 a, I4 b) { return _mm_sub_epi32(a, b); }
  template <int N>
  static I4 shift_right(I4 a) {
    return _mm_srli_epi32(a, N);
  }
  static I4 zip_low_ints(I4 a, I4 b) { return _mm_unpacklo_epi32(a, b); }
  static I4 zip_high_ints(I4 a, I4 b) { return _mm_unpackhi_epi32(a, b); }
  static void transpose_ints(I4& a, I4& b, I4& c, I4& d) {
    const I4 ab_low = _mm_unpacklo_epi32(a, b);
    const I4 ab_high = _mm_unpackhi_epi32(a, b);
    const I4 cd_low = _mm_unpacklo_epi32(c, d);
    const I4 cd_high = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab_low, cd_low);
    b = _mm_unpackhi_epi64(ab_low, cd_low);
    c = _mm_unpacklo_epi64(ab_high, cd_high);
    d = _mm_unpackhi_epi64(ab_high, cd_high);
  }
  static void store_ints(void* p, I4 a) { _mm_storeu_si128(static_cast<__m128i*>(p), a); }
  static void store_pairs_ints(std::uint32_t* a, std::uint32_t* b, I4 v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a), v);
    _mm_storeh_pd(reinterpret_cast<double*>(b), _mm_castsi128_pd(v));
  }
  template <int N>
  static I4 shift_right_signed(I4 a) {
    return _mm_srai_epi32(a, N);
  }
  // The count goes in a register, which the compiler shares between two shifts by one count.
  static I4 shift_right_by(I4 a, std::uint32_t count) {
    return _mm_srl_epi32(a, _mm_cvtsi32_si128(static_cast<int>(count)));
  }
  static I4 shift_left_by(I4 a, std::uint32_t count) {
    return _mm_sll_epi32(a, _mm_cvtsi32_si128(static_cast<int>(count)));
  }
  static F4 to_floats(I4 a) { return _mm_cvtepi32_ps(a); }

  // Lanes 0 and 1 in `low`, 2 and 3 in `high`.
  struct D4 {
    __m128d low;
    __m128d high;
  };
  static D4 splat_d4(double s) { return {_mm_set1_pd(s), _mm_set1_pd(s)}; }
  static D4 add(D4 a, D4 b) { return {_mm_add_pd(a.low, b.low), _mm_add_pd(a.high, b.high)}; }
  static D4 sub(D4 a, D4 b) { return {_mm_sub_pd(a.low, b.low), _mm_sub_pd(a.high, b.high)}; }
  static D4 mul(D4 a, D4 b) { return {_mm_mul_pd(a.low, b.low), _mm_mul_pd(a.high, b.high)}; }
  static D4 widen(F4 a) { return {_mm_cvtps_pd(a), _mm_cvtps_pd(_mm_movehl_ps(a, a))}; }
  static D4 widen_ints(I4 a) {
    return {_mm_cvtepi32_pd(a), _mm_cvtepi32_pd(_mm_unpackhi_epi64(a, a))};
  }
  static F4 narrow(D4 a) { return _mm_movelh_ps(_mm_cvtpd_ps(a.low), _mm_cvtpd_ps(a.high)); }
  // The offsets pass through memory: four loads of an offset each address an entry directly,
  // where moving each lane into a general register takes a shuffle too.
  static void gather_pairs(const double* table, I4 byte_offsets, D4& first, D4& second) {
    alignas(16) std::uint32_t offsets[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets), byte_offsets);
    const auto entry = [&](int k) {
      return _mm_load_pd(
          reinterpret_cast<const double*>(reinterpret_cast<const char*>(table) + offsets[k]));
    };
    const __m128d e0 = entry(0), e1 = entry(1), e2 = entry(2), e3 = entry(3);
    first = {_mm_unpacklo_pd(e0, e1), _mm_unpacklo_pd(e2, e3)};
    second = {_mm_unpackhi_pd(e0, e1), _mm_unpackhi_pd(e2, e3)};
  }

  static F4 log(F4 x) { return support::natural_log_lanes<Sse2Lanes>(x); }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
