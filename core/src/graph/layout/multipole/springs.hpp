#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "graph/graph.hpp"

namespace quorvane::graph::layout::multipole {

// The springs form the shares of this many edges at a time before adding them.
inline constexpr std::size_t k_spring_run = 256;

// What the spring forces take from the graph and its lengths, fixed for a whole run: every
// node's degree as the f32 divisor and ln of every edge length that is present. The logarithm is
// the library's own, never the C library's, whose rounding differs from one system to another; it
// is a function of its argument alone, so taking it once per run gives the bits of taking it in
// every iteration.
struct SpringInputs {
  std::vector<float> degrees;
  std::vector<float> log_lengths;
  // One past the largest edge end: the node arrays must be at least this long.
  std::size_t node_bound = 0;
  // Whether consecutive edges mostly share their first end, in runs long enough that holding
  // that end's sum in a register pays for the mispredicted branch at the end of every run.
  bool grouped = false;
  // Where every edge has a length, the last run of edges (from `last_run` on, k_spring_run or
  // fewer) padded to a whole group of eight with copies of the last edge, and their log lengths:
  // the run goes to the kernels of whole groups in one call, which on small levels is their every
  // edge, and the padding's shares are never added.
  bool all_lengths = false;
  std::size_t last_run = 0;
  std::array<Edge, k_spring_run + 8> last_edges{};
  alignas(32) std::array<float, k_spring_run + 8> last_log_lengths{};
};

}  // namespace quorvane::graph::layout::multipole
