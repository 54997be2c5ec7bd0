// Replays one whole layout with a timer around every phase, to show where the time goes.
//
//   breakdown GRAPH_FILE [--seed S] [--json]
//
// GRAPH_FILE is little-endian binary: the node count (u32), the edge count (u64), then every edge
// as two u32. The program first draws the graph with the library's `layout` and then replays the
// same drawing from the library's public pieces (hierarchy, placement, spatial tree, expansions,
// pair traversal, springs, packing), reading a clock between phases. The replay must end on the
// library's positions bit for bit; if it does not, the phases describe some other computation and
// a warning says so. Timing is per phase boundary, so levels with few nodes and many iterations
// carry a visible share of clock overhead.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "graph/graph.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multilevel/multilevel.hpp"
#include "graph/layout/multipole/expansion.hpp"
#include "graph/layout/multipole/multipole.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "lib.hpp"
#include "rng.hpp"
#include "vec2.hpp"

namespace {

using quorvane::Rng;
using quorvane::Vec2;
using quorvane::graph::Edge;
using quorvane::graph::Graph;
using quorvane::graph::layout::GraphLayoutAttributes;
using quorvane::graph::layout::multilevel::MultilevelLayout;
using quorvane::graph::layout::multipole::centre_on_origin;
using quorvane::graph::layout::multipole::MultipoleLayout;
using quorvane::graph::layout::multipole::PointArrays;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_default_seed = 42;
constexpr float k_largest_finite = 3.4028235e38f;

enum Phase : std::size_t {
  k_driver,      // validation, components, split, packing, assembly
  k_coarsening,  // building the hierarchy
  k_placement,   // start points, attributes, placing each finer level
  k_tree,        // spatial tree build
  k_upward,      // expansion setup, p2m and m2m
  k_pairs,       // pair traversal: near pairs and m2l
  k_downward,    // l2l, l2p and the doubling
  k_direct,      // all-pairs repulsion below the multipole threshold
  k_springs,     // spring forces
  k_other,       // clearing, gathering, moves, centring
  k_reported,
  // The replay's own split of a disconnected graph, which stands in for the library's driver
  // only to reach the components; never reported.
  k_scaffolding = k_reported,
  k_phase_count,
};

constexpr std::array<const char*, k_reported> k_phase_names = {
    "driver", "coarsening", "placement", "tree",    "upward",
    "pairs",  "downward",   "direct",    "springs", "other",
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Lap timer: every `lap` charges the time since the previous one to a phase.
struct Timers {
  std::array<double, k_phase_count> seconds{};
  Clock::time_point mark = Clock::now();

  void lap(Phase phase) {
    const Clock::time_point now = Clock::now();
    seconds[phase] += seconds_between(mark, now);
    mark = now;
  }
};

struct LevelRecord {
  std::uint32_t nodes = 0;
  std::size_t edges = 0;
  std::size_t main_iterations = 0;
};

// The force iteration of one level, phase by phase, with the settings and scratch storage of
// the library's own iteration object.
class TimedIteration {
 public:
  explicit TimedIteration(Timers& timers) : timers_(timers) {}

  std::size_t run(const Graph& graph, std::vector<Vec2>& positions,
                  const GraphLayoutAttributes& attributes) {
    const std::size_t n = positions.size();
    prepare_springs(graph, attributes);
    timers_.lap(k_springs);
    for (std::size_t k = 0; k < settings_.edge_only_iterations; ++k) {
      clear(n);
      add_springs(graph, positions);
      move(positions, 0.5f);
      timers_.lap(k_other);
    }

    float step = 1.0f;
    std::size_t iterations = 0;
    for (std::size_t k = 0; k < settings_.max_iterations; ++k) {
      ++iterations;
      clear(n);
      step = step * settings_.cooling_factor;
      timers_.lap(k_other);
      if (n < settings_.multipole_threshold) {
        repel_directly(positions, attributes.node_sizes);
      } else {
        repel_through_tree(positions, attributes.node_sizes);
      }
      add_springs(graph, positions);
      const float largest_move = move(positions, 0.25f * step);
      timers_.lap(k_other);
      if (k >= 5 && largest_move / attributes.mean_edge_length < settings_.convergence_threshold) {
        break;
      }
    }

    centre_on_origin(positions);
    timers_.lap(k_other);
    return iterations;
  }

 private:
  void clear(std::size_t n) {
    displacements_.resize(n);
    std::fill(displacements_.begin(), displacements_.end(), Vec2{});
  }

  // The spring law of the library's iteration. The library takes the f32 degrees and ln of every
  // length once per run; its public per-call form takes them on every call and would overstate
  // this phase, so the replay keeps them per run too.
  void add_springs(const Graph& graph, const std::vector<Vec2>& positions) {
    timers_.lap(k_other);
    const auto edges = graph.edges();
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const auto [a, b] = edges[e];
      const Vec2 d = positions[b] - positions[a];
      const float r2 = d.x * d.x + d.y * d.y;
      if (!(r2 > 0.0f)) continue;
      const float c = (0.5f * logf(r2) - log_lengths_[e]) * 0.25f;
      const Vec2 f = (c * d) * 0.5f;
      displacements_[a] += f / degrees_[a];
      displacements_[b] -= f / degrees_[b];
    }
    timers_.lap(k_springs);
  }

  void prepare_springs(const Graph& graph, const GraphLayoutAttributes& attributes) {
    const std::vector<std::uint32_t> degrees = graph.collect_degrees();
    degrees_.assign(degrees.begin(), degrees.end());
    log_lengths_.resize(graph.edges().size());
    for (std::size_t e = 0; e < log_lengths_.size(); ++e)
      log_lengths_[e] = logf(quorvane::at(attributes.edge_lengths, e));
  }

  // Moves every node unless its move is NaN or overflows; the largest squared move made.
  float move(std::vector<Vec2>& positions, float factor) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const Vec2 d = factor * displacements_[i];
      const float length = d.x * d.x + d.y * d.y;
      if (!(length < k_largest_finite)) continue;
      positions[i] += d;
      largest = quorvane::max_num(largest, length);
    }
    return largest;
  }

  void repel_directly(std::span<const Vec2> positions, std::span<const float> node_sizes) {
    const std::size_t n = positions.size();
    quorvane::graph::layout::multipole::gather_points(points_, positions, node_sizes,
                                                      displacements_);
    quorvane::graph::layout::multipole::repel_within(points_, 0, n);
    for (std::size_t i = 0; i < n; ++i)
      displacements_[i] = Vec2{points_.dx[i], points_.dy[i]};
    timers_.lap(k_direct);
  }

  void repel_through_tree(std::span<const Vec2> positions, std::span<const float> node_sizes) {
    tree_.build(positions);
    timers_.lap(k_tree);
    const auto points = tree_.points();
    quorvane::graph::layout::multipole::gather_points(points_, points, positions, node_sizes,
                                                      displacements_);
    timers_.lap(k_other);
    expansion_.build_multipoles(tree_, points_);
    timers_.lap(k_upward);
    expansion_.resolve_pairs(tree_, points_);
    timers_.lap(k_pairs);
    expansion_.evaluate_locals(tree_, points_);
    for (std::size_t t = 0; t < points.size(); ++t)
      displacements_[points[t].index] = 2.0f * Vec2{points_.dx[t], points_.dy[t]};
    timers_.lap(k_downward);
  }

  Timers& timers_;
  const MultipoleLayout settings_{};
  quorvane::graph::layout::multipole::spatial_tree::SpatialTree tree_;
  quorvane::graph::layout::multipole::Expansion expansion_;
  PointArrays points_;
  std::vector<Vec2> displacements_;
  std::vector<float> degrees_;
  std::vector<float> log_lengths_;
};

// One connected drawing, as the library's connected-graph layout makes it.
std::vector<Vec2> replay_connected(Graph graph, std::uint64_t seed, TimedIteration& iteration,
                                   Timers& timers, std::vector<LevelRecord>* levels) {
  if (graph.n_nodes() == 1) return {Vec2{}};
  timers.lap(k_other);
  Rng rng(seed);
  std::vector<Vec2> start(graph.n_nodes());
  auto attributes = GraphLayoutAttributes::create(graph, std::nullopt, std::nullopt);
  for (Vec2& p : start) {
    p.x = rng.uniform_float();
    p.y = rng.uniform_float();
  }
  timers.lap(k_placement);
  MultilevelLayout hierarchy;
  hierarchy.build(rng, std::move(graph), std::move(attributes));
  timers.lap(k_coarsening);

  std::vector<Vec2> current;
  for (std::size_t k = hierarchy.levels.size(); k-- > 0;) {
    const auto& level = hierarchy.levels[k];
    if (k + 1 == hierarchy.levels.size()) {
      current.resize(level.graph.n_nodes());
      for (Vec2& point : current) {
        point.x = rng.uniform_float();
        point.y = rng.uniform_float();
      }
    } else {
      current = quorvane::graph::layout::multilevel::place_child_nodes(
          level, std::span<const Vec2>(current), rng);
    }
    timers.lap(k_placement);
    const std::size_t iterations = iteration.run(level.graph, current, level.attributes);
    if (levels != nullptr) {
      levels->push_back({level.graph.n_nodes(), level.graph.edges().size(), iterations});
    }
  }
  return current;
}

struct Replay {
  std::vector<Vec2> positions;
  std::size_t components = 0;
  // The levels of the largest component (the first of the largest), coarsest first.
  std::vector<LevelRecord> levels;
  std::size_t main_iterations = 0;
  // Time of the library's connected layouts of the components, each run alone; zero for a
  // connected graph.
  double component_seconds = 0.0;
};

Replay replay(std::uint32_t n_nodes, std::vector<Edge> edges, std::uint64_t seed, Timers& timers) {
  Replay result;
  TimedIteration iteration(timers);
  timers.lap(k_other);
  Graph graph = quorvane::graph::expect_graph(Graph::create(n_nodes, std::move(edges)));
  auto [n_components, components] = graph.get_node_to_component_map();
  result.components = n_components;
  timers.lap(k_driver);

  std::vector<LevelRecord> levels;
  if (n_components <= 1) {
    result.positions = replay_connected(std::move(graph), seed, iteration, timers, &levels);
    for (const LevelRecord& level : levels)
      result.main_iterations += level.main_iterations;
    result.levels = std::move(levels);
    return result;
  }

  std::vector<std::vector<std::uint32_t>> members(n_components);
  std::vector<std::uint32_t> local_index(n_nodes);
  for (std::uint32_t v = 0; v < n_nodes; ++v) {
    local_index[v] = static_cast<std::uint32_t>(members[components[v]].size());
    members[components[v]].push_back(v);
  }
  std::vector<std::vector<Edge>> local_edges(n_components);
  for (const auto [a, b] : graph.edges())
    local_edges[components[a]].push_back({local_index[a], local_index[b]});
  timers.lap(k_scaffolding);

  std::vector<std::vector<Vec2>> drawings(n_components);
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < n_components; ++k) {
    timers.lap(k_scaffolding);
    const auto n_local = static_cast<std::uint32_t>(members[k].size());
    // The library's own drawing of this component, timed alone and kept out of the phases. Its
    // graph is made outside the clock: the library's driver makes one too. A lone node costs
    // the driver nothing beyond its place in the packing, so it is not timed here.
    std::vector<Vec2> library{Vec2{}};
    if (n_local != 1) {
      Graph alone_graph = quorvane::graph::expect_graph(Graph::create(n_local, local_edges[k]));
      const Clock::time_point alone = Clock::now();
      library = quorvane::layout_connected_graph(std::move(alone_graph),
                                                 quorvane::LayoutProps{seed, std::nullopt, {}});
      timers.mark = Clock::now();
      result.component_seconds += seconds_between(alone, timers.mark);
    }

    levels.clear();
    drawings[k] = replay_connected(
        quorvane::graph::expect_graph(Graph::create(n_local, std::move(local_edges[k]))), seed,
        iteration, timers, &levels);
    for (const LevelRecord& level : levels)
      result.main_iterations += level.main_iterations;
    if (n_local > largest) {
      largest = n_local;
      result.levels = levels;
    }
    if (library != drawings[k]) {
      std::fprintf(stderr, "warning: the replay of component %zu differs from the library's\n", k);
    }
  }
  timers.lap(k_scaffolding);
  quorvane::pack_components(drawings);
  result.positions.resize(n_nodes);
  for (std::size_t k = 0; k < n_components; ++k) {
    for (std::size_t j = 0; j < members[k].size(); ++j)
      result.positions[members[k][j]] = drawings[k][j];
  }
  timers.lap(k_scaffolding);
  return result;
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
  std::fprintf(stderr, "usage: breakdown GRAPH_FILE [--seed S] [--json]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  std::uint64_t seed = k_default_seed;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--json") {
      json = true;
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

  const auto run_library = [&, n_nodes = n_nodes, &edges = edges](double& seconds) {
    const Clock::time_point start = Clock::now();
    auto drawn = quorvane::layout(n_nodes, edges, quorvane::LayoutProps{seed, std::nullopt, {}});
    seconds = std::min(seconds, seconds_between(start, Clock::now()));
    return drawn;
  };
  double library_seconds = std::numeric_limits<double>::infinity();
  const auto drawn = run_library(library_seconds);
  if (const auto* text = std::get_if<std::string>(&drawn)) {
    std::fprintf(stderr, "breakdown: invalid graph: %s\n", text->c_str());
    return 1;
  }

  Timers timers;
  const Replay result = replay(n_nodes, edges, seed, timers);
  // For a disconnected graph the driver is whatever the library's call spent outside the
  // connected layouts of its components; the replay's own split is only scaffolding. The
  // difference is small against both terms, so the call is timed twice, the first time cold.
  if (result.components > 1) {
    run_library(library_seconds);
    timers.seconds[k_driver] = std::max(0.0, library_seconds - result.component_seconds);
  }
  double phase_total = 0.0;
  for (std::size_t p = 0; p < k_reported; ++p)
    phase_total += timers.seconds[p];
  const double replay_seconds = phase_total;

  const bool identical = same_bits(result.positions, std::get<std::vector<Vec2>>(drawn));
  if (!identical) {
    std::fprintf(stderr,
                 "warning: the replay does not reproduce the library's positions; its phase "
                 "times describe a different computation\n");
  }

  if (json) {
    std::printf("{\"nodes\": %u, \"edges\": %zu, \"components\": %zu, \"identical\": %s, ", n_nodes,
                edges.size(), result.components, identical ? "true" : "false");
    std::printf("\"library_seconds\": %.6f, \"replay_seconds\": %.6f, ", library_seconds,
                replay_seconds);
    std::printf("\"main_iterations\": %zu, \"phases\": {", result.main_iterations);
    for (std::size_t p = 0; p < k_reported; ++p) {
      std::printf("%s\"%s\": %.6f", p == 0 ? "" : ", ", k_phase_names[p], timers.seconds[p]);
    }
    std::printf("}, \"levels\": [");
    for (std::size_t k = 0; k < result.levels.size(); ++k) {
      const LevelRecord& level = result.levels[k];
      std::printf("%s[%u, %zu, %zu]", k == 0 ? "" : ", ", level.nodes, level.edges,
                  level.main_iterations);
    }
    std::printf("]}\n");
    return 0;
  }

  std::printf("%u nodes, %zu edges, %zu components; positions %s\n", n_nodes, edges.size(),
              result.components, identical ? "identical" : "DIFFERENT");
  std::printf("library %.3f s, replay %.3f s\n", library_seconds, replay_seconds);
  for (std::size_t p = 0; p < k_reported; ++p) {
    std::printf("  %-11s %9.3f s %5.1f%%\n", k_phase_names[p], timers.seconds[p],
                phase_total > 0.0 ? 100.0 * timers.seconds[p] / phase_total : 0.0);
  }
  std::printf("levels of the largest component, coarsest first (nodes, edges, iterations):\n");
  for (const LevelRecord& level : result.levels)
    std::printf("  %10u %10zu %6zu\n", level.nodes, level.edges, level.main_iterations);
  return 0;
}
