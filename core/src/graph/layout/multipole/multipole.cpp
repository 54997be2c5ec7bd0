#include "graph/layout/multipole/multipole.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.hpp"
#include "support/freed_memory.hpp"

namespace quorvane::graph::layout::multipole {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

float squared_length(Vec2 v) {
  return v.x * v.x + v.y * v.y;
}

// What the spring forces take from the graph and its lengths, fixed for a whole run: every
// node's degree as the f32 divisor and ln of every edge length that is present. logf is a
// function of its argument alone, so taking it once per run gives the bits of taking it in
// every iteration.
struct SpringInputs {
  std::vector<float> degrees;
  std::vector<float> log_lengths;
  // One past the largest edge end: the node arrays must be at least this long.
  std::size_t node_bound = 0;
  // Scratch of every evaluation: each edge's force factor, set only where its ends are apart.
  std::vector<float> factors;
};

SpringInputs spring_inputs(std::span<const std::uint32_t> degrees,
                           std::span<const float> edge_lengths, std::span<const Edge> edges) {
  SpringInputs inputs;
  inputs.degrees.resize(degrees.size());
  for (std::size_t v = 0; v < degrees.size(); ++v)
    inputs.degrees[v] = static_cast<float>(degrees[v]);
  inputs.log_lengths.resize(std::min(edges.size(), edge_lengths.size()));
  for (std::size_t e = 0; e < inputs.log_lengths.size(); ++e)
    inputs.log_lengths[e] = logf(edge_lengths[e]);
  for (const auto [a, b] : edges)
    inputs.node_bound = std::max<std::size_t>(inputs.node_bound, std::size_t{std::max(a, b)} + 1);
  inputs.factors.resize(edges.size());
  return inputs;
}

// Adds the spring force of every edge, in edge order. An end beyond the positions, the
// displacements or the degrees is an internal error, and so is a missing length, which is only
// looked for when the ends are apart.
//
// The logarithms come first in a pass of their own: around a library call the accumulation
// would keep its state in memory, and the second pass, which adds into the ends in edge order,
// has no call left in it.
void add_spring_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                       std::span<const Vec2> positions, SpringInputs& inputs) {
  check(inputs.node_bound <=
            std::min({displacements.size(), positions.size(), inputs.degrees.size()}),
        "assertion failed: edge ends within the node arrays");
  check(inputs.factors.size() == edges.size(), "assertion failed: a factor per edge");
  Vec2* const disp = displacements.data();
  const Vec2* const pos = positions.data();
  const float* const degree = inputs.degrees.data();
  float* const factor = inputs.factors.data();
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const Vec2 d = pos[edges[e].b] - pos[edges[e].a];
    const float r2 = d.x * d.x + d.y * d.y;
    if (r2 > 0.0f) factor[e] = (0.5f * logf(r2) - at(inputs.log_lengths, e)) * 0.25f;
  }
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    const Vec2 d = pos[b] - pos[a];
    if (!(d.x * d.x + d.y * d.y > 0.0f)) continue;
    const Vec2 f = (factor[e] * d) * 0.5f;
#if defined(__SSE2__)
    // f / degree(a) and f / degree(b) as four lanes of one division: the same four quotients.
    alignas(16) float share[4];
    _mm_store_ps(share, _mm_div_ps(_mm_setr_ps(f.x, f.y, f.x, f.y),
                                   _mm_setr_ps(degree[a], degree[a], degree[b], degree[b])));
    disp[a] += Vec2{share[0], share[1]};
    disp[b] -= Vec2{share[2], share[3]};
#else
    disp[a] += f / degree[a];
    disp[b] -= f / degree[b];
#endif
  }
}

// Moves every node i by factor * displacements[i] unless that move is NaN or overflows, and
// returns the largest squared length among the moves made (0 if none).
float move_nodes(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor) {
  check(displacements.size() >= positions.size(),
        "assertion failed: displacements.len() >= positions.len()");
  const std::size_t n = positions.size();
  float largest = 0.0f;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two nodes per register, x and y side by side. Every lane makes the scalar rule's operations
  // (y² + x² is x² + y², as addition commutes), and a node that does not move keeps its position
  // untouched rather than gaining a zero, which would turn -0 into +0. Squared lengths are never
  // NaN or -0 where they count, so their largest does not depend on the order it is taken in.
  const __m128 scale = _mm_set1_ps(factor);
  const __m128 limit = _mm_set1_ps(k_largest_finite);
  __m128 most = _mm_setzero_ps();
  static_assert(sizeof(Vec2) == 2 * sizeof(float));
  for (; i + 2 <= n; i += 2) {
    float* const pos = reinterpret_cast<float*>(positions.data() + i);
    const __m128 d =
        _mm_mul_ps(scale, _mm_loadu_ps(reinterpret_cast<const float*>(displacements.data() + i)));
    const __m128 squares = _mm_mul_ps(d, d);
    const __m128 length =
        _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128 moves = _mm_cmplt_ps(length, limit);
    const __m128 p = _mm_loadu_ps(pos);
    _mm_storeu_ps(pos, _mm_or_ps(_mm_and_ps(moves, _mm_add_ps(p, d)), _mm_andnot_ps(moves, p)));
    most = _mm_max_ps(most, _mm_and_ps(moves, length));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, most);
  largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
  for (; i < n; ++i) {
    const Vec2 d = factor * displacements[i];
    const float length = squared_length(d);
    if (!(length < k_largest_finite)) continue;
    positions[i] += d;
    largest = max_num(largest, length);
  }
  return largest;
}

}  // namespace

void evaluate_edge_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                          std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                          std::span<const float> edge_lengths) {
  SpringInputs inputs = spring_inputs(degrees, edge_lengths, edges);
  add_spring_forces(displacements, edges, positions, inputs);
}

void MultipoleLayout::clear_displacements(std::size_t n_nodes) {
  displacements.resize(n_nodes);
  std::fill(displacements.begin(), displacements.end(), Vec2{});
}

template <class Report>
void MultipoleLayout::apply_direct_repulsion(std::span<const Vec2> positions,
                                             std::span<const float> node_sizes, Report report) {
  const std::size_t n = positions.size();
  expansion::gather_points(pair_points, positions, node_sizes, displacements);
  // Every pair i < j, i ascending and j ascending for each i: node i gains the force and node
  // j loses it, in exactly the order of that double loop.
  expansion::repel_within(pair_points, 0, n, expansion.instruction_set);
  for (std::size_t i = 0; i < n; ++i)
    displacements[i] = Vec2{pair_points.dx[i], pair_points.dy[i]};
  report(Phase::direct);
}

template <class Report>
void MultipoleLayout::apply_multipole_repulsion(std::span<const Vec2> positions,
                                                std::span<const float> node_sizes, Report report) {
  tree.build(positions);
  report(Phase::tree);
  const std::span<const spatial_tree::TreePoint> points = tree.points();
  const std::size_t n = points.size();
  // The tree's passes run over the points in sorted order; each node's sums see the same
  // additions in the same order wherever they are stored.
  expansion::gather_points(pair_points, points, positions, node_sizes, displacements);
  report(Phase::other);
  expansion.build_multipoles(tree, pair_points);
  report(Phase::upward);
  expansion.resolve_pairs(tree, pair_points, check_interrupt);
  report(Phase::pairs);
  expansion.evaluate_locals(tree, pair_points);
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
  SpringInputs springs =
      spring_inputs(graph.collect_degrees(), attributes.edge_lengths, graph.edges());
  report(Phase::springs);

  for (std::size_t k = 0; k < edge_only_iterations; ++k) {
    if (check_interrupt) check_interrupt();
    clear_displacements(graph.n_nodes());
    report(Phase::other);
    add_spring_forces(displacements, graph.edges(), positions, springs);
    report(Phase::springs);
    move_nodes(positions, displacements, 0.5f);
    report(Phase::other);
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
    clear_displacements(graph.n_nodes());
    step = step * cooling_factor;
    report(Phase::other);
    if (n < multipole_threshold) {
      apply_direct_repulsion(positions, attributes.node_sizes, report);
    } else {
      apply_multipole_repulsion(positions, attributes.node_sizes, report);
    }
    add_spring_forces(displacements, graph.edges(), positions, springs);
    report(Phase::springs);
    const float largest_move = move_nodes(positions, displacements, 0.25f * step);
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
