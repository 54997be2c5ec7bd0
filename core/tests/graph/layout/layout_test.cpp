/*
 * Checks how layout attributes are filled in from optional node sizes and edge lengths, and how an
 * edge's length follows from the sizes at its ends. Table rows pass through the attribute builder,
 * and its two arrays and mean are compared by bit pattern rather than within a tolerance, so a
 * changed order of additions or a wider type shows up. Further tests aim at the rounding of the
 * sum, at overflow and subnormal sizes, and at an edge whose node has no size.
 */
#include "graph/layout/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rng.hpp"
#include "test_util.hpp"

namespace quorvane::graph::layout {
namespace {

using quorvane::testing::bits;
using quorvane::testing::make_graph;

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();

std::vector<Edge> path_edges(std::uint32_t n_nodes) {
  std::vector<Edge> edges;
  // Comparing v + 1 rather than n_nodes - 1 keeps zero nodes at zero edges, since the unsigned
  // subtraction would wrap.
  for (NodeId v = 0; v + 1 < n_nodes; ++v)
    edges.push_back({v, v + 1});
  return edges;
}

// Same bits, except that any NaN matches any NaN: 0/0 need not produce the NaN of the limits.
bool same_float(float actual, float expected) {
  // Comparing bits also tells 0.0f from -0.0f, which == would treat as equal.
  return (std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected);
}

void expect_same_floats(const std::vector<float>& actual, const std::vector<float>& expected,
                        const std::string& what) {
  // The assertion leaves only this helper, before an index can run past the shorter vector; the
  // calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(same_float(actual[i], expected[i]))
        << what << " [" << i << "]: " << actual[i] << " instead of " << expected[i];
  }
}

struct AttributesCase {
  const char* name;
  std::uint32_t n_nodes;
  std::vector<Edge> edges;
  // An absent list and an empty one are different inputs: without edges, absent lengths leave
  // sizes at 0.02, while an empty list makes each size 0/0, a NaN.
  std::optional<std::vector<float>> node_sizes;
  std::optional<std::vector<float>> edge_lengths;
  std::vector<float> expected_sizes;
  std::vector<float> expected_lengths;
  // The sum of the lengths over the number of edges, hence NaN for the rows without edges.
  float expected_mean;
};

TEST(GraphLayoutAttributesTest, BuildsSizesLengthsAndMeanFromWhatIsGiven) {
  // A triangle plus the isolated node 3.
  const std::vector<Edge> triangle = {{0, 1}, {1, 2}, {2, 0}};
  const std::vector<float> sizes = {1.0f, 2.0f, 3.0f, 40.0f};
  // Where the number of lengths differs from the number of edges, the two divisors part. Lengths
  // 1, 2, 3, 6 on two edges sum to 12, giving sizes 12 / 4 = 3 but a mean of 12 / 2 = 6. Lengths
  // 1, 2 on four edges give sizes 3 / 2 = 1.5 and a mean of 3 / 4 = 0.75.
  const AttributesCase cases[] = {
      {"both given", 4, triangle, sizes, {{5.0f, 6.0f, 7.0f}}, sizes, {5.0f, 6.0f, 7.0f}, 6.0f},
      {"sizes only: lengths derived, isolated size untouched",
       4,
       triangle,
       sizes,
       std::nullopt,
       sizes,
       {1.5f, 2.5f, 2.0f},
       2.0f},
      {"lengths only: every size is their mean",
       4,
       triangle,
       std::nullopt,
       {{5.0f, 6.0f, 7.0f}},
       {6.0f, 6.0f, 6.0f, 6.0f},
       {5.0f, 6.0f, 7.0f},
       6.0f},
      // 0.02 + 0.02 halves back to 0.02 exactly in single precision.
      {"neither",
       4,
       triangle,
       std::nullopt,
       std::nullopt,
       {0.02f, 0.02f, 0.02f, 0.02f},
       {0.02f, 0.02f, 0.02f},
       (0.02f + 0.02f + 0.02f) / 3.0f},
      {"odd values pass through",
       4,
       triangle,
       {{0.0f, -1.0f, k_inf, k_nan}},
       {{-5.0f, 0.0f, 8.0f}},
       {0.0f, -1.0f, k_inf, k_nan},
       {-5.0f, 0.0f, 8.0f},
       1.0f},
      // Every given entry counts; sizes divide by the entries, the mean by the edges.
      {"more lengths than edges",
       3,
       {{0, 1}, {1, 2}},
       std::nullopt,
       {{1.0f, 2.0f, 3.0f, 6.0f}},
       {3.0f, 3.0f, 3.0f},
       {1.0f, 2.0f, 3.0f, 6.0f},
       6.0f},
      {"fewer lengths than edges",
       5,
       path_edges(5),
       std::nullopt,
       {{1.0f, 2.0f}},
       {1.5f, 1.5f, 1.5f, 1.5f, 1.5f},
       {1.0f, 2.0f},
       0.75f},
      {"edgeless, empty lengths given",
       3,
       {},
       std::nullopt,
       std::vector<float>{},
       {k_nan, k_nan, k_nan},
       {},
       k_nan},
      {"edgeless, nothing given",
       3,
       {},
       std::nullopt,
       std::nullopt,
       {0.02f, 0.02f, 0.02f},
       {},
       k_nan},
      {"edgeless, sizes given",
       3,
       {},
       {{1.0f, 2.0f, 3.0f}},
       std::nullopt,
       {1.0f, 2.0f, 3.0f},
       {},
       k_nan},
      {"no nodes", 0, {}, std::nullopt, std::nullopt, {}, {}, k_nan},
  };
  for (const AttributesCase& c : cases) {
    const Graph graph = make_graph(c.n_nodes, c.edges);
    const GraphLayoutAttributes attributes =
        GraphLayoutAttributes::create(graph, c.node_sizes, c.edge_lengths);
    expect_same_floats(attributes.node_sizes, c.expected_sizes, std::string(c.name) + ", sizes");
    expect_same_floats(attributes.edge_lengths, c.expected_lengths,
                       std::string(c.name) + ", lengths");
    EXPECT_TRUE(same_float(attributes.mean_edge_length, c.expected_mean))
        << c.name << ": mean " << attributes.mean_edge_length << " instead of " << c.expected_mean;
  }
}

TEST(GraphLayoutAttributesTest, LengthsOnePerEdgeGiveEveryNodeTheMeanBitForBit) {
  Rng rng(42);
  for (const std::uint32_t n_edges : {1u, 3u, 7u, 1000u}) {
    std::vector<float> lengths;
    for (std::uint32_t i = 0; i < n_edges; ++i)
      lengths.push_back(0.001f + rng.uniform_float());
    // A path with one more node than edges makes the number of lengths equal the number of edges,
    // so both divisions have the same divisor and must round alike.
    const Graph graph = make_graph(n_edges + 1, path_edges(n_edges + 1));
    const GraphLayoutAttributes attributes =
        GraphLayoutAttributes::create(graph, std::nullopt, lengths);
    // The bit comparison below would accept sizes and a mean that are the same NaN.
    ASSERT_FALSE(std::isnan(attributes.mean_edge_length));
    ASSERT_EQ(attributes.node_sizes.size(), n_edges + 1);
    for (const float size : attributes.node_sizes) {
      ASSERT_EQ(bits(size), bits(attributes.mean_edge_length)) << n_edges << " edges";
    }
  }
}

TEST(GraphLayoutAttributesTest, SumsInSinglePrecisionFromTheFirstEntryOn) {
  // 1 + 2^-24 rounds back to 1, so adding fifteen 2^-24 one at a time after the 1 leaves exactly
  // 1. Adding the small entries to each other first (pairwise, from the back, in double) keeps
  // them, and the sum ends above 1.
  constexpr std::uint32_t n = 16;
  std::vector<float> values(n, 0x1p-24f);
  values[0] = 1.0f;
  // The fifteen small entries add up exactly to 15 * 2^-24, and adding the 1 then rounds to 1 +
  // 2^-20. The assertion after the loop proves that these values do tell the two orders apart.
  float from_the_back = 0.0f;
  for (std::size_t i = n; i-- > 0;)
    from_the_back += values[i];
  ASSERT_NE(bits(from_the_back), bits(1.0f));

  // Self-loops make every derived length equal to its node's size.
  std::vector<Edge> loops;
  // One loop per node gives 16 edges for 16 values, so sizes and mean both divide by 16, which is
  // exact.
  for (NodeId v = 0; v < n; ++v)
    loops.push_back({v, v});
  const Graph graph = make_graph(n, loops);

  const GraphLayoutAttributes given = GraphLayoutAttributes::create(graph, std::nullopt, values);
  EXPECT_EQ(bits(given.mean_edge_length), bits(1.0f / 16.0f));
  expect_same_floats(given.node_sizes, std::vector<float>(n, 1.0f / 16.0f), "sizes from lengths");

  // The same values now enter as sizes, so the sum over derived lengths is held to the same order
  // as the sum over given ones.
  const GraphLayoutAttributes derived = GraphLayoutAttributes::create(graph, values, std::nullopt);
  expect_same_floats(derived.edge_lengths, values, "derived lengths");
  EXPECT_EQ(bits(derived.mean_edge_length), bits(1.0f / 16.0f));
}

struct EdgeLengthCase {
  const char* name;
  float size_a;
  float size_b;
  float length;
};

TEST(EdgeLengthsFromNodeSizesTest, HalvesTheSumOfTheEndSizes) {
  constexpr float max = std::numeric_limits<float>::max();
  constexpr float tiny = std::numeric_limits<float>::denorm_min();
  // Halving each size before adding would keep the first finite and round the second to 0.
  const EdgeLengthCase cases[] = {
      {"plain", 1.0f, 2.0f, 1.5f},
      {"sum overflows", max, max, k_inf},
      {"smallest subnormal", tiny, tiny, tiny},
      {"negative", -1.0f, -3.0f, -2.0f},
      {"NaN", k_nan, 1.0f, k_nan},
  };
  for (const EdgeLengthCase& c : cases) {
    const Graph graph = make_graph(2, {{0, 1}});
    const std::vector<float> lengths =
        get_edge_lengths_from_node_sizes(graph, {c.size_a, c.size_b});
    expect_same_floats(lengths, {c.length}, c.name);
  }

  // The second edge is stored as (2, 0), so its length (4 + 1) / 2 = 2.5 must come second,
  // whatever the order of the node numbers.
  const Graph graph = make_graph(3, {{0, 1}, {2, 0}, {1, 2}});
  expect_same_floats(get_edge_lengths_from_node_sizes(graph, {1.0f, 2.0f, 4.0f}),
                     {1.5f, 2.5f, 3.0f}, "in edge order");
}

TEST(EdgeLengthsFromNodeSizesTest, NodeBeyondTheSizesIsAnInternalError) {
  // Edge (0, 1) finds both sizes; edge (1, 2) then asks for index 2 of a list of two.
  const Graph graph = make_graph(3, {{0, 1}, {1, 2}});
  const char* text = "index out of bounds: the len is 2 but the index is 2";
  EXPECT_INTERNAL_ERROR(get_edge_lengths_from_node_sizes(graph, {1.0f, 2.0f}), text);
  // With sizes but no lengths the builder has to derive the lengths, so the short list fails with
  // the same message here.
  EXPECT_INTERNAL_ERROR(
      GraphLayoutAttributes::create(graph, std::vector<float>{1.0f, 2.0f}, std::nullopt), text);
}

}  // namespace
}  // namespace quorvane::graph::layout
