#pragma once

#include <cstdint>

namespace quorvane::graph::layout::multipole::spatial_tree::morton {

// Interleaves two grid coordinates into a 64-bit Morton code: bit k of x goes to bit 2k, bit k
// of y to bit 2k + 1, so sorting by code walks the Z-order curve.
std::uint64_t encode(std::uint32_t x, std::uint32_t y);

// Compacts the bits at even positions of `code` into a 32-bit value; the inverse of encode for
// the x coordinate. Decode `code >> 1` for the y coordinate.
std::uint32_t decode(std::uint64_t code);

// Returns the number of zero bits above the highest set bit, scanning down from bit 63: 0 when
// bit 63 is set, 63 for 1, and 64 for 0.
std::uint32_t first_set_bit(std::uint64_t value);

}  // namespace quorvane::graph::layout::multipole::spatial_tree::morton
