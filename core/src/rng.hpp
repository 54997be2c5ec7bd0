#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace quorvane {

// The seeded generator of every drawing: ChaCha with 12 rounds, nonce 0, block counter from 0,
// read as consecutive little-endian 32-bit words. The 256-bit key is expanded from the 64-bit
// seed by eight PCG32 steps. Every draw of a drawing comes from one instance, in a fixed order,
// so the seed alone fixes the result.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);

  std::uint32_t next_u32() {
    if (index_ == block_.size()) refill();
    return block_[index_++];
  }

  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
  }

  // A value in [0, 1) from the top 24 bits of the next word.
  float uniform_float() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }

  // An unbiased index below `bound` (bound >= 1) by widening multiplication with rejection;
  // bounds of 2^32 and above draw two words per attempt.
  std::uint64_t uniform_index(std::uint64_t bound);

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

// Fisher-Yates from the back: for i = n-1 down to 1, swap i with an index below i+1. Fewer than
// two elements draw nothing. Works with any generator that offers `uniform_index`.
template <class Generator, class T>
void shuffle(Generator& rng, std::span<T> items) {
  for (std::size_t i = items.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(rng.uniform_index(i + 1));
    std::swap(items[i], items[j]);
  }
}

}  // namespace quorvane
