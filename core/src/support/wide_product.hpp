#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#endif

namespace quorvane::support {

// The 128-bit product of two 64-bit values, as its two halves.
struct WideProduct {
  std::uint64_t high;
  std::uint64_t low;
};

// The product from 32-bit halves, for a compiler with neither a 128-bit integer type nor an
// intrinsic for the instruction. Integer products are exact, so every form gives the same halves.
constexpr WideProduct multiply_wide_portable(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_low = a & 0xffffffffu;
  const std::uint64_t a_high = a >> 32;
  const std::uint64_t b_low = b & 0xffffffffu;
  const std::uint64_t b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t low_high = a_low * b_high;
  // At most (2^32 - 1) + (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1: no carry is lost.
  const std::uint64_t middle = (low_low >> 32) + (high_low & 0xffffffffu) + low_high;
  return {a_high * b_high + (high_low >> 32) + (middle >> 32),
          (middle << 32) | (low_low & 0xffffffffu)};
}

inline WideProduct multiply_wide(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  // An extension, named as one so that -Wpedantic accepts it.
  __extension__ using U128 = unsigned __int128;
  const U128 product = static_cast<U128>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#elif defined(_MSC_VER) && defined(_M_X64)
  std::uint64_t high;
  const std::uint64_t low = _umul128(a, b, &high);
  return {high, low};
#elif defined(_MSC_VER) && defined(_M_ARM64)
  return {__umulh(a, b), a * b};
#else
  return multiply_wide_portable(a, b);
#endif
}

}  // namespace quorvane::support
