#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/points.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// Direct blocks of more pairs than this give the caller a chance to abandon the run first, so
// that a drawing collapsed into a few huge leaves still answers an interrupt within a second.
inline constexpr std::uint64_t k_chunk_pairs = std::uint64_t{1} << 22;

// Multipole and local expansions (four complex f64 coefficients each) for every node index of a
// spatial tree, and the passes of one force iteration that form, translate and evaluate them.
// Offsets are formed in f32 and widened; all expansion arithmetic is f64. Every pass runs on the
// kernels of the instruction set it is given; each set gives the same bits.
struct Expansion {
  CoefficientRecords multipoles;
  CoefficientRecords locals;
  // Direct blocks of more pairs than this are split into chunks when resolve_pairs has an
  // interrupt to call between them; the sums are the same either way.
  std::uint64_t chunk_pairs = k_chunk_pairs;

  // The passes of one force iteration over a freshly built tree, in the order the iteration needs
  // them. Node v's records are at v: the tree numbers its inner nodes together, in the order the
  // upward pass writes them. `sorted` holds the tree's points in sorted order (entry t for
  // points()[t]); its accumulators take the near-field forces and the far field.
  //
  // Sizes both sequences to 2n records without clearing them, allocating only when n grows, then
  // clears both records of every node of the tree and forms the multipoles: p2m of every point
  // into its leaf and m2m of every inner node's children into it, children before parents. A
  // leaf of a single point keeps no multipole record (the later passes form its expansion again,
  // with the same bits), so the leaves' records are only touched for the leaves of several
  // points.
  void build_multipoles(const spatial_tree::SpatialTree& tree, const PointArrays& sorted,
                        InstructionSet set = best_instruction_set());
  // Resolves every pair of points exactly once, over the records of build_multipoles: near pairs
  // directly into the accumulators, far node pairs through m2l into `locals`.
  // `check_interrupt`, when set, is called before direct blocks of more than `chunk_pairs` pairs
  // and may throw to abandon the run; it never changes a result.
  void resolve_pairs(const spatial_tree::SpatialTree& tree, PointArrays& sorted,
                     InstructionSet set = best_instruction_set(),
                     const std::function<void()>& check_interrupt = {});
  // l2l of every inner node into its children, parents before children, then l2p at every
  // point from its leaf.
  void evaluate_locals(const spatial_tree::SpatialTree& tree, PointArrays& sorted,
                       InstructionSet set = best_instruction_set());
};

}  // namespace quorvane::graph::layout::multipole::expansion
