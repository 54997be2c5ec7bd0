#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "support/interrupt.hpp"

namespace quorvane::support {

// Stable LSD radix sort of `items` by the unsigned 64-bit key(item), `digit_bits` bits per pass
// (8 unless given), through `buffer` (resized as needed). Equal keys keep their order, so the
// result is the one of a stable comparison sort. A pass over a digit that every key shares would
// move nothing and is skipped. When the caller knows every key to be below 2^(8 * key_bytes),
// the bits above are neither counted nor sorted by. Wider digits take fewer passes over the
// items but more counters to sum, which pays from about a thousand items; digits wider than a
// byte count in 32 bits (the items must number fewer than 2^32) and on the heap, as their
// counters would take much of a small thread stack. `check_interrupt`, when set, runs every
// k_items_between_checks items of each pass; what it throws leaves the items in some order.
template <std::size_t key_bytes = 8, std::size_t digit_bits = 8, class T, class Key>
void radix_sort_by_key(std::vector<T>& items, std::vector<T>& buffer, Key key,
                       const InterruptCheck& check_interrupt = {}) {
  static_assert(key_bytes >= 1 && key_bytes <= 8);
  static_assert(digit_bits >= 1 && digit_bits <= 16);
  constexpr std::size_t passes = (8 * key_bytes + digit_bits - 1) / digit_bits;
  constexpr std::size_t radix = std::size_t{1} << digit_bits;
  constexpr std::uint64_t digit_mask = radix - 1;
  using Count = std::conditional_t<(digit_bits > 8), std::uint32_t, std::size_t>;
  const std::size_t n = items.size();
  if (n < 2) return;
  check(digit_bits <= 8 || n <= 0xFFFFFFFF, "assertion failed: counts fit their width");
  buffer.resize(n);
  using Counts = std::array<std::array<Count, radix>, passes>;
  auto storage = [] {
    if constexpr (digit_bits > 8)
      return std::vector<Counts>(1);
    else
      return std::array<Counts, 1>{};
  }();
  Counts& counts = storage[0];
  // Each pass in stretches of items with a check between them; the inner loops stay plain.
  const auto in_stretches = [&](auto visit) {
    for (std::size_t begin = 0; begin < n; begin += k_items_between_checks) {
      if (check_interrupt) check_interrupt();
      const std::size_t end = std::min(n, begin + k_items_between_checks);
      for (std::size_t i = begin; i < end; ++i)
        visit(i);
    }
  };
  in_stretches([&](std::size_t i) {
    const std::uint64_t k = key(items[i]);
    for (std::size_t d = 0; d < passes; ++d)
      ++counts[d][(k >> (digit_bits * d)) & digit_mask];
  });
  T* from = items.data();
  T* to = buffer.data();
  for (std::size_t d = 0; d < passes; ++d) {
    const unsigned shift = static_cast<unsigned>(digit_bits * d);
    std::array<Count, radix>& offsets = counts[d];
    if (offsets[(key(from[0]) >> shift) & digit_mask] == n) continue;
    Count sum = 0;
    for (Count& c : offsets) {
      const Count count = c;
      c = sum;
      sum += count;
    }
    in_stretches(
        [&](std::size_t i) { to[offsets[(key(from[i]) >> shift) & digit_mask]++] = from[i]; });
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
}

}  // namespace quorvane::support
