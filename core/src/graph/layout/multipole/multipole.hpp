#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/expansion.hpp"
#include "graph/layout/multipole/expansion/points.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "support/freed_memory.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole {

// Force-directed refinement of one level: springs along the edges and a repulsion between all
// pairs of nodes, computed directly below `multipole_threshold` nodes and through a fast multipole
// method over a compressed quadtree from there on (close to O(n) per iteration instead of O(n^2)).
// The scratch members keep their storage across iterations and levels, so once the largest level
// has run, no iteration allocates.
struct MultipoleLayout {
  spatial_tree::SpatialTree tree;
  std::vector<Vec2> displacements;
  expansion::Expansion expansion;
  // Scratch: the points' coordinates, sizes and repulsion sums side by side, in node order on
  // the direct path and in the tree's sorted order on the multipole path.
  expansion::PointArrays pair_points;
  std::size_t max_iterations = 1000;
  std::size_t edge_only_iterations = 20;
  std::size_t multipole_threshold = 150;
  float cooling_factor = 0.999f;
  float convergence_threshold = 0.00005f;
  // Main-phase iterations of the last run, including the one whose stop test held. Only read by
  // tests and benchmarks; it never influences a result.
  std::size_t last_main_iterations = 0;
  // When set, called before every iteration; it may throw to abandon the run.
  std::function<void()> check_interrupt;
  // When set, told where the time of every run goes.
  LayoutObserver* observer = nullptr;
  // From this many nodes on, a run whose level outgrows the scratch arrays releases them and
  // hands freed heap memory back to the system before it starts. Changes no result.
  std::size_t release_nodes = support::k_release_nodes;
  // The instruction set every pass of a run takes: springs, moves, the tree, the expansions and
  // the direct repulsion. Every supported set gives the same bits.
  expansion::InstructionSet instruction_set = expansion::best_instruction_set();

  // Refines `positions` (one per node of `graph`) in place and centres them on the origin.
  // Deterministic: draws no random numbers.
  void run(const Graph& graph, std::vector<Vec2>& positions,
           const GraphLayoutAttributes& attributes);

 private:
  // The run itself, telling `report` where its time goes; without an observer `report` does
  // nothing and compiles away.
  template <class Report>
  void iterate(const Graph& graph, std::vector<Vec2>& positions,
               const GraphLayoutAttributes& attributes, Report report);
  void clear_displacements(std::size_t n_nodes);
  template <class Report>
  void apply_direct_repulsion(std::span<const Vec2> positions, const expansion::Engine& engine,
                              Report report);
  template <class Report>
  void apply_multipole_repulsion(std::span<const Vec2> positions, std::span<const float> node_sizes,
                                 Report report);
};

// Adds the spring force of every edge, in edge order, to the displacements of its two ends, each
// end's share divided by its degree. An edge whose ends coincide adds nothing (and its length is
// not read).
void evaluate_edge_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                          std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                          std::span<const float> edge_lengths,
                          expansion::InstructionSet set = expansion::best_instruction_set());

// Moves every node i by factor * displacements[i] unless that move's squared length is NaN or
// not below the largest finite f32; returns the largest squared length among the moves made (0
// if none). Fewer displacements than positions are an internal error.
float move_nodes(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor,
                 expansion::InstructionSet set = expansion::best_instruction_set());

// Subtracts the mean position, summed in index order in f32, from every position. Nothing
// happens to an empty drawing.
void centre_on_origin(std::span<Vec2> positions);

static_assert(LayoutAlgorithm<MultipoleLayout>);

}  // namespace quorvane::graph::layout::multipole
