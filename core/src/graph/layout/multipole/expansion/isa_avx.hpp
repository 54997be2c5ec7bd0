#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/isa_sse2.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "support/compiler.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The 256-bit layer: two records or eight f32 lanes per register. Its operations are the 128-bit
// layer's on each half, under the same rounding mode and without fused multiply-add, so the bits
// never depend on the width. Only the AVX translation unit includes this header.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// Two independent complex numbers, one in each 128-bit half.
struct AvxComplex {
  static constexpr std::size_t width = 2;
  using Reg = __m256d;

  static Reg load(const Coefficients* const* records, std::size_t k) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&(*records[0])[k].re)),
                                _mm_loadu_pd(&(*records[1])[k].re), 1);
  }
  static void store(Coefficients* const* records, std::size_t k, Reg v) {
    _mm_storeu_pd(&(*records[0])[k].re, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(&(*records[1])[k].re, _mm256_extractf128_pd(v, 1));
  }
  static Reg widen(const Vec2* offsets) {
    return _mm256_cvtps_pd(_mm_setr_ps(offsets[0].x, offsets[0].y, offsets[1].x, offsets[1].y));
  }
  static Reg one() { return _mm256_set_pd(0.0, 1.0, 0.0, 1.0); }
  static Reg splat(double s) { return _mm256_set1_pd(s); }
  static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_pd(a, b); }
  static Reg div(Reg a, Reg d) { return _mm256_div_pd(a, d); }
  static Reg neg(Reg a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static Reg scale(double s, Reg a) { return _mm256_mul_pd(_mm256_set1_pd(s), a); }
  static Reg add_real(Reg a, double q) { return _mm256_add_pd(a, _mm256_set_pd(-0.0, q, -0.0, q)); }
  static Reg mul(Reg x, Reg y) {
    const Reg a = _mm256_mul_pd(x, _mm256_unpacklo_pd(y, y));
    const Reg b = _mm256_mul_pd(_mm256_shuffle_pd(x, x, 0b0101), _mm256_unpackhi_pd(y, y));
    return _mm256_blend_pd(_mm256_add_pd(a, b), _mm256_sub_pd(a, b), 0b0101);
  }
  static Reg numerator(Reg x, Reg y) {
    const Reg a = _mm256_mul_pd(x, _mm256_unpacklo_pd(y, y));
    const Reg b = _mm256_mul_pd(_mm256_shuffle_pd(x, x, 0b0101), _mm256_unpackhi_pd(y, y));
    return _mm256_blend_pd(_mm256_sub_pd(a, b), _mm256_add_pd(a, b), 0b0101);
  }
  // The horizontal sum is the same single addition of the two squares.
  static Reg norm(Reg y) {
    const Reg squares = _mm256_mul_pd(y, y);
    return _mm256_hadd_pd(squares, squares);
  }
  static Reg within(Reg v, double low, double high) {
    const Reg m = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    const Reg in = _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(low), _CMP_GE_OQ),
                                 _mm256_cmp_pd(m, _mm256_set1_pd(high), _CMP_LE_OQ));
    return _mm256_or_pd(in, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
  }
  static Reg both(Reg a, Reg b) { return _mm256_and_pd(a, b); }
  static bool all(Reg mask) { return _mm256_movemask_pd(mask) == 0b1111; }
  static void round_to_f32(Reg v, float* out) { _mm_storeu_ps(out, _mm256_cvtpd_ps(v)); }
  static Reg widen_differences(const float* x, const float* y, const Vec2* centres) {
    const __m128 c = _mm_loadu_ps(&centres[0].x);
    return _mm256_cvtps_pd(_mm_sub_ps(_mm_unpacklo_ps(load_two(x), load_two(y)), c));
  }
  static Reg widen_offsets(const Vec2* const* points, Vec2 origin) {
    const __m128 both = _mm_movelh_ps(load_two(&points[0]->x), load_two(&points[1]->x));
    return _mm256_cvtps_pd(_mm_sub_ps(both, _mm_setr_ps(origin.x, origin.y, origin.x, origin.y)));
  }
  static void add_conjugates(Reg v, float* x, float* y) {
    const __m128 rounded = _mm256_cvtpd_ps(v);
    const __m128 re = _mm_shuffle_ps(rounded, rounded, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128 im = _mm_shuffle_ps(rounded, rounded, _MM_SHUFFLE(2, 0, 3, 1));
    store_two(x, _mm_add_ps(load_two(x), re));
    store_two(y, _mm_sub_ps(load_two(y), im));
  }
  static Reg load_run(const Coefficients& record, std::size_t k) {
    return _mm256_loadu_pd(&record[k].re);
  }
  static void store_run(Coefficients& record, std::size_t k, Reg v) {
    _mm256_storeu_pd(&record[k].re, v);
  }
  // (a low, b low) and (a high, b high).
  static void transpose(Reg (&block)[width]) {
    const Reg lows = _mm256_permute2f128_pd(block[0], block[1], 0x20);
    const Reg highs = _mm256_permute2f128_pd(block[0], block[1], 0x31);
    block[0] = lows;
    block[1] = highs;
  }
  // The factor of each half is held in both its parts; the imaginary parts gain -0, which keeps
  // their bits.
  static Reg scale_each(const double* s, Reg a) {
    return _mm256_mul_pd(_mm256_set_pd(s[1], s[1], s[0], s[0]), a);
  }
  static Reg add_reals(Reg a, const double* q) {
    return _mm256_add_pd(a, _mm256_set_pd(-0.0, q[1], -0.0, q[0]));
  }

 private:
  // Two floats at an address of any alignment, into the low lanes and back.
  static __m128 load_two(const void* p) {
    return _mm_castsi128_ps(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
  }
  static void store_two(void* p, __m128 v) {
    _mm_storel_epi64(static_cast<__m128i*>(p), _mm_castps_si128(v));
  }
};

// The 128-bit lanes, plus eight-lane registers for two four-lane laws at once and for tiles of
// five to eight columns.
struct AvxLanes : Sse2Lanes {
  static constexpr bool wide = true;
  using F8 = __m256;
  using Mask8 = __m256i;
  using Sse2Lanes::add;
  using Sse2Lanes::bits;
  using Sse2Lanes::both;
  using Sse2Lanes::div;
  using Sse2Lanes::greater;
  using Sse2Lanes::interleave_high;
  using Sse2Lanes::interleave_low;
  using Sse2Lanes::less;
  using Sse2Lanes::masked;
  using Sse2Lanes::mul;
  using Sse2Lanes::shuffle;
  using Sse2Lanes::softening_max;
  using Sse2Lanes::splat_like;
  using Sse2Lanes::store;
  using Sse2Lanes::strict_max;
  using Sse2Lanes::sub;

  static F8 splat8(float s) { return _mm256_set1_ps(s); }
  static F8 zero8() { return _mm256_setzero_ps(); }
  static F8 add(F8 a, F8 b) { return _mm256_add_ps(a, b); }
  static F8 sub(F8 a, F8 b) { return _mm256_sub_ps(a, b); }
  static F8 mul(F8 a, F8 b) { return _mm256_mul_ps(a, b); }
  static F8 div(F8 a, F8 b) { return _mm256_div_ps(a, b); }
  static F8 softening_max(F8 a, F8 b) { return _mm256_max_ps(a, b); }
  static F8 splat_like(F8, float s) { return splat8(s); }
  static F8 join(F4 low, F4 high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
  }
  static F4 low(F8 v) { return _mm256_castps256_ps128(v); }
  static F4 high(F8 v) { return _mm256_extractf128_ps(v, 1); }
  // v in the lanes of `mask`, `otherwise` in the others.
  static F8 select8(Mask8 mask, F8 v, F8 otherwise) {
    return _mm256_blendv_ps(otherwise, v, _mm256_castsi256_ps(mask));
  }
  // The 4 x 4 transposition in each 128-bit half: afterwards a holds lane 0 of every input in its
  // low half and lane 4 in its high half, b lanes 1 and 5, and so on.
  static void transpose_halves(F8& a, F8& b, F8& c, F8& d) {
    const __m256 ab_low = _mm256_unpacklo_ps(a, b);
    const __m256 ab_high = _mm256_unpackhi_ps(a, b);
    const __m256 cd_low = _mm256_unpacklo_ps(c, d);
    const __m256 cd_high = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(ab_low, cd_low, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(ab_low, cd_low, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(ab_high, cd_high, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(ab_high, cd_high, _MM_SHUFFLE(3, 2, 3, 2));
  }
  // v[j] afterwards holds lane j of every input vector, lane k from the input v[k].
  static void transpose8(F8 (&v)[8]) {
    __m256 t[8];
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm256_unpacklo_ps(v[k], v[k + 1]);
      t[k + 1] = _mm256_unpackhi_ps(v[k], v[k + 1]);
    }
    __m256 u[8];
    for (int k = 0; k < 8; k += 4) {
      u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
      v[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
    }
  }
  // v with the lanes of `mask` made +0.
  static F8 clear8(Mask8 mask, F8 v) { return _mm256_andnot_ps(_mm256_castsi256_ps(mask), v); }
  // Lanes 0 .. count-1 (count 1..8) set.
  static Mask8 mask8(std::size_t count) {
    alignas(32) static constexpr std::int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                          0,  0,  0,  0,  0,  0,  0,  0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - count));
  }
  // Lanes 0 .. count-1 of p (the others as 0); masked lanes are never read.
  static F8 load8(const float* p, std::size_t count, Mask8 mask) {
    return count == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
  }
  // Plain stores of the lanes 0 .. count-1 only: some processors run a masked store as a long
  // microcoded sequence.
  static void store8(float* p, F8 v, std::size_t count, Mask8) {
    if (count == 8) {
      _mm256_storeu_ps(p, v);
    } else if (count > 4) {
      _mm_storeu_ps(p, low(v));
      store_n(p + 4, high(v), count - 4);
    } else {
      store_n(p, low(v), count);
    }
  }
  // Eight whole lanes at p, of any alignment.
  static F8 load8(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F8 v) { _mm256_storeu_ps(p, v); }
  // Lane k is ak.
  static F8 set8(float a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7) {
    return _mm256_setr_ps(a0, a1, a2, a3, a4, a5, a6, a7);
  }
  // The low halves of a and b, and their high halves, as one register each (a's in the low half).
  static F8 lows(F8 a, F8 b) { return _mm256_permute2f128_ps(a, b, 0x20); }
  static F8 highs(F8 a, F8 b) { return _mm256_permute2f128_ps(a, b, 0x31); }
  // The four-lane shuffle, interleavings, comparisons, masking and maximum of the 128-bit layer,
  // on each half.
  template <int I0, int I1, int I2, int I3>
  static F8 shuffle(F8 a, F8 b) {
    return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(I3, I2, I1, I0));
  }
  static F8 interleave_low(F8 a, F8 b) { return _mm256_unpacklo_ps(a, b); }
  static F8 interleave_high(F8 a, F8 b) { return _mm256_unpackhi_ps(a, b); }
  static Mask8 less(F8 a, F8 b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  static Mask8 greater(F8 a, F8 b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
  static F8 masked(Mask8 mask, F8 a) { return _mm256_and_ps(_mm256_castsi256_ps(mask), a); }
  static F8 strict_max(F8 a, F8 b) { return _mm256_max_ps(a, b); }

  static Mask8 both(Mask8 a, Mask8 b) {
    return _mm256_castps_si256(_mm256_and_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b)));
  }
  static int bits(Mask8 m) { return _mm256_movemask_ps(_mm256_castsi256_ps(m)); }

  // Four f64 lanes in one register.
  using D4 = __m256d;
  static D4 splat_d4(double s) { return _mm256_set1_pd(s); }
  static D4 add(D4 a, D4 b) { return _mm256_add_pd(a, b); }
  static D4 sub(D4 a, D4 b) { return _mm256_sub_pd(a, b); }
  static D4 mul(D4 a, D4 b) { return _mm256_mul_pd(a, b); }
  static D4 widen(F4 a) { return _mm256_cvtps_pd(a); }
  static D4 widen_ints(I4 a) { return _mm256_cvtepi32_pd(a); }
  static F4 narrow(D4 a) { return _mm256_cvtpd_ps(a); }
  // Entries 0 and 2 share a register, as do 1 and 3, so that one unpacking per half sorts them.
  static void gather_pairs(const double* table, I4 byte_offsets, D4& first, D4& second) {
    alignas(16) std::uint32_t offsets[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets), byte_offsets);
    const auto entry = [&](int k) {
      return _mm_load_pd(
          reinterpret_cast<const double*>(reinterpret_cast<const char*>(table) + offsets[k]));
    };
    const __m256d first_third = _mm256_set_m128d(entry(2), entry(0));
    const __m256d second_fourth = _mm256_set_m128d(entry(3), entry(1));
    first = _mm256_unpacklo_pd(first_third, second_fourth);
    second = _mm256_unpackhi_pd(first_third, second_fourth);
  }

  static F4 log(F4 x) { return support::natural_log_lanes<AvxLanes>(x); }
  static F8 log(F8 x) { return support::natural_log_lanes<AvxLanes>(x); }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
