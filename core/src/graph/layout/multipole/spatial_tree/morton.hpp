#pragma once

#include <bit>
#include <cstdint>

// Inline: the tree build encodes every point in every iteration.
namespace quorvane::graph::layout::multipole::spatial_tree::morton {

namespace detail {

constexpr std::uint64_t spread(std::uint32_t coordinate) {
  std::uint64_t v = coordinate;
  v = (v | v << 16) & 0x0000FFFF0000FFFFull;
  v = (v | v << 8) & 0x00FF00FF00FF00FFull;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | v << 2) & 0x3333333333333333ull;
  v = (v | v << 1) & 0x5555555555555555ull;
  return v;
}

}  // namespace detail

// Interleaves two grid coordinates into a 64-bit Morton code: bit k of x goes to bit 2k, bit k
// of y to bit 2k + 1, so sorting by code walks the Z-order curve.
constexpr std::uint64_t encode(std::uint32_t x, std::uint32_t y) {
  return detail::spread(x) | (detail::spread(y) << 1);
}

// Compacts the bits at even positions of `code` into a 32-bit value; the inverse of encode for
// the x coordinate. Decode `code >> 1` for the y coordinate.
constexpr std::uint32_t decode(std::uint64_t code) {
  std::uint64_t v = code & 0x5555555555555555ull;
  v = (v | v >> 1) & 0x3333333333333333ull;
  v = (v | v >> 2) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | v >> 4) & 0x00FF00FF00FF00FFull;
  v = v | v >> 8;
  return static_cast<std::uint32_t>((v & 0xFFFFull) | ((v >> 16) & 0xFFFF0000ull));
}

// Returns the number of zero bits above the highest set bit, scanning down from bit 63: 0 when
// bit 63 is set, 63 for 1, and 64 for 0. (std::countl_zero is defined for 0, unlike the bare
// intrinsic.)
constexpr std::uint32_t first_set_bit(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::countl_zero(value));
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree::morton
