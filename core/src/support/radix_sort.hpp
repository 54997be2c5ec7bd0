#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::support {

// Stable LSD radix sort of `items` by the unsigned 64-bit key(item), 8 bits per pass, through
// `buffer` (resized as needed). Equal keys keep their order, so the result is the one of a
// stable comparison sort. A pass over a byte that every key shares would move nothing and is
// skipped. When the caller knows every key to be below 2^(8 * key_bytes), the bytes above are
// neither counted nor sorted by.
template <std::size_t key_bytes = 8, class T, class Key>
void radix_sort_by_key(std::vector<T>& items, std::vector<T>& buffer, Key key) {
  static_assert(key_bytes >= 1 && key_bytes <= 8);
  const std::size_t n = items.size();
  if (n < 2) return;
  buffer.resize(n);
  std::array<std::array<std::size_t, 256>, key_bytes> counts{};
  for (const T& item : items) {
    const std::uint64_t k = key(item);
    for (std::size_t d = 0; d < key_bytes; ++d)
      ++counts[d][(k >> (8 * d)) & 0xFF];
  }
  T* from = items.data();
  T* to = buffer.data();
  for (std::size_t d = 0; d < key_bytes; ++d) {
    const unsigned shift = static_cast<unsigned>(8 * d);
    std::array<std::size_t, 256>& offsets = counts[d];
    if (offsets[(key(from[0]) >> shift) & 0xFF] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& c : offsets) {
      const std::size_t count = c;
      c = sum;
      sum += count;
    }
    for (std::size_t i = 0; i < n; ++i)
      to[offsets[(key(from[i]) >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
}

}  // namespace quorvane::support
