#include "graph/graph.hpp"

#include <algorithm>
#include <unordered_map>

#include "error.hpp"

namespace quorvane::graph {
namespace {

std::uint64_t pair_key(NodeId a, NodeId b) {
  return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}

}  // namespace

std::variant<Graph, std::string> Graph::create(std::uint32_t n_nodes, std::vector<Edge> edges) {
  std::unordered_map<std::uint64_t, std::size_t> seen;
  seen.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    const auto [slot, inserted] = seen.try_emplace(pair_key(a, b), i);
    if (!inserted) {
      return "Only undirected graphs are allowed. Edges " + std::to_string(slot->second) + " and " +
             std::to_string(i) + " have the same start and end nodes.";
    }
    for (const NodeId x : {a, b}) {
      if (x >= n_nodes) {
        return "Edge " + std::to_string(i) + " references node " + std::to_string(x) +
               ", which does not exist.";
      }
    }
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

std::pair<std::size_t, std::vector<std::uint32_t>> Graph::get_node_to_component_map() const {
  constexpr std::uint32_t unlabelled = UINT32_MAX;
  const Adjacency adjacency = collect_adjacency();
  std::vector<std::uint32_t> component(n_nodes_, unlabelled);
  std::vector<NodeId> stack;
  std::uint32_t count = 0;
  for (NodeId s = 0; s < n_nodes_; ++s) {
    if (component[s] != unlabelled) continue;
    component[s] = count;
    stack.push_back(s);
    while (!stack.empty()) {
      const NodeId v = stack.back();
      stack.pop_back();
      for (const NodeId w : adjacency[v]) {
        if (component[w] == unlabelled) {
          component[w] = count;
          stack.push_back(w);
        }
      }
    }
    ++count;
  }
  return {count, std::move(component)};
}

Graph expect_graph(std::variant<Graph, std::string> created) {
  if (auto* text = std::get_if<std::string>(&created)) fail("invalid internal graph: " + *text);
  return std::get<Graph>(std::move(created));
}

}  // namespace quorvane::graph
