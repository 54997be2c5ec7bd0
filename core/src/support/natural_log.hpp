#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// The natural logarithm of f32 values, four at a time, giving the C library's `logf` result for
// every one of the 2^32 inputs: the algorithm of glibc 2.27 and later (which musl shares), the
// argument reduced to [0.7, 1.4) by its exponent and one of 16 subintervals, the rest a cubic in
// f64 rounded once to f32. A test compares it with the library's `logf` on every input, so a C
// library whose `logf` rounds differently fails there rather than in a drawing.
namespace quorvane::support {
namespace log_detail {

struct Subinterval {
  double inverse_centre;
  double log_centre;
};

alignas(16) inline constexpr Subinterval k_subintervals[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
inline constexpr double k_ln2 = 0x1.62e42fefa39efp-1;
inline constexpr double k_a0 = -0x1.00ea348b88334p-2;
inline constexpr double k_a1 = 0x1.5575b0be00b6ap-2;
inline constexpr double k_a2 = -0x1.ffffef20a4123p-2;
// The bits of 0.7 rounded down to a subinterval boundary: reduced arguments start here.
inline constexpr std::uint32_t k_offset = 0x3f330000;

inline std::uint32_t bits_of(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

inline float float_of(std::uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Zero, subnormal, negative, infinite or NaN: every input outside the normal positive range.
inline bool is_special(std::uint32_t bits) {
  return bits - 0x00800000u >= 0x7f800000u - 0x00800000u;
}

// One value the plain way; also the answer for the lanes whose input is special.
inline float natural_log(float x) {
  std::uint32_t bits = bits_of(x);
  if (is_special(bits)) [[unlikely]] {
    if (bits * 2 == 0) return -std::numeric_limits<float>::infinity();
    if (bits == 0x7f800000u) return x;
    if ((bits & 0x80000000u) != 0 || bits * 2 >= 0xff000000u) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    // A subnormal: scaled into the normal range, with the scale taken off the exponent.
    bits = bits_of(x * 0x1p23f) - (23u << 23);
  }
  const std::uint32_t reduced = bits - k_offset;
  const Subinterval& s = k_subintervals[(reduced >> 19) % 16];
  const auto exponent = static_cast<std::int32_t>(reduced) >> 23;
  const double z = static_cast<double>(float_of(bits - (reduced & 0xff800000u)));
  const double r = z * s.inverse_centre - 1.0;
  const double y0 = s.log_centre + static_cast<double>(exponent) * k_ln2;
  const double r2 = r * r;
  double y = k_a1 * r + k_a2;
  y = k_a0 * r2 + y;
  y = y * r2 + (y0 + r);
  return static_cast<float>(y);
}

#if defined(__SSE2__)
// Two lanes of the cubic, in the operation order of `natural_log`.
inline __m128d natural_log2(__m128d z, __m128d exponent, __m128d first, __m128d second) {
  const __m128d inverse_centre = _mm_unpacklo_pd(first, second);
  const __m128d log_centre = _mm_unpackhi_pd(first, second);
  const __m128d r = _mm_sub_pd(_mm_mul_pd(z, inverse_centre), _mm_set1_pd(1.0));
  const __m128d y0 = _mm_add_pd(log_centre, _mm_mul_pd(exponent, _mm_set1_pd(k_ln2)));
  const __m128d r2 = _mm_mul_pd(r, r);
  __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(k_a1), r), _mm_set1_pd(k_a2));
  y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(k_a0), r2), y);
  return _mm_add_pd(_mm_mul_pd(y, r2), _mm_add_pd(y0, r));
}
#endif

#if defined(__AVX__)
// Four lanes of the cubic, in the operation order of `natural_log`. Entries `first` and `third`
// sit in one register's halves, `second` and `fourth` in the other's.
inline __m256d natural_log4d(__m256d z, __m256d exponent, __m256d first_third,
                             __m256d second_fourth) {
  const __m256d inverse_centre = _mm256_unpacklo_pd(first_third, second_fourth);
  const __m256d log_centre = _mm256_unpackhi_pd(first_third, second_fourth);
  const __m256d r = _mm256_sub_pd(_mm256_mul_pd(z, inverse_centre), _mm256_set1_pd(1.0));
  const __m256d y0 = _mm256_add_pd(log_centre, _mm256_mul_pd(exponent, _mm256_set1_pd(k_ln2)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(k_a1), r), _mm256_set1_pd(k_a2));
  y = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(k_a0), r2), y);
  return _mm256_add_pd(_mm256_mul_pd(y, r2), _mm256_add_pd(y0, r));
}
#endif

}  // namespace log_detail

#if defined(__SSE2__)
// The natural logarithm of every lane of `x`.
inline __m128 natural_log4(__m128 x) {
  using namespace log_detail;
  const __m128i bits = _mm_castps_si128(x);
  const __m128i reduced = _mm_sub_epi32(bits, _mm_set1_epi32(static_cast<int>(k_offset)));
  alignas(16) std::uint32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index),
                  _mm_and_si128(_mm_srli_epi32(reduced, 19), _mm_set1_epi32(15)));
  const __m128i exponent = _mm_srai_epi32(reduced, 23);
  const __m128 z = _mm_castsi128_ps(
      _mm_sub_epi32(bits, _mm_and_si128(reduced, _mm_set1_epi32(static_cast<int>(0xff800000u)))));
  const auto entry = [&](int lane) {
    return _mm_load_pd(&k_subintervals[index[lane]].inverse_centre);
  };
  const __m128d low = natural_log2(_mm_cvtps_pd(z), _mm_cvtepi32_pd(exponent), entry(0), entry(1));
  const __m128d high =
      natural_log2(_mm_cvtps_pd(_mm_movehl_ps(z, z)),
                   _mm_cvtepi32_pd(_mm_unpackhi_epi64(exponent, exponent)), entry(2), entry(3));
  __m128 result = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  // Unsigned bits - 2^23 >= 0x7f000000, as a signed comparison with both sides' top bit flipped.
  const __m128i flipped = _mm_xor_si128(_mm_sub_epi32(bits, _mm_set1_epi32(0x00800000)),
                                        _mm_set1_epi32(static_cast<int>(0x80000000u)));
  const int special = _mm_movemask_ps(
      _mm_castsi128_ps(_mm_cmpgt_epi32(flipped, _mm_set1_epi32(static_cast<int>(0xfeffffffu)))));
  if (special != 0) [[unlikely]] {
    alignas(16) float lanes[4];
    alignas(16) float results[4];
    _mm_store_ps(lanes, x);
    _mm_store_ps(results, result);
    for (int lane = 0; lane < 4; ++lane) {
      if ((special >> lane) & 1) results[lane] = natural_log(lanes[lane]);
    }
    result = _mm_load_ps(results);
  }
  return result;
}
#endif

#if defined(__AVX__)
// The natural logarithm of every lane of `x`, for units compiled for AVX: the integer steps run
// on 128-bit halves, which AVX alone has no 256-bit form for.
inline __m256 natural_log8(__m256 x) {
  using namespace log_detail;
  const __m128 halves[2] = {_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)};
  __m128 results[2];
  int special = 0;
  for (int h = 0; h < 2; ++h) {
    const __m128i bits = _mm_castps_si128(halves[h]);
    const __m128i reduced = _mm_sub_epi32(bits, _mm_set1_epi32(static_cast<int>(k_offset)));
    alignas(16) std::uint32_t index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index),
                    _mm_and_si128(_mm_srli_epi32(reduced, 19), _mm_set1_epi32(15)));
    const __m128i exponent = _mm_srai_epi32(reduced, 23);
    const __m128 z = _mm_castsi128_ps(
        _mm_sub_epi32(bits, _mm_and_si128(reduced, _mm_set1_epi32(static_cast<int>(0xff800000u)))));
    const auto entries = [&](int low, int high) {
      return _mm256_set_m128d(_mm_load_pd(&k_subintervals[index[high]].inverse_centre),
                              _mm_load_pd(&k_subintervals[index[low]].inverse_centre));
    };
    results[h] = _mm256_cvtpd_ps(natural_log4d(_mm256_cvtps_pd(z), _mm256_cvtepi32_pd(exponent),
                                               entries(0, 2), entries(1, 3)));
    // As in natural_log4: unsigned bits - 2^23 >= 0x7f000000, compared signed with the top bits
    // flipped.
    const __m128i flipped = _mm_xor_si128(_mm_sub_epi32(bits, _mm_set1_epi32(0x00800000)),
                                          _mm_set1_epi32(static_cast<int>(0x80000000u)));
    special |= _mm_movemask_ps(_mm_castsi128_ps(
                   _mm_cmpgt_epi32(flipped, _mm_set1_epi32(static_cast<int>(0xfeffffffu)))))
               << (4 * h);
  }
  __m256 result = _mm256_set_m128(results[1], results[0]);
  if (special != 0) [[unlikely]] {
    alignas(32) float lanes[8];
    alignas(32) float values[8];
    _mm256_store_ps(lanes, x);
    _mm256_store_ps(values, result);
    for (int lane = 0; lane < 8; ++lane) {
      if ((special >> lane) & 1) values[lane] = natural_log(lanes[lane]);
    }
    result = _mm256_load_ps(values);
  }
  return result;
}
#endif

}  // namespace quorvane::support
