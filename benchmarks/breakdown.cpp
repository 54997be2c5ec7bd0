// Times one whole layout phase by phase, to show where the time goes.
//
//   breakdown GRAPH_FILE [--seed S] [--json | --plain]
//
// GRAPH_FILE is little-endian binary: the node count (u32), the edge count (u64), then every edge
// as two u32. The program draws the graph twice with the library's `layout`: once as it is, for
// the library's time, and once with an observer that reads a clock at every phase boundary the
// library reports (driver, hierarchy, placement, and the force iteration's tree, expansions, pair
// traversal, springs and the rest). The observed drawing must end on the plain one's positions
// bit for bit; if it does not, observing changed the computation and a warning says so. Timing
// is per phase boundary, so levels with few nodes and many iterations carry a visible share of
// clock overhead.
//
// With --plain the program draws once, unobserved, and prints only the library's time: the run to
// count instructions or cycles on (valgrind --tool=callgrind, perf stat), where the observed
// second drawing would only double the cost.

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "lib.hpp"
#include "vec2.hpp"

namespace {

using quorvane::Vec2;
using quorvane::graph::Edge;
using quorvane::graph::Graph;
using quorvane::graph::layout::Phase;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_default_seed = 42;

constexpr std::size_t k_phase_count = static_cast<std::size_t>(Phase::other) + 1;

// In the order of the library's phases.
constexpr std::array<const char*, k_phase_count> k_phase_names = {
    "driver", "coarsening", "placement", "tree",    "upward",
    "pairs",  "downward",   "direct",    "springs", "other",
};
// A phase without a name would leave a null at the end.
static_assert(k_phase_names.back() != nullptr);

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct LevelRecord {
  std::uint32_t nodes = 0;
  std::size_t edges = 0;
  std::size_t main_iterations = 0;
};

// Lap timer: every phase the library reports is charged the time since the previous report.
// It also keeps every refined level, in the order the library refines them.
class Timers final : public quorvane::graph::layout::LayoutObserver {
 public:
  std::array<double, k_phase_count> seconds{};
  std::vector<LevelRecord> levels;

  void start() { mark_ = Clock::now(); }

  void phase_ended(Phase phase) override {
    const Clock::time_point now = Clock::now();
    seconds[static_cast<std::size_t>(phase)] += seconds_between(mark_, now);
    mark_ = now;
  }

  void level_refined(const Graph& graph, std::size_t main_iterations) override {
    levels.push_back({graph.n_nodes(), graph.edges().size(), main_iterations});
  }

 private:
  Clock::time_point mark_ = Clock::now();
};

// The levels of the largest component (the first of the largest), coarsest first. The library
// refines the components in order, each from its coarsest level to its finest, which has the
// component's node count; a lone node is placed without a level.
std::vector<LevelRecord> largest_component_levels(const std::vector<LevelRecord>& levels,
                                                  std::size_t n_components,
                                                  const std::vector<std::uint32_t>& components) {
  if (n_components <= 1) return levels;
  std::vector<std::uint32_t> sizes(n_components, 0);
  for (const std::uint32_t k : components)
    ++sizes[k];
  std::vector<LevelRecord> largest;
  std::uint32_t largest_size = 0;
  std::size_t next = 0;
  for (const std::uint32_t size : sizes) {
    if (size == 1) continue;
    const std::size_t first = next;
    while (next < levels.size() && levels[next].nodes != size)
      ++next;
    if (next < levels.size()) ++next;
    if (size > largest_size) {
      largest_size = size;
      largest.assign(levels.begin() + static_cast<std::ptrdiff_t>(first),
                     levels.begin() + static_cast<std::ptrdiff_t>(next));
    }
  }
  return largest;
}

bool same_bits(const std::vector<Vec2>& a, const std::vector<Vec2>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i].x) != std::bit_cast<std::uint32_t>(b[i].x) ||
        std::bit_cast<std::uint32_t>(a[i].y) != std::bit_cast<std::uint32_t>(b[i].y)) {
      return false;
    }
  }
  return true;
}

template <class T>
bool read_value(std::ifstream& in, T& value) {
  std::array<char, sizeof(T)> bytes{};
  if (!in.read(bytes.data(), bytes.size())) return false;
  value = std::bit_cast<T>(bytes);
  return true;
}

std::optional<std::pair<std::uint32_t, std::vector<Edge>>> read_graph(const char* path) {
  static_assert(std::endian::native == std::endian::little);
  std::ifstream in(path, std::ios::binary);
  std::uint32_t n_nodes = 0;
  std::uint64_t n_edges = 0;
  if (!read_value(in, n_nodes) || !read_value(in, n_edges)) return std::nullopt;
  std::vector<Edge> edges(n_edges);
  for (Edge& edge : edges) {
    if (!read_value(in, edge.a) || !read_value(in, edge.b)) return std::nullopt;
  }
  return std::pair{n_nodes, std::move(edges)};
}

int usage() {
  std::fprintf(stderr, "usage: breakdown GRAPH_FILE [--seed S] [--json | --plain]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  std::uint64_t seed = k_default_seed;
  bool json = false;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--json") {
      json = true;
    } else if (argument == "--plain") {
      plain = true;
    } else if (argument == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (path == nullptr && !argument.starts_with("--")) {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();
  auto graph = read_graph(path);
  if (!graph) {
    std::fprintf(stderr, "breakdown: cannot read a graph from %s\n", path);
    return 1;
  }
  const auto [n_nodes, edges] = std::move(*graph);

  const auto props = [seed](Timers* observer) {
    quorvane::LayoutProps given;
    given.random_seed = seed;
    given.observer = observer;
    return given;
  };
  const Clock::time_point start = Clock::now();
  const auto drawn = quorvane::layout(n_nodes, edges, props(nullptr));
  const double library_seconds = seconds_between(start, Clock::now());
  if (const auto* text = std::get_if<std::string>(&drawn)) {
    std::fprintf(stderr, "breakdown: invalid graph: %s\n", text->c_str());
    return 1;
  }
  if (plain) {
    std::printf("library %.3f s\n", library_seconds);
    return 0;
  }

  Timers timers;
  timers.start();
  const auto observed = quorvane::layout(n_nodes, edges, props(&timers));
  double phase_total = 0.0;
  for (const double seconds : timers.seconds)
    phase_total += seconds;
  const double observed_seconds = phase_total;

  const bool identical =
      same_bits(std::get<std::vector<Vec2>>(observed), std::get<std::vector<Vec2>>(drawn));
  if (!identical) {
    std::fprintf(stderr,
                 "warning: the observed layout does not reproduce the library's positions; its "
                 "phase times describe a different computation\n");
  }

  const auto [n_components, components] =
      quorvane::graph::expect_graph(Graph::create(n_nodes, edges)).get_node_to_component_map();
  std::size_t main_iterations = 0;
  for (const LevelRecord& level : timers.levels)
    main_iterations += level.main_iterations;
  const std::vector<LevelRecord> levels =
      largest_component_levels(timers.levels, n_components, components);

  if (json) {
    std::printf("{\"nodes\": %u, \"edges\": %zu, \"components\": %zu, \"identical\": %s, ", n_nodes,
                edges.size(), n_components, identical ? "true" : "false");
    std::printf("\"library_seconds\": %.6f, \"replay_seconds\": %.6f, ", library_seconds,
                observed_seconds);
    std::printf("\"main_iterations\": %zu, \"phases\": {", main_iterations);
    for (std::size_t p = 0; p < k_phase_count; ++p) {
      std::printf("%s\"%s\": %.6f", p == 0 ? "" : ", ", k_phase_names[p], timers.seconds[p]);
    }
    std::printf("}, \"levels\": [");
    for (std::size_t k = 0; k < levels.size(); ++k) {
      const LevelRecord& level = levels[k];
      std::printf("%s[%u, %zu, %zu]", k == 0 ? "" : ", ", level.nodes, level.edges,
                  level.main_iterations);
    }
    std::printf("]}\n");
    return 0;
  }

  std::printf("%u nodes, %zu edges, %zu components; positions %s\n", n_nodes, edges.size(),
              n_components, identical ? "identical" : "DIFFERENT");
  std::printf("library %.3f s, observed %.3f s\n", library_seconds, observed_seconds);
  for (std::size_t p = 0; p < k_phase_count; ++p) {
    std::printf("  %-11s %9.3f s %5.1f%%\n", k_phase_names[p], timers.seconds[p],
                phase_total > 0.0 ? 100.0 * timers.seconds[p] / phase_total : 0.0);
  }
  std::printf("levels of the largest component, coarsest first (nodes, edges, iterations):\n");
  for (const LevelRecord& level : levels)
    std::printf("  %10u %10zu %6zu\n", level.nodes, level.edges, level.main_iterations);
  return 0;
}
