/*
 * Expands a seed into the key and mixes key and counter into blocks of sixteen words, which the
 * header's inline readers hand out one at a time. The index starts at 16, so the first draw
 * already calls refill. uniform_index draws through the same readers, so its rejected attempts
 * advance the stream too.
 */
#include "rng.hpp"

#include <algorithm>
#include <bit>

#include "error.hpp"
#include "support/wide_product.hpp"

namespace quorvane {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

constexpr void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  std::uint64_t state = seed;
  for (auto& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
}

void Rng::refill() {
  // "expand 32-byte k", the key, the 64-bit block counter; the last two words are the nonce, 0.
  std::array<std::uint32_t, 16> input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  std::copy(key_.begin(), key_.end(), input.begin() + 4);
  input[12] = static_cast<std::uint32_t>(counter_);
  input[13] = static_cast<std::uint32_t>(counter_ >> 32);
  block_ = input;
  // Each pass makes two rounds, columns and then diagonals, so six passes give twelve.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < block_.size(); ++i)
    block_[i] += input[i];
  ++counter_;
  index_ = 0;
}

std::uint64_t Rng::uniform_index(std::uint64_t bound) {
  // A zero bound would make the shifts below as wide as the type, which is undefined.
  check(bound != 0, "assertion failed: bound > 0");
  if (bound <= 0xFFFFFFFFu) {
    const auto k = static_cast<std::uint32_t>(bound);
    // The accepted low halves span k times a power of two, so every index gets equally many words:
    // for k = 6, zone is 0xBFFFFFFF, each index has 2^29 words and a quarter of the draws are
    // retried.
    const std::uint32_t zone = (k << std::countl_zero(k)) - 1;
    for (;;) {
      const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * k;
      if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
  }
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const support::WideProduct product = support::multiply_wide(next_u64(), bound);
    if (product.low <= zone) return product.high;
  }
}

}  // namespace quorvane
