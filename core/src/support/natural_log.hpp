#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "support/compiler.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(QUORVANE_SSE2)
#include <emmintrin.h>
#endif

// The natural logarithm of f32 values, four at a time, giving the C library's `logf` result for
// every one of the 2^32 inputs: the algorithm of glibc 2.27 and later (which musl shares), the
// argument reduced to [0.7, 1.4) by its exponent and one of 16 subintervals, the rest a cubic in
// f64 rounded once to f32. A test checks all 2^32 results against fixed hashes of those logf
// results, whatever the local C library's logf gives.
namespace quorvane::support {
// Internal linkage: a unit compiled for AVX includes this header too, and a shared inline copy
// of its functions could then run AVX instructions in the 128-bit path.
namespace {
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

#if defined(QUORVANE_SSE2)
// f64 lane operations for the cubic below, one overload per register width.
inline __m128d add(__m128d a, __m128d b) {
  return _mm_add_pd(a, b);
}
inline __m128d sub(__m128d a, __m128d b) {
  return _mm_sub_pd(a, b);
}
inline __m128d mul(__m128d a, __m128d b) {
  return _mm_mul_pd(a, b);
}
inline __m128d splat(__m128d, double v) {
  return _mm_set1_pd(v);
}
#if defined(__AVX__)
inline __m256d add(__m256d a, __m256d b) {
  return _mm256_add_pd(a, b);
}
inline __m256d sub(__m256d a, __m256d b) {
  return _mm256_sub_pd(a, b);
}
inline __m256d mul(__m256d a, __m256d b) {
  return _mm256_mul_pd(a, b);
}
inline __m256d splat(__m256d, double v) {
  return _mm256_set1_pd(v);
}
#endif

// The cubic of every lane, in the operation order of `natural_log`.
template <class D>
inline D cubic(D z, D exponent, D inverse_centre, D log_centre) {
  const D r = sub(mul(z, inverse_centre), splat(z, 1.0));
  const D y0 = add(log_centre, mul(exponent, splat(z, k_ln2)));
  const D r2 = mul(r, r);
  D y = add(mul(splat(z, k_a1), r), splat(z, k_a2));
  y = add(mul(splat(z, k_a0), r2), y);
  return add(mul(y, r2), add(y0, r));
}

// Two lanes of the cubic, their table entries one in each of `first` and `second`.
inline __m128d natural_log2(__m128d z, __m128d exponent, __m128d first, __m128d second) {
  return cubic(z, exponent, _mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second));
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
#endif

#if defined(__AVX__)
// Four lanes of the cubic. Entries `first` and `third` sit in one register's halves, `second` and
// `fourth` in the other's.
inline __m256d natural_log4d(__m256d z, __m256d exponent, __m256d first_third,
                             __m256d second_fourth) {
  return cubic(z, exponent, _mm256_unpacklo_pd(first_third, second_fourth),
               _mm256_unpackhi_pd(first_third, second_fourth));
}
#endif

}  // namespace log_detail

// The natural logarithm of one value.
using log_detail::natural_log;

#if defined(QUORVANE_SSE2)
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
#endif

#if defined(__AVX__)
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
#endif

}  // namespace
}  // namespace quorvane::support
