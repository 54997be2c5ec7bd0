#pragma once

#include <immintrin.h>

#include "support/natural_log_sse2.hpp"

// The natural logarithm of eight f32 lanes, for the kernel unit of the 256-bit set alone: the
// integer steps on 128-bit halves, the cubic in four f64 lanes. Internal linkage, as in
// natural_log.hpp.
namespace quorvane::support {
namespace {
namespace log_detail {

struct F64x4 {
  static __m256d add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
  static __m256d sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
  static __m256d mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
  static __m256d splat(double v) { return _mm256_set1_pd(v); }
};

// Four lanes of the cubic. Entries `first` and `third` sit in one register's halves, `second` and
// `fourth` in the other's.
inline __m256d natural_log4d(__m256d z, __m256d exponent, __m256d first_third,
                             __m256d second_fourth) {
  return cubic<F64x4>(z, exponent, _mm256_unpacklo_pd(first_third, second_fourth),
                      _mm256_unpackhi_pd(first_third, second_fourth));
}

}  // namespace log_detail

// The natural logarithm of every lane of `x`, for units compiled for AVX: the integer steps run
// on 128-bit halves, which AVX alone has no 256-bit form for.
inline __m256 natural_log8(__m256 x) {
  using namespace log_detail;
  const __m128 halves[2] = {_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)};
  __m128 results[2];
  for (int h = 0; h < 2; ++h) {
    const Reduced4 r = reduce4(halves[h]);
    const auto entries = [&](int low, int high) {
      return _mm256_set_m128d(_mm_load_pd(entry_at(r.offset[high])),
                              _mm_load_pd(entry_at(r.offset[low])));
    };
    results[h] = _mm256_cvtpd_ps(natural_log4d(_mm256_cvtps_pd(r.z), _mm256_cvtepi32_pd(r.exponent),
                                               entries(0, 2), entries(1, 3)));
  }
  __m256 result = _mm256_set_m128(results[1], results[0]);
  const int special = _mm256_movemask_ps(
      _mm256_or_ps(_mm256_cmp_ps(x, _mm256_set1_ps(k_smallest_normal), _CMP_NGE_UQ),
                   _mm256_cmp_ps(x, _mm256_set1_ps(k_infinity), _CMP_NLT_UQ)));
  if (special != 0) [[unlikely]] {
    alignas(32) float lanes[8];
    alignas(32) float values[8];
    _mm256_store_ps(lanes, x);
    _mm256_store_ps(values, result);
    patch_special(lanes, values, special, 8);
    result = _mm256_load_ps(values);
  }
  return result;
}

}  // namespace
}  // namespace quorvane::support
