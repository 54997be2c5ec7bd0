/*
 * Checks graph construction and the views derived from a graph: adjacency lists, degrees and
 * component numbers. Most tests walk a table of small edge lists with hand-written results and
 * pass the case name to each failure message. Construction yields either a graph or an error text,
 * and the exact text is compared; random edge lists are also judged by a simple reference check
 * written here. Larger graphs test the component search at depth and with many components. The
 * last test covers the helper that turns an error text into an internal error.
 */
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "test_util.hpp"

namespace quorvane::graph {
namespace {

// Largest value of a node number. Used as a node count it makes k_max_node - 1 the last existing
// node; used as an endpoint it is missing from a graph of any 32-bit size.
constexpr NodeId k_max_node = 0xFFFFFFFFu;

using testing::make_graph;

// An edge list that must be refused, with the complete message expected for it.
struct RejectedCase {
  const char* name;
  std::uint32_t n_nodes;
  std::vector<Edge> edges;
  std::string error;
};

// The tables fix which failure wins when several are present. With edges (0,1), (1,2), (2,1),
// (0,1), edge 2 repeats edge 1 before edge 3 repeats edge 0, so the message names 1 and 2.
TEST(GraphCreateTest, RejectsTheFirstFailingEdgeWithItsText) {
  const RejectedCase cases[] = {
      {"edge on an empty graph", 0, {{0, 0}}, "Edge 0 references node 0, which does not exist."},
      {"reversed repeat",
       2,
       {{0, 1}, {1, 0}},
       "Only undirected graphs are allowed. Edges 0 and 1 have the same start and end nodes."},
      {"first repeat by index wins",
       3,
       {{0, 1}, {1, 2}, {2, 1}, {0, 1}},
       "Only undirected graphs are allowed. Edges 1 and 2 have the same start and end nodes."},
      {"repeat names the first occurrence, not the latest edge",
       3,
       {{0, 1}, {1, 2}, {1, 0}},
       "Only undirected graphs are allowed. Edges 0 and 2 have the same start and end nodes."},
      {"repeated self-loop",
       3,
       {{2, 2}, {2, 2}},
       "Only undirected graphs are allowed. Edges 0 and 1 have the same start and end nodes."},
      {"first endpoint tested first",
       3,
       {{7, 9}},
       "Edge 0 references node 7, which does not exist."},
      {"second endpoint", 3, {{0, 5}}, "Edge 0 references node 5, which does not exist."},
      {"missing node before a later repeat",
       3,
       {{0, 5}, {0, 5}},
       "Edge 0 references node 5, which does not exist."},
      {"missing node in a later edge",
       3,
       {{0, 1}, {1, 9}, {1, 0}},
       "Edge 1 references node 9, which does not exist."},
      {"node number printed unsigned",
       3,
       {{0, k_max_node}},
       "Edge 0 references node 4294967295, which does not exist."},
      {"repeat among the largest node numbers",
       k_max_node,
       {{k_max_node - 1, 0}, {0, k_max_node - 1}},
       "Only undirected graphs are allowed. Edges 0 and 1 have the same start and end nodes."},
  };
  for (const RejectedCase& c : cases) {
    auto created = Graph::create(c.n_nodes, c.edges);
    ASSERT_TRUE(std::holds_alternative<std::string>(created)) << c.name;
    EXPECT_EQ(std::get<std::string>(created), c.error) << c.name;
  }
}

// Edge by edge with a table of the edges seen so far: the repeat test, then the first end, then
// the second end.
std::string first_failure_edge_by_edge(std::uint32_t n_nodes, const std::vector<Edge>& edges) {
  // Maps each pair, smaller end first, to the index of the edge that introduced it.
  std::map<std::pair<NodeId, NodeId>, std::size_t> seen;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    // try_emplace leaves an existing entry untouched, so a repeat finds the index of the first
    // occurrence. Edges (0,1) and (1,0) share the key (0,1).
    const auto [slot, inserted] = seen.try_emplace({std::min(a, b), std::max(a, b)}, i);
    // Testing for a repeat before the ends cannot hide a missing node: an earlier edge with the
    // same ends would already have returned its own error.
    if (!inserted) {
      return "Only undirected graphs are allowed. Edges " + std::to_string(slot->second) + " and " +
             std::to_string(i) + " have the same start and end nodes.";
    }
    for (const NodeId x : {a, b})
      if (x >= n_nodes)
        return "Edge " + std::to_string(i) + " references node " + std::to_string(x) +
               ", which does not exist.";
  }
  // Empty text stands for an accepted list, which the random test relies on when it compares
  // results.
  return "";
}

TEST(GraphCreateTest, FirstFailureMatchesAnEdgeByEdgeCheckOnRandomEdgeLists) {
  // The fixed seed gives the same edge lists on each run, so a reported round number can be
  // reproduced.
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    // Counts run from 0 to 11. With 0 nodes, any edge at all must be refused.
    const std::uint32_t n_nodes = random() % 12;
    // Ends up to a few beyond the node count, and now and then far beyond it.
    const auto end = [&]() -> NodeId {
      // About one end in fifty is one of the three largest node numbers, far above the node count.
      if (random() % 50 == 0) return k_max_node - random() % 3;
      // For 4 nodes this gives 0 to 6, where 4, 5 and 6 do not exist. Small ranges also make
      // repeated pairs frequent.
      return random() % (n_nodes + 3);
    };
    std::vector<Edge> edges(random() % 40);
    for (Edge& e : edges)
      e = {end(), end()};
    const std::string expected = first_failure_edge_by_edge(n_nodes, edges);
    auto created = Graph::create(n_nodes, edges);
    const std::string* text = std::get_if<std::string>(&created);
    // A created graph counts as empty text, so one comparison covers both acceptance and the exact
    // wording of a refusal.
    ASSERT_EQ(text != nullptr ? *text : "", expected) << "round " << round;
  }
}

// An edge list that must be accepted and handed back unchanged.
struct AcceptedCase {
  const char* name;
  std::uint32_t n_nodes;
  std::vector<Edge> edges;
};

TEST(GraphCreateTest, AcceptsAndKeepsEdgesAsGiven) {
  const AcceptedCase cases[] = {
      {"empty", 0, {}},
      {"isolated nodes", 5, {}},
      {"self-loop", 3, {{2, 2}}},
      {"orientation kept", 3, {{2, 0}, {1, 2}}},
      // Distinct pairs that a key built from the sum or the xor of the ends would confuse.
      {"distinct pairs with equal sums or xors", 4, {{0, 3}, {1, 2}, {3, 3}, {2, 2}, {0, 0}}},
      {"largest node numbers", k_max_node, {{k_max_node - 1, 0}, {k_max_node - 1, 1}, {1, 0}}},
  };
  for (const AcceptedCase& c : cases) {
    auto created = Graph::create(c.n_nodes, c.edges);
    // The streamed std::get runs when the assertion fails, which is when the variant holds the
    // text; on a created graph it would throw.
    ASSERT_TRUE(std::holds_alternative<Graph>(created))
        << c.name << ": " << std::get<std::string>(created);
    const Graph& graph = std::get<Graph>(created);
    EXPECT_EQ(graph.n_nodes(), c.n_nodes) << c.name;
    // Order and orientation both count: an edge given as (2,0) must not come back as (0,2).
    EXPECT_EQ(std::vector<Edge>(graph.edges().begin(), graph.edges().end()), c.edges) << c.name;
  }
}

TEST(GraphTest, EmptyGraphHasEmptyViews) {
  const Graph graph = make_graph(0, {});
  EXPECT_TRUE(graph.collect_adjacency().empty());
  EXPECT_TRUE(graph.collect_degrees().empty());
  // With no nodes there are no components either, so the count is 0 and not 1.
  const auto [count, components] = graph.get_node_to_component_map();
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(components.empty());
}

// Entry v of the adjacency holds the expected neighbours of node v, in order.
struct AdjacencyCase {
  const char* name;
  std::uint32_t n_nodes;
  std::vector<Edge> edges;
  Adjacency adjacency;
};

TEST(GraphTest, AdjacencyListsNeighboursInEdgeOrder) {
  const AdjacencyCase cases[] = {
      {"triangle", 3, {{0, 1}, {0, 2}, {2, 1}}, {{1, 2}, {0, 2}, {0, 1}}},
      // Neighbours arrive in edge order, not sorted.
      {"unsorted", 4, {{0, 3}, {0, 1}, {2, 0}}, {{3, 1, 2}, {0}, {0}, {0}}},
      {"self-loop listed twice", 3, {{2, 2}}, {{}, {}, {2, 2}}},
      {"self-loop among other edges", 3, {{1, 2}, {2, 2}, {0, 2}}, {{2}, {2}, {1, 2, 2, 0}}},
      {"isolated nodes", 3, {}, {{}, {}, {}}},
  };
  for (const AdjacencyCase& c : cases) {
    const Graph graph = make_graph(c.n_nodes, c.edges);
    EXPECT_EQ(graph.collect_adjacency(), c.adjacency) << c.name;
    // The free function takes the raw edges and must agree with the graph's own method.
    EXPECT_EQ(collect_adjacency(c.n_nodes, c.edges), c.adjacency) << c.name;
    // A self-loop counts twice towards its node's degree, as it does in the adjacency lists.
    std::vector<std::uint32_t> degrees;
    // Degrees are derived from the expected lists. For edges (1,2), (2,2), (0,2), node 2 lists 1,
    // 2, 2, 0 and so has degree 4.
    for (const auto& neighbours : c.adjacency) {
      degrees.push_back(static_cast<std::uint32_t>(neighbours.size()));
    }
    EXPECT_EQ(graph.collect_degrees(), degrees) << c.name;
  }
}

// The free function receives plain edges that have not passed Graph::create, so it can meet a
// missing node. With 2 nodes, edge (0,2) asks for list 2 of 2 and must raise the bounds error.
TEST(GraphTest, AdjacencyOfAnEndpointBeyondTheNodeCountIsAnInternalError) {
  const std::vector<Edge> edges = {{0, 1}, {0, 2}};
  EXPECT_INTERNAL_ERROR(collect_adjacency(2, edges),
                        "index out of bounds: the len is 2 but the index is 2");
}

// Entry v of the components is the number expected for node v, and count is how many components
// there are.
struct ComponentCase {
  const char* name;
  std::uint32_t n_nodes;
  std::vector<Edge> edges;
  std::size_t count;
  std::vector<std::uint32_t> components;
};

// Numbers are given in order of each component's smallest node. With 5 nodes and edges (3,4) and
// (1,3), node 0 is component 0, nodes 1, 3 and 4 are component 1, and node 2 is component 2.
TEST(GraphComponentsTest, NumbersComponentsBySmallestNode) {
  const ComponentCase cases[] = {
      {"isolated node between", 5, {{3, 4}, {1, 3}}, 3, {0, 1, 2, 1, 1}},
      // Each component is reached first through its largest node in edge order.
      {"edges from the top", 6, {{5, 0}, {4, 1}, {3, 2}}, 3, {0, 1, 2, 2, 1, 0}},
      {"self-loop alone", 3, {{2, 2}}, 3, {0, 1, 2}},
      {"one component through a chain", 4, {{3, 2}, {0, 3}, {2, 1}}, 1, {0, 0, 0, 0}},
  };
  for (const ComponentCase& c : cases) {
    const auto [count, components] = make_graph(c.n_nodes, c.edges).get_node_to_component_map();
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(components, c.components) << c.name;
  }
}

// On a path, a search that recursed once per node could nest a million calls deep.
TEST(GraphComponentsTest, LongPathDoesNotExhaustTheStack) {
  constexpr std::uint32_t n = 1'000'000;
  std::vector<Edge> edges;
  edges.reserve(n - 1);
  for (NodeId v = 0; v + 1 < n; ++v)
    edges.push_back({v, v + 1});
  const auto [count, components] = make_graph(n, std::move(edges)).get_node_to_component_map();
  EXPECT_EQ(count, 1u);
  // The size is asserted first because front and back are undefined on an empty vector.
  ASSERT_EQ(components.size(), n);
  EXPECT_EQ(components.front(), 0u);
  EXPECT_EQ(components.back(), 0u);
}

TEST(GraphComponentsTest, EveryIsolatedNodeIsItsOwnComponent) {
  constexpr std::uint32_t n = 100'000;
  const auto [count, components] = make_graph(n, {}).get_node_to_component_map();
  EXPECT_EQ(count, n);
  ASSERT_EQ(components.size(), n);
  // ASSERT ends the test at the first wrong node, which avoids up to 100,000 separate failure
  // reports.
  for (std::uint32_t v = 0; v < n; ++v)
    ASSERT_EQ(components[v], v);
}

// The creation error must survive intact behind the prefix "invalid internal graph: ", while a
// valid result is unwrapped into the graph itself.
TEST(GraphTest, ExpectGraphTurnsAnErrorTextIntoAnInternalError) {
  EXPECT_INTERNAL_ERROR(expect_graph(Graph::create(0, {{0, 0}})),
                        "invalid internal graph: Edge 0 references node 0, which does not exist.");
  const Graph graph = expect_graph(Graph::create(2, {{1, 0}}));
  EXPECT_EQ(graph.n_nodes(), 2u);
  EXPECT_EQ(graph.edges().size(), 1u);
}

}  // namespace
}  // namespace quorvane::graph
