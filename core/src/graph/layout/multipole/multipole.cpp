#include "graph/layout/multipole/multipole.hpp"

#include <cmath>

#include "error.hpp"

namespace quorvane::graph::layout::multipole {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

float squared_length(Vec2 v) {
  return v.x * v.x + v.y * v.y;
}

// Moves node i by d unless the move is NaN or overflows; returns whether it moved.
bool try_move(std::vector<Vec2>& positions, std::size_t i, Vec2 d) {
  if (!(squared_length(d) < k_largest_finite)) return false;
  at(positions, i) += d;
  return true;
}

}  // namespace

void evaluate_edge_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                          std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                          std::span<const float> edge_lengths) {
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    const Vec2 d = at(positions, b) - at(positions, a);
    const float r2 = d.x * d.x + d.y * d.y;
    if (!(r2 > 0.0f)) continue;
    const float c = (0.5f * logf(r2) - logf(at(edge_lengths, e))) * 0.25f;
    const Vec2 f = (c * d) * 0.5f;
    at(displacements, a) += f / static_cast<float>(at(degrees, a));
    at(displacements, b) -= f / static_cast<float>(at(degrees, b));
  }
}

void MultipoleLayout::clear_displacements(std::size_t n_nodes) {
  displacements.resize(n_nodes);
  std::fill(displacements.begin(), displacements.end(), Vec2{});
}

void MultipoleLayout::apply_direct_repulsion(std::span<const Vec2> positions,
                                             std::span<const float> node_sizes) {
  const std::size_t n = positions.size();
  check(node_sizes.size() >= n, "assertion failed: node_sizes.len() >= positions.len()");
  check(displacements.size() >= n, "assertion failed: displacements.len() >= positions.len()");
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const float s = node_sizes[i] + node_sizes[j];
      const Vec2 d = positions[i] - positions[j];
      const float r2 = d.x * d.x + d.y * d.y;
      const Vec2 f = (s * d) / max_num(r2, s / 4.0f);
      displacements[i] += f;
      displacements[j] -= f;
    }
  }
}

void MultipoleLayout::apply_multipole_repulsion(std::span<const Vec2> positions,
                                                std::span<const float> node_sizes) {
  tree.build(positions);
  expansion.setup(positions.size());
  tree.traverse_bottom_up([&](std::size_t v) {
    const spatial_tree::TreeNode& node = tree.node(v);
    const Vec2 centre = tree.centre(v);
    if (node.child_count == 0) {
      for (std::size_t p = node.first_point; p < node.first_point + node.point_count; ++p) {
        const std::uint32_t i = tree.point(p).index;
        expansion.p2m(at(positions, i), centre, v, at(node_sizes, i));
      }
      return;
    }
    for (const std::uint32_t child : tree.children_of(v))
      expansion.m2m(tree.centre(child), centre, child, v);
  });
  expansion.handle_pairs(tree, positions, node_sizes, displacements);
  tree.traverse_top_down([&](std::size_t v) {
    const Vec2 centre = tree.centre(v);
    for (const std::uint32_t child : tree.children_of(v))
      expansion.l2l(centre, tree.centre(child), v, child);
  });
  for (const spatial_tree::TreePoint& point : tree.points()) {
    Vec2& displacement = at(displacements, point.index);
    expansion.l2p(displacement, tree.centre(point.leaf), at(positions, point.index), point.leaf);
    displacement = 2.0f * displacement;
  }
}

void MultipoleLayout::run(const Graph& graph, std::vector<Vec2>& positions,
                          const GraphLayoutAttributes& attributes) {
  const std::size_t n = positions.size();
  const std::vector<std::uint32_t> degrees = graph.collect_degrees();

  for (std::size_t k = 0; k < edge_only_iterations; ++k) {
    if (check_interrupt) check_interrupt();
    clear_displacements(graph.n_nodes());
    evaluate_edge_forces(displacements, graph.edges(), positions, degrees, attributes.edge_lengths);
    for (std::size_t i = 0; i < n; ++i)
      try_move(positions, i, 0.5f * at(displacements, i));
  }

  float step = 1.0f;
  last_main_iterations = 0;
  for (std::size_t k = 0; k < max_iterations; ++k) {
    ++last_main_iterations;
    if (check_interrupt) check_interrupt();
    clear_displacements(graph.n_nodes());
    step = step * cooling_factor;
    if (n < multipole_threshold) {
      apply_direct_repulsion(positions, attributes.node_sizes);
    } else {
      apply_multipole_repulsion(positions, attributes.node_sizes);
    }
    evaluate_edge_forces(displacements, graph.edges(), positions, degrees, attributes.edge_lengths);
    float largest_move = 0.0f;
    const float scale = 0.25f * step;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec2 d = scale * at(displacements, i);
      if (try_move(positions, i, d)) largest_move = max_num(largest_move, squared_length(d));
    }
    // The first iterations may move little while the drawing unfolds, so the test waits.
    if (k >= 5 && largest_move / attributes.mean_edge_length < convergence_threshold) break;
  }

  if (n == 0) return;
  Vec2 sum{};
  for (const Vec2 p : positions)
    sum += p;
  const Vec2 mean = sum / static_cast<float>(n);
  for (Vec2& p : positions)
    p -= mean;
}

}  // namespace quorvane::graph::layout::multipole
