#include "graph/graph.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "error.hpp"
#include "support/radix_sort.hpp"

namespace quorvane::graph {
namespace {

// The two ends of an edge in either orientation, smaller end in the high half.
std::uint64_t pair_key(NodeId a, NodeId b) {
  return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}

struct KeyedEdge {
  std::uint64_t key = 0;
  std::size_t index = 0;
};

// The first edge, by index, that joins the same two nodes as an earlier one, with that earlier
// edge's index: {j, i}, or nothing when all are distinct. The edges are sorted by key with a
// stable sort, so each group of equal keys lists its edges by index: its second edge is the first
// repeat in it, and its first edge is the one a growing table of seen edges would have held.
std::optional<std::pair<std::size_t, std::size_t>> first_repeat(
    std::span<const Edge> edges, const support::InterruptCheck& check_interrupt) {
  const std::size_t m = edges.size();
  if (m < 2) return std::nullopt;
  std::vector<KeyedEdge> keyed(m);
  for (std::size_t i = 0; i < m; ++i) {
    support::poll_interrupt(check_interrupt, i);
    keyed[i] = {pair_key(edges[i].a, edges[i].b), i};
  }
  std::vector<KeyedEdge> buffer;
  support::radix_sort_by_key(
      keyed, buffer, [](const KeyedEdge& e) { return e.key; }, check_interrupt);
  const KeyedEdge* const from = keyed.data();
  std::optional<std::pair<std::size_t, std::size_t>> first;
  for (std::size_t k = 1; k < m; ++k) {
    support::poll_interrupt(check_interrupt, k);
    // from[k] repeats the first edge of its group.
    if (from[k].key != from[k - 1].key || (k >= 2 && from[k - 2].key == from[k].key)) continue;
    if (!first || from[k].index < first->second) first = {from[k - 1].index, from[k].index};
  }
  return first;
}

}  // namespace

std::variant<Graph, std::string> Graph::create(std::uint32_t n_nodes, std::vector<Edge> edges,
                                               const support::InterruptCheck& check_interrupt) {
  // The first failing edge decides. An edge that repeats an earlier one fails as a repeat before
  // its ends are tested, so the ends are only tested on the edges before the first repeat.
  const auto repeat = first_repeat(edges, check_interrupt);
  const std::size_t tested = repeat ? repeat->second : edges.size();
  for (std::size_t i = 0; i < tested; ++i) {
    support::poll_interrupt(check_interrupt, i);
    for (const NodeId x : {edges[i].a, edges[i].b}) {
      if (x >= n_nodes) {
        return "Edge " + std::to_string(i) + " references node " + std::to_string(x) +
               ", which does not exist.";
      }
    }
  }
  if (repeat) {
    return "Only undirected graphs are allowed. Edges " + std::to_string(repeat->first) + " and " +
           std::to_string(repeat->second) + " have the same start and end nodes.";
  }
  return Graph(n_nodes, std::move(edges));
}

Adjacency collect_adjacency(std::size_t n_nodes, std::span<const Edge> edges) {
  Adjacency adjacency(n_nodes);
  for (const auto [a, b] : edges) {
    at(adjacency, a).push_back(b);
    at(adjacency, b).push_back(a);
  }
  return adjacency;
}

Adjacency Graph::collect_adjacency() const {
  return graph::collect_adjacency(n_nodes_, edges_);
}

std::vector<std::uint32_t> Graph::collect_degrees() const {
  // Same result as the lengths of the adjacency lists, without building them.
  std::vector<std::uint32_t> degrees(n_nodes_, 0);
  for (const auto [a, b] : edges_) {
    ++at(degrees, a);
    ++at(degrees, b);
  }
  return degrees;
}

std::pair<std::size_t, std::vector<std::uint32_t>> Graph::get_node_to_component_map(
    const support::InterruptCheck& check_interrupt) const {
  // Union-find in which every root is the smallest node of its set, so that each parent is a
  // smaller node: numbering the roots in node order then numbers the components by their
  // smallest node, and every other node takes its parent's number, given before its own. One
  // flat array, parents first and component numbers after, instead of neighbour lists, which at
  // a hundred million nodes would take gigabytes and seconds to make.
  std::vector<std::uint32_t> component(n_nodes_);
  for (NodeId v = 0; v < n_nodes_; ++v) {
    support::poll_interrupt(check_interrupt, v);
    component[v] = v;
  }
  const auto root = [&component](NodeId v) {
    // Path halving: each step points v past its parent, still at a smaller node of its set.
    while (component[v] != v) {
      component[v] = component[component[v]];
      v = component[v];
    }
    return v;
  };
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    support::poll_interrupt(check_interrupt, i);
    const NodeId a = root(edges_[i].a);
    const NodeId b = root(edges_[i].b);
    if (a < b) component[b] = a;
    if (b < a) component[a] = b;
  }
  std::uint32_t count = 0;
  for (NodeId v = 0; v < n_nodes_; ++v) {
    support::poll_interrupt(check_interrupt, v);
    const NodeId parent = component[v];
    component[v] = parent == v ? count++ : component[parent];
  }
  return {count, std::move(component)};
}

Graph expect_graph(std::variant<Graph, std::string> created) {
  if (auto* text = std::get_if<std::string>(&created)) fail("invalid internal graph: " + *text);
  return std::get<Graph>(std::move(created));
}

}  // namespace quorvane::graph
