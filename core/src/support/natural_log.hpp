#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "support/compiler.hpp"

// The natural logarithm of f32 values, one at a time or a register of lanes at a time, giving the C
// library's `logf` result for every one of the 2^32 inputs: the algorithm of glibc 2.27 and later
// (which musl shares), the argument reduced to [0.7, 1.4) by its exponent and one of 16
// subintervals, the rest a cubic in f64 rounded once to f32. A test compares it with the library's
// `logf` on every input, so a C library whose `logf` rounds differently fails there rather than in
// a drawing.
namespace quorvane::support {
// Internal linkage: a unit compiled for AVX2 includes this header too, and a shared inline copy
// of its functions could then run AVX2 instructions in the 128-bit path. The vector form is a
// template over an instruction set's lane layer (expansion/isa_*.hpp), whose `log` it is.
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

// The layers' gather_pairs reads an entry as two adjacent doubles at a multiple of 16 bytes.
static_assert(sizeof(Subinterval) == 16);

// The smallest normal f32's predecessor and infinity: a lane is special unless it lies strictly
// between them, which every NaN, negative, zero and subnormal input fails, as is_special's bits
// do.
inline constexpr float k_largest_subnormal = 0x1.fffffcp-127f;
inline constexpr float k_infinity = std::numeric_limits<float>::infinity();

// natural_log's steps on four lanes of a layer L, the cubic in f64 lanes, for normal positive
// inputs; other lanes get a value that natural_log_lanes replaces.
template <class L>
QUORVANE_ALWAYS_INLINE typename L::F4 normal_log(typename L::F4 x) {
  using I4 = typename L::I4;
  using D4 = typename L::D4;
  const I4 bits = L::as_ints(x);
  const I4 reduced = L::sub_ints(bits, L::splat_ints(k_offset));
  // The subinterval as the byte offset of its table entry: an entry's 16 bytes are beyond an
  // address's scale, so the index comes out of the shift already multiplied.
  const I4 offsets = L::and_ints(L::template shift_right<19 - 4>(reduced), L::splat_ints(15u << 4));
  D4 inverse_centre;
  D4 log_centre;
  L::gather_pairs(&k_subintervals[0].inverse_centre, offsets, inverse_centre, log_centre);
  const D4 exponent = L::widen_ints(L::template shift_right_signed<23>(reduced));
  const D4 z =
      L::widen(L::as_floats(L::sub_ints(bits, L::and_ints(reduced, L::splat_ints(0xff800000u)))));
  const D4 r = L::sub(L::mul(z, inverse_centre), L::splat_d4(1.0));
  const D4 y0 = L::add(log_centre, L::mul(exponent, L::splat_d4(k_ln2)));
  const D4 r2 = L::mul(r, r);
  D4 y = L::add(L::mul(L::splat_d4(k_a1), r), L::splat_d4(k_a2));
  y = L::add(L::mul(L::splat_d4(k_a0), r2), y);
  return L::narrow(L::add(L::mul(y, r2), L::add(y0, r)));
}

// Eight lanes, where the layer has them, as two halves of four.
template <class L>
QUORVANE_ALWAYS_INLINE typename L::F8 normal_log(typename L::F8 x) {
  return L::join(normal_log<L>(L::low(x)), normal_log<L>(L::high(x)));
}

// A whole register of the first argument's width, loaded from p.
template <class L>
typename L::F4 load_like(typename L::F4, const float* p) {
  return L::load(p);
}
template <class L>
typename L::F8 load_like(typename L::F8, const float* p) {
  return L::load8(p);
}

}  // namespace log_detail

// The natural logarithm of one value.
using log_detail::natural_log;

// The natural logarithm of every lane of x, a register of layer L (F4, or F8 where L has it):
// natural_log's result lane for lane. The lanes are computed together, and the rare special ones
// again one at a time.
template <class L, class V>
QUORVANE_ALWAYS_INLINE V natural_log_lanes(V x) {
  using namespace log_detail;
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  constexpr int all = (1 << lanes) - 1;
  V result = normal_log<L>(x);
  const int normal = L::bits(L::both(L::greater(x, L::splat_like(x, k_largest_subnormal)),
                                     L::less(x, L::splat_like(x, k_infinity))));
  if (normal != all) [[unlikely]] {
    alignas(V) float inputs[lanes];
    alignas(V) float values[lanes];
    L::store(inputs, x);
    L::store(values, result);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (((normal >> lane) & 1) == 0) values[lane] = natural_log(inputs[lane]);
    }
    result = load_like<L>(x, values);
  }
  return result;
}

// out[i] = natural_log(in[i]) for i in [0, n), through layer L's `log`: eight lanes at a time
// where L has them, then four, then one.
template <class L>
void natural_logs(const float* in, std::size_t n, float* out) {
  std::size_t i = 0;
  if constexpr (L::wide) {
    for (const std::size_t end = n / 8 * 8; i < end; i += 8)
      L::store(out + i, L::log(L::load8(in + i)));
  }
  for (const std::size_t end = n / 4 * 4; i < end; i += 4)
    L::store(out + i, L::log(L::load(in + i)));
  for (; i < n; ++i)
    out[i] = natural_log(in[i]);
}

}  // namespace
}  // namespace quorvane::support
