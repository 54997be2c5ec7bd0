#include "graph/layout/multipole/multipole.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "error.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/springs.hpp"
#include "support/freed_memory.hpp"

namespace quorvane::graph::layout::multipole {
namespace {

// Runs of edges sharing their first end with this mean length or more count as grouped.
constexpr std::size_t k_grouped_run = 5;

SpringInputs spring_inputs(std::span<const std::uint32_t> degrees,
                           std::span<const float> edge_lengths, std::span<const Edge> edges,
                           const expansion::Engine& engine) {
  SpringInputs inputs;
  inputs.degrees.resize(degrees.size());
  for (std::size_t v = 0; v < degrees.size(); ++v)
    inputs.degrees[v] = static_cast<float>(degrees[v]);
  inputs.log_lengths.resize(std::min(edges.size(), edge_lengths.size()));
  engine.logs(edge_lengths.data(), inputs.log_lengths.size(), inputs.log_lengths.data());
  std::size_t runs = 0;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    inputs.node_bound = std::max<std::size_t>(inputs.node_bound, std::size_t{std::max(a, b)} + 1);
    if (e == 0 || edges[e - 1].a != a) ++runs;
  }
  inputs.grouped = runs * k_grouped_run <= edges.size();
  inputs.all_lengths = inputs.log_lengths.size() == edges.size();
  inputs.last_run = edges.empty() ? 0 : (edges.size() - 1) / k_spring_run * k_spring_run;
  if (inputs.all_lengths) {
    const std::size_t count = edges.size() - inputs.last_run;
    for (std::size_t k = 0; k < (count + 7) / 8 * 8; ++k) {
      const std::size_t e = std::min(inputs.last_run + k, edges.size() - 1);
      inputs.last_edges[k] = edges[e];
      inputs.last_log_lengths[k] = k < count ? inputs.log_lengths[e] : 0.0f;
    }
  }
  return inputs;
}

// Adds the spring force of every edge, in edge order, on the kernels of `engine`. An end beyond
// the positions, the displacements or the degrees is an internal error, and so is a missing
// length, which is only looked for when the ends are apart.
void add_spring_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                       std::span<const Vec2> positions, const SpringInputs& inputs,
                       const expansion::Engine& engine) {
  check(inputs.node_bound <=
            std::min({displacements.size(), positions.size(), inputs.degrees.size()}),
        "assertion failed: edge ends within the node arrays");
  engine.add_springs(displacements.data(), edges.data(), edges.size(), positions.data(), inputs);
}

}  // namespace

void evaluate_edge_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                          std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                          std::span<const float> edge_lengths, expansion::InstructionSet set) {
  const expansion::Engine& engine = expansion::engine(set);
  add_spring_forces(displacements, edges, positions,
                    spring_inputs(degrees, edge_lengths, edges, engine), engine);
}

namespace {

// move_nodes on the kernels of `engine`.
float move_nodes_with(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor,
                      const expansion::Engine& engine) {
  check(displacements.size() >= positions.size(),
        "assertion failed: displacements.len() >= positions.len()");
  return engine.move(positions.data(), displacements.data(), positions.size(), factor);
}

}  // namespace

float move_nodes(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor,
                 expansion::InstructionSet set) {
  return move_nodes_with(positions, displacements, factor, expansion::engine(set));
}

void MultipoleLayout::clear_displacements(std::size_t n_nodes) {
  displacements.resize(n_nodes);
  std::fill(displacements.begin(), displacements.end(), Vec2{});
}

template <class Report>
void MultipoleLayout::apply_direct_repulsion(std::span<const Vec2> positions,
                                             const expansion::Engine& engine, Report report) {
  const std::size_t n = positions.size();
  // The sizes stay as the run set them; the coordinates come in and the sums start from zero,
  // which is what a cleared displacement would give them.
  check(pair_points.size() == n, "assertion failed: a point per node");
  const expansion::PointPtrs points{pair_points.x.data(), pair_points.y.data(),
                                    pair_points.weight.data(), pair_points.dx.data(),
                                    pair_points.dy.data()};
  displacements.resize(n);
  // The arrays hold a few dozen nodes, and the copies and clearing of every iteration would
  // otherwise cost a fair share of the repulsion itself: the kernels take several nodes to a step.
  engine.split(positions.data(), n, pair_points.x.data(), pair_points.y.data(), points.dx,
               points.dy);
  // Every pair i < j, i ascending and j ascending for each i: node i gains the force and node
  // j loses it, in exactly the order of that double loop.
  engine.repel_within(points, 0, n);
  engine.join(points.dx, points.dy, n, displacements.data());
  report(Phase::direct);
}

template <class Report>
void MultipoleLayout::apply_multipole_repulsion(std::span<const Vec2> positions,
                                                std::span<const float> node_sizes, Report report) {
  tree.build(positions, instruction_set);
  report(Phase::tree);
  const std::span<const spatial_tree::TreePoint> points = tree.points();
  const std::size_t n = points.size();
  // The tree's passes run over the points in sorted order; each node's sums see the same
  // additions in the same order wherever they are stored.
  expansion::gather_points(pair_points, points, positions, node_sizes, displacements,
                           instruction_set);
  report(Phase::other);
  expansion.build_multipoles(tree, pair_points, instruction_set);
  report(Phase::upward);
  expansion.resolve_pairs(tree, pair_points, instruction_set, check_interrupt);
  report(Phase::pairs);
  expansion.evaluate_locals(tree, pair_points, instruction_set);
  // The doubling covers the near field as well as the far field.
  for (std::size_t t = 0; t < n; ++t)
    displacements[points[t].index] = 2.0f * Vec2{pair_points.dx[t], pair_points.dy[t]};
  report(Phase::downward);
}

template <class Report>
void MultipoleLayout::iterate(const Graph& graph, std::vector<Vec2>& positions,
                              const GraphLayoutAttributes& attributes, Report report) {
  const std::size_t n = positions.size();
  // A larger level than any before would grow every scratch array, each leaving its old block
  // behind: they go first, so the new arrays start from a heap with nothing resident to spare.
  // Every iteration rebuilds the scratch contents, so nothing else changes.
  if (n >= release_nodes && displacements.capacity() < n) {
    tree = spatial_tree::SpatialTree{};
    displacements = {};
    expansion = expansion::Expansion{};
    pair_points = expansion::PointArrays{};
    support::release_freed_memory();
    report(Phase::other);
  }
  // Every pass of the run goes through the kernels of one set, chosen here.
  const expansion::Engine& engine = expansion::engine(instruction_set);
  const SpringInputs springs =
      spring_inputs(graph.collect_degrees(), attributes.edge_lengths, graph.edges(), engine);
  report(Phase::springs);

  for (std::size_t k = 0; k < edge_only_iterations; ++k) {
    if (check_interrupt) check_interrupt();
    clear_displacements(graph.n_nodes());
    report(Phase::other);
    add_spring_forces(displacements, graph.edges(), positions, springs, engine);
    report(Phase::springs);
    move_nodes_with(positions, displacements, 0.5f, engine);
    report(Phase::other);
  }

  if (n < multipole_threshold) {
    check(attributes.node_sizes.size() >= n, "assertion failed: a size per node");
    pair_points.resize(n);
    std::copy_n(attributes.node_sizes.begin(), n, pair_points.weight.begin());
  }
  float step = 1.0f;
  last_main_iterations = 0;
  // A node with a NaN coordinate gets a NaN share of every repulsion it takes part in, so when
  // every node has one, no move of the main phase can be made.
  const bool all_nan = n >= 2 && std::all_of(positions.begin(), positions.end(), [](Vec2 p) {
                         return std::isnan(p.x) || std::isnan(p.y);
                       });
  for (std::size_t k = 0; k < max_iterations && !all_nan; ++k) {
    ++last_main_iterations;
    if (check_interrupt) check_interrupt();
    step = step * cooling_factor;
    // The direct repulsion sets every displacement itself.
    if (n < multipole_threshold) {
      report(Phase::other);
      apply_direct_repulsion(positions, engine, report);
    } else {
      clear_displacements(graph.n_nodes());
      report(Phase::other);
      apply_multipole_repulsion(positions, attributes.node_sizes, report);
    }
    add_spring_forces(displacements, graph.edges(), positions, springs, engine);
    report(Phase::springs);
    const float largest_move = move_nodes_with(positions, displacements, 0.25f * step, engine);
    // A displacement with a NaN or infinite part stays one under any step, so when every node has
    // one, nothing moved and the next iteration would compute the same again.
    if (std::all_of(displacements.begin(), displacements.begin() + n,
                    [](Vec2 d) { return !std::isfinite(d.x) || !std::isfinite(d.y); }))
      break;
    // The first iterations may move little while the drawing unfolds, so the test waits.
    if (k >= 5 && largest_move / attributes.mean_edge_length < convergence_threshold) break;
  }

  centre_on_origin(positions);
  report(Phase::other);
}

void MultipoleLayout::run(const Graph& graph, std::vector<Vec2>& positions,
                          const GraphLayoutAttributes& attributes) {
  if (observer == nullptr) {
    iterate(graph, positions, attributes, [](Phase) {});
    return;
  }
  iterate(graph, positions, attributes, [this](Phase phase) { observer->phase_ended(phase); });
  observer->level_refined(graph, last_main_iterations);
}

void centre_on_origin(std::span<Vec2> positions) {
  if (positions.empty()) return;
  Vec2 sum{};
  for (const Vec2 p : positions)
    sum += p;
  const Vec2 mean = sum / static_cast<float>(positions.size());
  for (Vec2& p : positions)
    p -= mean;
}

}  // namespace quorvane::graph::layout::multipole
