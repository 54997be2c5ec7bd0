#pragma once

#include <cstddef>

#include "graph/graph.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole {

// Kernels of the springs, the moves and the small levels' copies compiled for an instruction set
// wider than the library's baseline, eight edges or four nodes to a step. They give the bits of
// the 128-bit kernels in multipole.cpp.
struct SpringKernels {
  // For edges [0, n), n a multiple of 8, each with a length: shares[4e .. 4e + 4) is f / degree(a)
  // (x, y), which a gains, and f / degree(b), which b loses; -0 and +0 for ends that are not
  // apart. Every end is within `positions` and `degree`.
  void (*shares)(const Edge* edges, std::size_t n, const Vec2* positions, const float* degree,
                 const float* log_lengths, float* shares);
  // out[i] = logf(in[i]) for i in [0, n), n a multiple of 8.
  void (*logs)(const float* in, std::size_t n, float* out);
  // move_nodes for nodes [0, n), n a multiple of 4: the same moves, and the largest squared
  // length among them (0 if none).
  float (*move)(Vec2* positions, const Vec2* displacements, std::size_t n, float factor);
  // For nodes [0, n), n >= 8: x and y of every position, and dx and dy cleared.
  void (*split)(const Vec2* positions, std::size_t n, float* x, float* y, float* dx, float* dy);
  // For nodes [0, n), n >= 8: sums[i] = (dx[i], dy[i]).
  void (*join)(const float* dx, const float* dy, std::size_t n, Vec2* sums);
};

#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
// Run only where the processor supports AVX (expansion::supported).
extern const SpringKernels k_avx_spring_kernels;
#endif

// The kernels the springs run on: the 256-bit ones where the library has them and the processor
// supports AVX, otherwise none.
const SpringKernels* wide_spring_kernels();

}  // namespace quorvane::graph::layout::multipole
