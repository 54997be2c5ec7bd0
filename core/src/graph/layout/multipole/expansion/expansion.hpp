#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "graph/layout/multipole/expansion/binomials.hpp"
#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/points.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// Direct blocks of more pairs than this give the caller a chance to abandon the run first, so
// that a drawing collapsed into a few huge leaves still answers an interrupt within a second.
inline constexpr std::uint64_t k_chunk_pairs = std::uint64_t{1} << 22;

// Multipole and local expansions (four complex f64 coefficients each) for every node index of a
// spatial tree, with the operators that create, translate and evaluate them. Offsets are formed
// in f32 and widened; all expansion arithmetic is f64. Every operator and pass runs on the
// kernels of `instruction_set`, chosen once per call; each set gives the same bits.
struct Expansion {
  CoefficientRecords multipoles;
  CoefficientRecords locals;
  std::optional<BinCoeff> binomials;
  InstructionSet instruction_set = best_instruction_set();
  // Direct blocks of more pairs than this are split into chunks when resolve_pairs has an
  // interrupt to call between them; the sums are the same either way.
  std::uint64_t chunk_pairs = k_chunk_pairs;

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
  // directly into `displacements`, far node pairs through m2l into `locals` (at node indices).
  void handle_pairs(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                    std::span<const float> node_sizes, std::span<Vec2> displacements,
                    std::optional<std::size_t> v = std::nullopt);
  // Resolves every pair of one point beneath a and one beneath b (neither beneath the other).
  void handle_pair(const spatial_tree::SpatialTree& tree, std::span<const Vec2> positions,
                   std::span<const float> node_sizes, std::span<Vec2> displacements, std::size_t a,
                   std::size_t b);

  // The passes of one force iteration over a freshly built tree: the per-node operations above in
  // the order the iteration needs them, with the same bits. Node v's records are at v: the tree
  // numbers its inner nodes together, in the order the upward pass writes them. `sorted` holds the
  // tree's points in sorted order (entry t for points()[t]); its accumulators take the near-field
  // forces and the far field, exactly as the per-node operators would add them into the
  // displacements of the points' nodes.
  //
  // Sizes both sequences to 2n records without clearing them, allocating only when n grows, then
  // clears both records of every node of the tree and forms the multipoles: p2m of every point
  // into its leaf and m2m of every inner node's children into it, children before parents. A
  // leaf of a single point keeps no multipole record (the later passes form its expansion again,
  // with the same bits), so the leaves' records are only touched for the leaves of several
  // points.
  void build_multipoles(const spatial_tree::SpatialTree& tree, const PointArrays& sorted);
  // handle_pairs from the root, over the records of build_multipoles. `check_interrupt`, when
  // set, is called before direct blocks of more than `chunk_pairs` pairs and may throw to
  // abandon the run; it never changes a result.
  void resolve_pairs(const spatial_tree::SpatialTree& tree, PointArrays& sorted,
                     const std::function<void()>& check_interrupt = {});
  // l2l of every inner node into its children, parents before children, then l2p at every
  // point from its leaf.
  void evaluate_locals(const spatial_tree::SpatialTree& tree, PointArrays& sorted);
};

// The pair repulsion law between the nodes at sorted positions t and u of the tree's points:
// s * d / max(|d|^2, s / 4), added to one and subtracted from the other.
void p2p_evaluate_displacement(std::span<Vec2> displacements,
                               std::span<const spatial_tree::TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u);

}  // namespace quorvane::graph::layout::multipole::expansion
