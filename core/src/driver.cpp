#include "driver.hpp"

#include <algorithm>

#include "box_packing.hpp"
#include "error.hpp"
#include "graph/layout/multipole/multipole.hpp"
#include "support/freed_memory.hpp"
#include "support/interrupt.hpp"

namespace quorvane {
namespace {

using graph::Edge;
using graph::Graph;

constexpr std::uint64_t k_default_seed = 42;

// Where each group starts when `n_items` items are laid out group after group: group g takes
// slots start[g] .. start[g + 1]. `key_of(i)` is item i's group, below `n_groups`.
template <class KeyOf>
std::vector<std::size_t> group_starts(std::size_t n_items, std::size_t n_groups, KeyOf key_of,
                                      const support::InterruptCheck& check_interrupt) {
  std::vector<std::size_t> start(n_groups + 1, 0);
  for (std::size_t i = 0; i < n_items; ++i) {
    support::poll_interrupt(check_interrupt, i);
    ++at(start, std::size_t{key_of(i)} + 1);
  }
  for (std::size_t g = 0; g < n_groups; ++g) {
    support::poll_interrupt(check_interrupt, g);
    start[g + 1] += start[g];
  }
  return start;
}

}  // namespace

ConnectedHierarchy build_connected_hierarchy(Graph graph, std::optional<std::uint64_t> seed,
                                             std::optional<std::vector<float>> lengths,
                                             graph::layout::LayoutObserver* observer,
                                             const support::InterruptCheck& check_interrupt) {
  using graph::layout::Phase;
  ConnectedHierarchy built{Rng(seed.value_or(k_default_seed)), {}};
  auto attributes =
      graph::layout::GraphLayoutAttributes::create(graph, std::nullopt, std::move(lengths));
  // Start points that the hierarchy overwrites unread; only their draws matter, as every later
  // draw comes after them.
  for (std::uint32_t v = 0; v < graph.n_nodes(); ++v) {
    support::poll_interrupt(check_interrupt, v);
    built.rng.uniform_float();
    built.rng.uniform_float();
  }
  graph::layout::report_phase(observer, Phase::placement);
  built.hierarchy.build(built.rng, std::move(graph), std::move(attributes));
  graph::layout::report_phase(observer, Phase::coarsening);
  return built;
}

std::vector<Vec2> layout_connected_graph(Graph graph, LayoutProps props) {
  // A lone node ends exactly at the origin whatever its draws: it feels no force (a self-loop's
  // ends coincide) and centring subtracts its own position. Its generator is its own, so skipping
  // the draws changes nothing else.
  if (graph.n_nodes() == 1) return {Vec2{}};

  const std::uint32_t n_nodes = graph.n_nodes();
  ConnectedHierarchy built =
      build_connected_hierarchy(std::move(graph), props.random_seed, std::move(props.lengths),
                                props.observer, props.check_interrupt);
  if (n_nodes >= props.release_nodes) support::release_freed_memory();
  graph::layout::multipole::MultipoleLayout algorithm;
  algorithm.check_interrupt = std::move(props.check_interrupt);
  algorithm.observer = props.observer;
  algorithm.release_nodes = props.release_nodes;
  algorithm.instruction_set = props.instruction_set;
  std::vector<Vec2> positions(n_nodes);
  built.hierarchy.run(algorithm, built.rng, positions, props.observer, props.release_nodes);
  return positions;
}

std::vector<Vec2> layout_disconnected_graph(const Graph& graph, std::size_t n_components,
                                            const std::vector<std::uint32_t>& components,
                                            LayoutProps props, std::vector<Vec2> storage) {
  // Flat arrays grouped by component instead of a vector per component: with a million isolated
  // nodes the allocations would cost more than the drawings.
  const std::size_t n_nodes = graph.n_nodes();
  const auto component_of = [&](std::size_t v) { return at(components, v); };
  const support::InterruptCheck& check_interrupt = props.check_interrupt;
  const std::vector<std::size_t> node_start =
      group_starts(n_nodes, n_components, component_of, check_interrupt);
  std::vector<std::size_t> cursor(node_start.begin(), node_start.end() - 1);
  // Component k's nodes in ascending order; a node's place among them is its local index.
  std::vector<std::uint32_t> grouped_nodes(n_nodes);
  std::vector<std::uint32_t> local_index(n_nodes, 0);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    support::poll_interrupt(check_interrupt, v);
    const std::size_t k = component_of(v);
    local_index[v] = static_cast<std::uint32_t>(cursor[k] - node_start[k]);
    grouped_nodes[cursor[k]++] = static_cast<std::uint32_t>(v);
  }

  // Every edge in local indices, and its length, grouped the same way and in edge order within
  // a component. Lengths are read in edge order, so a short list fails at its first missing entry.
  const auto edges = graph.edges();
  const std::vector<std::size_t> edge_start = group_starts(
      edges.size(), n_components, [&](std::size_t i) { return component_of(edges[i].a); },
      check_interrupt);
  cursor.assign(edge_start.begin(), edge_start.end() - 1);
  std::vector<Edge> local_edges(edges.size());
  std::vector<float> local_lengths(props.lengths ? edges.size() : 0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    support::poll_interrupt(check_interrupt, i);
    const auto [a, b] = edges[i];
    const std::size_t slot = cursor[component_of(a)]++;
    local_edges[slot] = {at(local_index, a), at(local_index, b)};
    if (props.lengths) local_lengths[slot] = at(*props.lengths, i);
  }

  // Every drawing in the grouped node order.
  std::vector<Vec2> drawn(n_nodes);
  for (std::size_t k = 0; k < n_components; ++k) {
    if (check_interrupt) check_interrupt();
    const std::size_t n_local = node_start[k + 1] - node_start[k];
    // A lone node is drawn at the origin, whatever its self-loop and lengths.
    if (n_local == 1) continue;
    const auto first_edge = static_cast<std::ptrdiff_t>(edge_start[k]);
    const auto end_edge = static_cast<std::ptrdiff_t>(edge_start[k + 1]);
    Graph local = graph::expect_graph(Graph::create(
        static_cast<std::uint32_t>(n_local),
        std::vector<Edge>(local_edges.begin() + first_edge, local_edges.begin() + end_edge)));
    std::optional<std::vector<float>> lengths;
    if (props.lengths) {
      lengths.emplace(local_lengths.begin() + first_edge, local_lengths.begin() + end_edge);
    }
    graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
    const std::vector<Vec2> positions = layout_connected_graph(
        std::move(local), LayoutProps{props.random_seed, std::move(lengths), props.check_interrupt,
                                      props.observer, props.release_nodes, props.instruction_set});
    check(positions.size() == n_local, "assertion failed: positions.len() == n_local");
    std::copy(positions.begin(), positions.end(),
              drawn.begin() + static_cast<std::ptrdiff_t>(node_start[k]));
  }
  pack_drawings(drawn, node_start, check_interrupt);

  std::vector<Vec2> result = std::move(storage);
  result.assign(n_nodes, Vec2{});
  for (std::size_t j = 0; j < n_nodes; ++j) {
    support::poll_interrupt(check_interrupt, j);
    result[grouped_nodes[j]] = drawn[j];
  }
  graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
  return result;
}

}  // namespace quorvane
