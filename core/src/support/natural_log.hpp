#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

// The natural logarithm of f32 values, four at a time, giving the C library's `logf` result for
// every one of the 2^32 inputs: the algorithm of glibc 2.27 and later (which musl shares), the
// argument reduced to [0.7, 1.4) by its exponent and one of 16 subintervals, the rest a cubic in
// f64 rounded once to f32. A test compares it with the library's `logf` on every input, so a C
// library whose `logf` rounds differently fails there rather than in a drawing.
namespace quorvane::support {
// Internal linkage: a unit compiled for AVX2 includes this header too, and a shared inline copy
// of its functions could then run AVX2 instructions in the 128-bit path. The vector forms are in
// natural_log_sse2.hpp and natural_log_avx2.hpp, which only the kernel units include.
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

}  // namespace log_detail

// The natural logarithm of one value.
using log_detail::natural_log;

}  // namespace
}  // namespace quorvane::support
