#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree {

// The sort's coding of points eight at a time: each point's grid_code, its grid coordinates
// stored at grid[index] and TreePoint{code, index, 0} written out. Counts are multiples of 8.
struct CodeKernels {
  // Points first .. first + count - 1 of `positions`, in index order, into out[0 .. count);
  // returns the bitwise or of their codes.
  std::uint64_t (*in_order)(const Vec2* positions, std::uint32_t first, std::size_t count, Vec2 min,
                            float extent, std::array<std::uint32_t, 2>* grid, TreePoint* out);
  // The points that in[0 .. count) name by index, in that order, into out[0 .. count); returns
  // false, before reading its position, when an index is not below n.
  bool (*by_index)(const Vec2* positions, std::uint32_t n, const TreePoint* in, std::size_t count,
                   Vec2 min, float extent, std::array<std::uint32_t, 2>* grid, TreePoint* out);
};

#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
// Run only where the processor supports AVX2 (wide_code_kernels).
extern const CodeKernels k_avx2_code_kernels;
#endif

// The 256-bit kernels where the processor supports AVX2, otherwise none.
const CodeKernels* wide_code_kernels();

}  // namespace quorvane::graph::layout::multipole::spatial_tree
