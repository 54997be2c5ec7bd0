#include "graph/layout/multipole/spatial_tree/morton.hpp"

#include <bit>

namespace quorvane::graph::layout::multipole::spatial_tree::morton {

namespace {

std::uint64_t spread(std::uint32_t coordinate) {
  std::uint64_t v = coordinate;
  v = (v | v << 16) & 0x0000FFFF0000FFFFull;
  v = (v | v << 8) & 0x00FF00FF00FF00FFull;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | v << 2) & 0x3333333333333333ull;
  v = (v | v << 1) & 0x5555555555555555ull;
  return v;
}

}  // namespace

std::uint64_t encode(std::uint32_t x, std::uint32_t y) {
  return spread(x) | (spread(y) << 1);
}

std::uint32_t decode(std::uint64_t code) {
  std::uint64_t v = code & 0x5555555555555555ull;
  v = (v | v >> 1) & 0x3333333333333333ull;
  v = (v | v >> 2) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | v >> 4) & 0x00FF00FF00FF00FFull;
  v = v | v >> 8;
  return static_cast<std::uint32_t>((v & 0xFFFFull) | ((v >> 16) & 0xFFFF0000ull));
}

// std::countl_zero is defined for 0 (it gives the width, 64), unlike the bare intrinsic.
std::uint32_t first_set_bit(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::countl_zero(value));
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree::morton
