#pragma once

#include <emmintrin.h>

#include "support/natural_log.hpp"

// The natural logarithm of four f32 lanes, for the kernel units of the 128-bit and 256-bit sets:
// natural_log's operations lane for lane, the cubic in f64 lanes. Internal linkage, as in
// natural_log.hpp.
namespace quorvane::support {
namespace {
namespace log_detail {

// f64 lane operations for the cubic below, one struct per register width.
struct F64x2 {
  static __m128d add(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
  static __m128d sub(__m128d a, __m128d b) { return _mm_sub_pd(a, b); }
  static __m128d mul(__m128d a, __m128d b) { return _mm_mul_pd(a, b); }
  static __m128d splat(double v) { return _mm_set1_pd(v); }
};

// The cubic of every lane, in the operation order of `natural_log`.
template <class F, class D>
inline D cubic(D z, D exponent, D inverse_centre, D log_centre) {
  const D r = F::sub(F::mul(z, inverse_centre), F::splat(1.0));
  const D y0 = F::add(log_centre, F::mul(exponent, F::splat(k_ln2)));
  const D r2 = F::mul(r, r);
  D y = F::add(F::mul(F::splat(k_a1), r), F::splat(k_a2));
  y = F::add(F::mul(F::splat(k_a0), r2), y);
  return F::add(F::mul(y, r2), F::add(y0, r));
}

// Two lanes of the cubic, their table entries one in each of `first` and `second`.
inline __m128d natural_log2(__m128d z, __m128d exponent, __m128d first, __m128d second) {
  return cubic<F64x2>(z, exponent, _mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second));
}

// The integer steps of four lanes: each lane's subinterval, as the byte offset of its table
// entry (an entry's 16 bytes are beyond an address's scale), its exponent and its argument
// reduced to [0.7, 1.4).
struct Reduced4 {
  alignas(16) std::uint32_t offset[4];
  __m128i exponent;
  __m128 z;
};

static_assert(sizeof(Subinterval) == 16);

inline Reduced4 reduce4(__m128 x) {
  Reduced4 reduced4;
  const __m128i bits = _mm_castps_si128(x);
  const __m128i reduced = _mm_sub_epi32(bits, _mm_set1_epi32(static_cast<int>(k_offset)));
  _mm_store_si128(reinterpret_cast<__m128i*>(reduced4.offset),
                  _mm_and_si128(_mm_srli_epi32(reduced, 19 - 4), _mm_set1_epi32(15 << 4)));
  reduced4.exponent = _mm_srai_epi32(reduced, 23);
  reduced4.z = _mm_castsi128_ps(
      _mm_sub_epi32(bits, _mm_and_si128(reduced, _mm_set1_epi32(static_cast<int>(0xff800000u)))));
  return reduced4;
}

// The table entry at a byte offset from reduce4.
inline const double* entry_at(std::uint32_t offset) {
  return &reinterpret_cast<const Subinterval*>(reinterpret_cast<const char*>(k_subintervals) +
                                               offset)
              ->inverse_centre;
}

// The smallest normal f32 and infinity: a lane is special unless it lies in [smallest, infinity),
// which every NaN, negative, zero and subnormal input fails, as is_special's bits do.
inline constexpr float k_smallest_normal = 0x1p-126f;
inline constexpr float k_infinity = std::numeric_limits<float>::infinity();

inline int special_lanes4(__m128 x) {
  return _mm_movemask_ps(_mm_or_ps(_mm_cmpnge_ps(x, _mm_set1_ps(k_smallest_normal)),
                                   _mm_cmpnlt_ps(x, _mm_set1_ps(k_infinity))));
}

// Replaces values[lane] by the plain result for every lane of `special`.
inline void patch_special(const float* inputs, float* values, int special, int lanes) {
  for (int lane = 0; lane < lanes; ++lane) {
    if ((special >> lane) & 1) values[lane] = natural_log(inputs[lane]);
  }
}

}  // namespace log_detail

// The natural logarithm of every lane of `x`.
inline __m128 natural_log4(__m128 x) {
  using namespace log_detail;
  const Reduced4 r = reduce4(x);
  const auto entry = [&](int lane) { return _mm_load_pd(entry_at(r.offset[lane])); };
  const __m128d low =
      natural_log2(_mm_cvtps_pd(r.z), _mm_cvtepi32_pd(r.exponent), entry(0), entry(1));
  const __m128d high =
      natural_log2(_mm_cvtps_pd(_mm_movehl_ps(r.z, r.z)),
                   _mm_cvtepi32_pd(_mm_unpackhi_epi64(r.exponent, r.exponent)), entry(2), entry(3));
  __m128 result = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  const int special = special_lanes4(x);
  if (special != 0) [[unlikely]] {
    alignas(16) float lanes[4];
    alignas(16) float results[4];
    _mm_store_ps(lanes, x);
    _mm_store_ps(results, result);
    patch_special(lanes, results, special, 4);
    result = _mm_load_ps(results);
  }
  return result;
}

}  // namespace
}  // namespace quorvane::support
