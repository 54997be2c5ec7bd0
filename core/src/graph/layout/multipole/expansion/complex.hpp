#pragma once

#include <array>
#include <vector>

#include "support/unwritten_allocator.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// A complex f64. Products and quotients are written out (never a library's complex division,
// whose algorithm differs), so every bit is fixed.
struct Complex {
  double re = 0.0;
  double im = 0.0;
  friend constexpr bool operator==(Complex, Complex) = default;
};

// Coefficients 0..3 of a truncated expansion.
using Coefficients = std::array<Complex, 4>;

// A record is 64 bytes: stored on 64-byte boundaries, each one the tree passes touch costs one
// cache line instead of two. Records grown but never written stay unwritten.
using CoefficientRecords = std::vector<Coefficients, support::UnwrittenAllocator<Coefficients, 64>>;

}  // namespace quorvane::graph::layout::multipole::expansion
