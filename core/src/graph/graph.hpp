#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/interrupt.hpp"

namespace quorvane::graph {

using NodeId = std::uint32_t;

// An undirected edge, kept in the orientation the caller gave it.
struct Edge {
  NodeId a = 0;
  NodeId b = 0;
  friend constexpr bool operator==(Edge, Edge) = default;
};

using Adjacency = std::vector<std::vector<NodeId>>;

// An undirected graph: a node count and an edge list in the caller's order and orientation.
// Validated once on construction and immutable afterwards; self-loops are allowed, repeated node
// pairs are not.
class Graph {
 public:
  // Takes `edges` over. Returns the graph, or the error text of the first edge (by index) that
  // repeats an earlier node pair or names a node not below `n_nodes`. O(m) expected.
  // `check_interrupt`, when set, runs every so many edges and may throw to abandon the call.
  static std::variant<Graph, std::string> create(
      std::uint32_t n_nodes, std::vector<Edge> edges,
      const support::InterruptCheck& check_interrupt = {});

  std::uint32_t n_nodes() const { return n_nodes_; }
  std::span<const Edge> edges() const { return edges_; }

  // Neighbour lists in edge order; a self-loop lists its node twice.
  Adjacency collect_adjacency() const;
  // Lengths of the neighbour lists: a self-loop adds 2.
  std::vector<std::uint32_t> collect_degrees() const;
  // The component count and each node's component; components are numbered by their smallest
  // node. `check_interrupt`, when set, runs every so many nodes and edges.
  std::pair<std::size_t, std::vector<std::uint32_t>> get_node_to_component_map(
      const support::InterruptCheck& check_interrupt = {}) const;

 private:
  Graph(std::uint32_t n_nodes, std::vector<Edge> edges)
      : edges_(std::move(edges)), n_nodes_(n_nodes) {}

  std::vector<Edge> edges_;
  std::uint32_t n_nodes_ = 0;
};

// Adjacency of `edges` over `n_nodes` nodes: for each edge (a, b) in order, b joins a's list and
// then a joins b's. Every endpoint must be below `n_nodes`.
Adjacency collect_adjacency(std::size_t n_nodes, std::span<const Edge> edges);

// Unwraps a graph that is valid by construction; an error text here is an internal failure.
Graph expect_graph(std::variant<Graph, std::string> created);

}  // namespace quorvane::graph
