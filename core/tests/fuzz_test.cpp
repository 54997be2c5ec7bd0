// Generated and degenerate inputs for the whole layout. Whatever the graph and the lengths, a call
// returns positions (or the graph's error text), and the same input gives the same bits. The
// internal error is allowed only where the caller broke the contract (fewer lengths than edges)
// and where packing meets a component drawn all in NaN.
//
// QUORVANE_FUZZ_CASES raises the number of generated cases and QUORVANE_FUZZ_SEED picks another
// sequence of them, for longer runs than the test suite makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "box_packing.hpp"
#include "driver.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multipole/multipole.hpp"
#include "lib.hpp"
#include "test_util.hpp"

namespace quorvane {
namespace {

using graph::Edge;

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();

// Lengths that are legal but push the arithmetic to its edges: signed zeros, the smallest
// subnormal, values whose sum or square overflows, infinities and NaN.
constexpr float k_odd_lengths[] = {
    1.0f,   0.5f,  0.0f,  -0.0f,         -1.0f, 1e-45f, 1e-30f,
    1e-10f, 1e10f, 1e30f, 3.4028235e38f, k_inf, -k_inf, k_nan,
};

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Input {
  std::uint32_t n_nodes = 0;
  std::vector<Edge> edges;
  std::optional<std::vector<float>> lengths;
  std::optional<std::uint64_t> seed;
};

std::string describe(const Input& input) {
  std::ostringstream text;
  text << input.n_nodes << " nodes, edges";
  for (const auto [a, b] : input.edges)
    text << " (" << a << "," << b << ")";
  if (input.lengths) {
    text << ", lengths";
    for (const float length : *input.lengths)
      text << " " << length;
  }
  if (input.seed) text << ", seed " << *input.seed;
  return text.str();
}

// Whether `Graph::create` must accept the edges: every endpoint exists and no node pair repeats.
bool is_valid_graph(const Input& input) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto [a, b] : input.edges) {
    if (a >= input.n_nodes || b >= input.n_nodes) return false;
    if (!seen.insert(std::minmax(a, b)).second) return false;
  }
  return true;
}

std::size_t count_components(const Input& input) {
  const auto graph = graph::expect_graph(graph::Graph::create(input.n_nodes, input.edges));
  return graph.get_node_to_component_map().first;
}

// Packing cannot order a drawing whose box has a NaN height, which a component drawn entirely in
// NaN gets; that ends the call through the internal error, whose text this is.
std::string nan_height_failure() {
  try {
    get_box_offsets({{1.0f, k_nan}, {1.0f, 1.0f}});
  } catch (const InternalError& error) {
    return error.description();
  }
  return "no failure for a NaN height";
}

// What one call produced, with coordinates as bit patterns so that NaNs compare exactly.
struct Outcome {
  enum class Kind { positions, error_text, internal_error } kind = Kind::positions;
  std::vector<std::uint32_t> bits;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run_layout(const Input& input, std::function<void()> check_interrupt = {},
                   support::InstructionSet set = support::best_instruction_set()) {
  LayoutProps props;
  props.lengths = input.lengths;
  props.random_seed = input.seed;
  props.check_interrupt = std::move(check_interrupt);
  props.instruction_set = set;
  Outcome outcome;
  try {
    auto result = layout(input.n_nodes, input.edges, std::move(props));
    if (auto* text = std::get_if<std::string>(&result)) {
      outcome.kind = Outcome::Kind::error_text;
      outcome.text = *text;
      return outcome;
    }
    for (const Vec2 p : std::get<std::vector<Vec2>>(result)) {
      outcome.bits.push_back(testing::bits(p.x));
      outcome.bits.push_back(testing::bits(p.y));
    }
  } catch (const InternalError& error) {
    outcome.kind = Outcome::Kind::internal_error;
    outcome.text = error.description();
  }
  return outcome;
}

// Hubs joined in a path, each with its own leaves. The hierarchy shrinks it to a few nodes in two
// steps, so the largest level is placed directly around a handful of coarse positions: with
// non-finite lengths all of it becomes NaN, with zero or tiny lengths the leaves of a hub land on
// one spot.
std::vector<Edge> star_path(std::uint32_t hubs, std::uint32_t leaves_per_hub) {
  std::vector<Edge> edges;
  for (std::uint32_t h = 1; h < hubs; ++h)
    edges.push_back({h - 1, h});
  std::uint32_t next = hubs;
  for (std::uint32_t h = 0; h < hubs; ++h) {
    for (std::uint32_t k = 0; k < leaves_per_hub; ++k)
      edges.push_back({h, next++});
  }
  return edges;
}

class InputGenerator {
 public:
  explicit InputGenerator(std::uint64_t seed) : random_(seed) {}

  Input next() {
    Input input;
    switch (below(12)) {
      case 0:
      case 1:
      case 2:
        sparse(input, below(41), true);
        break;
      case 3:
      case 4:
        dense(input);
        break;
      case 5:
      case 6:
        forest(input);
        break;
      case 7:
        broken(input);
        break;
      case 8: {
        const auto hubs = static_cast<std::uint32_t>(3 + below(10));
        const auto leaves = static_cast<std::uint32_t>(below(20));
        input.edges = star_path(hubs, leaves);
        input.n_nodes = hubs * (leaves + 1);
        break;
      }
      case 9:
        // Large enough for the multipole repulsion.
        sparse(input, 150 + below(80), false);
        break;
      default:
        sparse(input, below(12), true);
        break;
    }
    shuffle_edges(input.edges);
    add_lengths(input);
    if (below(2) == 0) {
      const std::uint64_t extremes[] = {0, 1, 42, std::numeric_limits<std::uint64_t>::max()};
      input.seed = below(4) == 0 ? extremes[below(4)] : random_();
    }
    return input;
  }

 private:
  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }

  // Random node pairs without repeats, self-loops included when `loops`; for `connected` graphs
  // a random tree first.
  void sparse(Input& input, std::uint64_t n, bool loops) {
    input.n_nodes = static_cast<std::uint32_t>(n);
    if (n == 0) return;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto add = [&](std::uint32_t a, std::uint32_t b) {
      if (!loops && a == b) return;
      if (seen.insert(std::minmax(a, b)).second) input.edges.push_back({a, b});
    };
    if (!loops) {
      for (std::uint32_t v = 1; v < n; ++v)
        add(static_cast<std::uint32_t>(below(v)), v);
    }
    const std::uint64_t extra = below(2 * n + 1);
    for (std::uint64_t k = 0; k < extra; ++k)
      add(static_cast<std::uint32_t>(below(n)), static_cast<std::uint32_t>(below(n)));
  }

  // Every node pair once, and some self-loops.
  void dense(Input& input) {
    const auto n = static_cast<std::uint32_t>(2 + below(15));
    input.n_nodes = n;
    for (std::uint32_t a = 0; a < n; ++a) {
      for (std::uint32_t b = a; b < n; ++b) {
        if (a != b || below(3) == 0) input.edges.push_back({a, b});
      }
    }
  }

  // Many small components and isolated nodes.
  void forest(Input& input) {
    const auto n = static_cast<std::uint32_t>(1 + below(60));
    input.n_nodes = n;
    for (std::uint32_t v = 1; v < n; ++v) {
      if (below(3) != 0) input.edges.push_back({static_cast<std::uint32_t>(below(v)), v});
    }
  }

  // A graph with a repeated pair or a node that does not exist, possibly among valid edges.
  void broken(Input& input) {
    sparse(input, 1 + below(10), true);
    const std::uint32_t n = input.n_nodes;
    if (below(2) == 0 && !input.edges.empty()) {
      const Edge copy = input.edges[below(input.edges.size())];
      input.edges.push_back(below(2) == 0 ? copy : Edge{copy.b, copy.a});
    } else {
      const std::uint32_t missing =
          below(2) == 0 ? n : static_cast<std::uint32_t>(n + random_() % (UINT32_MAX - n + 1ull));
      input.edges.push_back(below(2) == 0 ? Edge{missing, 0} : Edge{0, missing});
    }
  }

  void shuffle_edges(std::vector<Edge>& edges) {
    std::shuffle(edges.begin(), edges.end(), random_);
    for (Edge& edge : edges) {
      if (below(2) == 0) std::swap(edge.a, edge.b);
    }
  }

  float odd_length() { return k_odd_lengths[below(std::size(k_odd_lengths))]; }

  void add_lengths(Input& input) {
    const std::size_t m = input.edges.size();
    const std::uint64_t choice = below(10);
    if (choice < 4) return;
    std::size_t count = m;
    if (choice == 4) count = m + 1 + below(3);
    if (choice == 5 && m > 0) count = below(m);
    std::vector<float> lengths(count);
    const std::uint64_t mode = below(3);
    const float shared = odd_length();
    std::uniform_real_distribution<float> plain(0.1f, 3.0f);
    for (float& length : lengths)
      length = mode == 0 ? shared : mode == 1 ? odd_length() : plain(random_);
    input.lengths = std::move(lengths);
  }

  std::mt19937_64 random_;
};

TEST(Fuzz, GeneratedInputsReturnAndRepeatBitForBit) {
  const std::uint64_t cases = environment_number("QUORVANE_FUZZ_CASES", 120);
  InputGenerator generator(environment_number("QUORVANE_FUZZ_SEED", 20240611));
  const std::string nan_height = nan_height_failure();
  for (std::uint64_t k = 0; k < cases; ++k) {
    const Input input = generator.next();
    SCOPED_TRACE("case " + std::to_string(k) + ": " + describe(input));
    const Outcome first = run_layout(input);

    const bool valid = is_valid_graph(input);
    switch (first.kind) {
      case Outcome::Kind::positions:
        EXPECT_TRUE(valid);
        EXPECT_EQ(first.bits.size(), 2 * std::size_t{input.n_nodes});
        break;
      case Outcome::Kind::error_text:
        EXPECT_FALSE(valid);
        EXPECT_FALSE(first.text.empty());
        break;
      case Outcome::Kind::internal_error: {
        ASSERT_TRUE(valid) << first.text;
        const bool short_lengths = input.lengths && input.lengths->size() < input.edges.size();
        const bool unpackable = count_components(input) >= 2 && first.text == nan_height;
        EXPECT_TRUE(short_lengths || unpackable) << first.text;
        break;
      }
    }
    EXPECT_EQ(run_layout(input), first);
    // Every instruction set draws the same, a NaN coordinate matching any NaN (which of two NaN
    // operands an operation passes on may differ between sets).
    for (const support::InstructionSet set : testing::supported_sets()) {
      const Outcome other = run_layout(input, {}, set);
      EXPECT_EQ(other.kind, first.kind) << testing::name_of(set);
      EXPECT_EQ(other.text, first.text) << testing::name_of(set);
      ASSERT_EQ(other.bits.size(), first.bits.size()) << testing::name_of(set);
      for (std::size_t j = 0; j < first.bits.size(); ++j) {
        const bool both_nan = std::isnan(std::bit_cast<float>(other.bits[j])) &&
                              std::isnan(std::bit_cast<float>(first.bits[j]));
        if (!both_nan) {
          ASSERT_EQ(other.bits[j], first.bits[j]) << testing::name_of(set) << ", " << j;
        }
      }
    }

    // The interrupt check runs between iterations and must leave the drawing alone.
    if (input.n_nodes < 150) {
      std::size_t checks = 0;
      EXPECT_EQ(run_layout(input, [&checks] { ++checks; }), first);
      if (first.kind == Outcome::Kind::positions && input.n_nodes >= 2) {
        EXPECT_GT(checks, 0u);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Refines a hierarchy with the force layout and remembers the largest level's last tree.
struct RecordingLayout {
  graph::layout::multipole::MultipoleLayout algorithm;
  std::size_t largest_root = 0;
  std::size_t largest_inner_count = 0;
  std::size_t largest_points = 0;

  void run(const graph::Graph& graph, std::vector<Vec2>& positions,
           const graph::layout::GraphLayoutAttributes& attributes) {
    algorithm.run(graph, positions, attributes);
    if (positions.size() >= largest_points) {
      largest_points = positions.size();
      largest_root = algorithm.tree.root();
      largest_inner_count = algorithm.tree.inner_count();
    }
  }
};

TEST(Fuzz, DrawingsThatCollapseReturn) {
  // 8 hubs with 25 leaves each: 208 nodes, so the finest level uses the tree.
  const std::vector<Edge> edges = star_path(8, 25);
  const std::uint32_t n = 208;
  struct Case {
    const char* name;
    float length;
    bool collapses_to_nan;
  };
  const Case cases[] = {
      {"NaN", k_nan, true},
      {"infinite", k_inf, true},
      {"negative infinite", -k_inf, true},
      {"sum overflows", 3.4028235e38f, true},
      {"zero", 0.0f, false},
      {"negative zero", -0.0f, false},
      {"tiny", 1e-30f, false},
      {"subnormal", 1e-45f, false},
      {"negative", -1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Input input{n, edges, std::vector<float>(edges.size(), c.length), std::nullopt};
    const Outcome first = run_layout(input);
    ASSERT_EQ(first.kind, Outcome::Kind::positions);
    ASSERT_EQ(first.bits.size(), 2 * std::size_t{n});
    EXPECT_EQ(run_layout(input), first);

    // The hierarchy the layout builds, refined the same way, to see the geometry the finest level
    // worked on: all NaN means every point shares one code, and the tree is the single leaf 0.
    ConnectedHierarchy built = build_connected_hierarchy(
        graph::expect_graph(graph::Graph::create(n, edges)), std::nullopt, input.lengths);
    ASSERT_GE(built.hierarchy.levels.size(), 3u);
    RecordingLayout recording;
    std::vector<Vec2> positions(n);
    built.hierarchy.run(recording, built.rng, positions);
    ASSERT_EQ(recording.largest_points, n);
    Outcome inspected;
    for (const Vec2 p : positions) {
      inspected.bits.push_back(testing::bits(p.x));
      inspected.bits.push_back(testing::bits(p.y));
    }
    EXPECT_EQ(inspected, first) << "the inspected drawing is not the layout's";
    if (c.collapses_to_nan) {
      EXPECT_TRUE(std::all_of(positions.begin(), positions.end(),
                              [](Vec2 p) { return std::isnan(p.x) && std::isnan(p.y); }));
      EXPECT_EQ(recording.largest_root, 0u);
      EXPECT_EQ(recording.largest_inner_count, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvane
