#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "graph/layout/multipole/expansion/bin_coeff.hpp"
#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// The expansion operators one tree node at a time, for the tests: records at node indices, the
// operators of the test's table for `instruction_set` (operator_table.hpp) and the library's pair
// traversal below any node or between any two. Driven through the tree's walks, it gives the bits
// of the library's passes (Expansion), which the tests hold to it.
struct NodeExpansion {
  CoefficientRecords multipoles;
  CoefficientRecords locals;
  std::optional<BinCoeff> binomials;
  InstructionSet instruction_set = best_instruction_set();

  // Sizes both sequences to 2n zero records and rebuilds the order-8 binomial table, which the
  // translations below check before they run.
  void setup(std::size_t n_points);
  void p2m(Vec2 position, Vec2 centre, std::size_t v, float weight);
  void m2m(Vec2 child_centre, Vec2 parent_centre, std::size_t child, std::size_t parent);
  void m2l(std::size_t source, std::size_t target, Vec2 source_centre, Vec2 target_centre);
  void l2l(Vec2 parent_centre, Vec2 child_centre, std::size_t parent, std::size_t child);
  // Adds the gradient of v's local expansion at `position` to `displacement`.
  void l2p(Vec2& displacement, Vec2 centre, Vec2 position, std::size_t v) const;

  // Resolves every pair of points beneath `v` (the root when absent) exactly once: near pairs
  // directly into `displacements`, far node pairs through m2l into `locals` (at node indices),
  // reading every leaf's multipole from its record.
  void handle_pairs(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                    std::span<const float> node_sizes, std::span<Vec2> displacements,
                    std::optional<std::size_t> v = std::nullopt);
  // Resolves every pair of one point beneath a and one beneath b (neither beneath the other).
  void handle_pair(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                   std::span<const float> node_sizes, std::span<Vec2> displacements, std::size_t a,
                   std::size_t b);
};

// The pair repulsion law between the nodes at sorted positions t and u of the tree's points:
// s * d / max(|d|^2, s / 4), added to one and subtracted from the other, one pair at a time on
// the library's scalar law; the plain loop the pair blocks are held to.
void p2p_evaluate_displacement(std::span<Vec2> displacements,
                               std::span<const spatial_tree::TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u);

}  // namespace quorvane::graph::layout::multipole::expansion
