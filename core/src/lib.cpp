#include "lib.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "error.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multilevel/multilevel.hpp"
#include "graph/layout/multipole/multipole.hpp"
#include "rng.hpp"
#include "support/freed_memory.hpp"

namespace quorvane {
namespace {

using graph::Edge;
using graph::Graph;

constexpr std::uint64_t k_default_seed = 42;
constexpr float k_largest_finite = 3.4028235e38f;

float square(float v) {
  return v * v;
}

// The literal row choice for box k: scan every row. Used when widths could shrink a row's
// width or carry NaN, where the incremental bookkeeping of the fast path would not hold.
std::vector<RowInfo> place_rows_by_scanning(const std::vector<Vec2>& sizes,
                                            const std::vector<std::size_t>& order) {
  std::vector<RowInfo> rows;
  for (const std::size_t k : order) {
    const auto [w, h] = sizes[k];
    if (rows.empty()) {
      rows.push_back({{k}, w, h});
      continue;
    }
    float widest = 0.0f;
    float total_height = 0.0f;
    for (const RowInfo& row : rows) {
      widest = max_num(widest, row.width);
      total_height += row.height;
    }
    float best = max_num(square(max_num(w, widest)), square(h + total_height));
    RowInfo* chosen = nullptr;
    for (RowInfo& row : rows) {
      const float cost = max_num(square(row.width + w), square(max_num(h, row.height)));
      if (cost < best) {
        best = cost;
        chosen = &row;
      }
    }
    if (chosen == nullptr) {
      rows.push_back({{k}, w, h});
    } else {
      chosen->indices.push_back(k);
      chosen->width += w;
      chosen->height = max_num(h, chosen->height);
    }
  }
  return rows;
}

// Rows as chains through the boxes, so that a million one-box rows cost no allocation each.
struct ChainedRows {
  struct Row {
    float width = 0.0f;
    float height = 0.0f;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  static constexpr std::size_t k_end = static_cast<std::size_t>(-1);

  std::vector<Row> rows;
  std::vector<std::size_t> next;  // per box, the next box of its row, or k_end

  explicit ChainedRows(std::size_t n_boxes) : next(n_boxes, k_end) {}
  void open(std::size_t k, float w, float h) { rows.push_back({w, h, k, k}); }
  void append(Row& row, std::size_t k) {
    next[row.last] = k;
    row.last = k;
  }
};

// Same choices as scanning every row, in O(rows) only for the rows that can still win. Boxes
// come tallest first, so a row's height is fixed when it opens and row heights never increase
// from one row to the next; with widths >= 0 a row's width only grows, so the widest row and the
// height sum can be kept as running values. A row whose squared height is at least the new-row
// cost can never be strictly cheaper, and those rows form a prefix.
ChainedRows place_rows_incrementally(const std::vector<Vec2>& sizes,
                                     const std::vector<std::size_t>& order) {
  ChainedRows chained(sizes.size());
  std::vector<ChainedRows::Row>& rows = chained.rows;
  std::vector<float> squared_heights;  // non-increasing, one per row
  float widest = 0.0f;
  float total_height = 0.0f;
  for (const std::size_t k : order) {
    const auto [w, h] = sizes[k];
    std::size_t chosen = rows.size();
    if (!rows.empty()) {
      float best = max_num(square(max_num(w, widest)), square(h + total_height));
      const auto first_candidate = std::partition_point(
          squared_heights.begin(), squared_heights.end(), [&](float sq) { return sq >= best; });
      for (auto r = static_cast<std::size_t>(first_candidate - squared_heights.begin());
           r < rows.size(); ++r) {
        const float cost = max_num(square(rows[r].width + w), square(max_num(h, rows[r].height)));
        if (cost < best) {
          best = cost;
          chosen = r;
        }
      }
    }
    if (chosen == rows.size()) {
      chained.open(k, w, h);
      squared_heights.push_back(square(h));
      total_height += h;
      widest = max_num(widest, w);
    } else {
      ChainedRows::Row& row = rows[chosen];
      chained.append(row, k);
      row.width += w;
      row.height = max_num(h, row.height);
      widest = max_num(widest, row.width);
    }
  }
  return chained;
}

// Packs `count` drawings, `drawing(k)` giving drawing k's positions as a span.
template <class Drawing>
void pack_drawings(std::size_t count, Drawing drawing) {
  std::vector<Vec2> sizes(count);
  std::vector<Vec2> corners(count);
  float diagonal_sum = 0.0f;
  for (std::size_t k = 0; k < count; ++k) {
    Vec2 low{k_largest_finite, k_largest_finite};
    Vec2 high{-k_largest_finite, -k_largest_finite};
    // Comparisons with NaN are false, so a NaN coordinate never replaces the running value.
    for (const Vec2 p : drawing(k)) {
      if (p.x < low.x) low.x = p.x;
      if (p.y < low.y) low.y = p.y;
      if (p.x > high.x) high.x = p.x;
      if (p.y > high.y) high.y = p.y;
    }
    sizes[k] = high - low;
    corners[k] = low;
    diagonal_sum += std::sqrt(sizes[k].x * sizes[k].x + sizes[k].y * sizes[k].y);
  }
  const float margin = 0.01f * diagonal_sum;
  for (Vec2& size : sizes)
    size = {size.x + (margin + margin), size.y + (margin + margin)};
  const std::vector<Vec2> offsets = get_box_offsets(sizes);
  for (std::size_t k = 0; k < count; ++k) {
    const Vec2 shift{(offsets[k].x + margin) - corners[k].x,
                     (offsets[k].y + margin) - corners[k].y};
    for (Vec2& p : drawing(k))
      p = shift + p;
  }
}

// Where each group starts when `n_items` items are laid out group after group: group g takes
// slots start[g] .. start[g + 1]. `key_of(i)` is item i's group, below `n_groups`.
template <class KeyOf>
std::vector<std::size_t> group_starts(std::size_t n_items, std::size_t n_groups, KeyOf key_of) {
  std::vector<std::size_t> start(n_groups + 1, 0);
  for (std::size_t i = 0; i < n_items; ++i)
    ++at(start, std::size_t{key_of(i)} + 1);
  for (std::size_t g = 0; g < n_groups; ++g)
    start[g + 1] += start[g];
  return start;
}

}  // namespace

std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes) {
  const bool any_nan_height =
      std::any_of(sizes.begin(), sizes.end(), [](Vec2 s) { return std::isnan(s.y); });
  // A sort compares every element at least once when there are two or more.
  if (sizes.size() >= 2 && any_nan_height) fail("box heights cannot be ordered: a height is NaN");
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto taller = [&](std::size_t a, std::size_t b) { return sizes[a].y > sizes[b].y; };
  // Equal heights (all single nodes, say) are already in order, and a stable sort keeps them so.
  if (!std::is_sorted(order.begin(), order.end(), taller)) {
    std::stable_sort(order.begin(), order.end(), taller);
  }

  std::vector<Vec2> offsets(sizes.size());
  float y = 0.0f;
  const bool widths_never_shrink = std::all_of(
      sizes.begin(), sizes.end(), [](Vec2 s) { return s.x >= 0.0f && s.x <= k_largest_finite; });
  if (widths_never_shrink) {
    const ChainedRows chained = place_rows_incrementally(sizes, order);
    for (const ChainedRows::Row& row : chained.rows) {
      float x = 0.0f;
      for (std::size_t k = row.first; k != ChainedRows::k_end; k = chained.next[k]) {
        offsets[k] = {x, y};
        x = x + sizes[k].x;
      }
      y = y + row.height;
    }
    return offsets;
  }
  for (const RowInfo& row : place_rows_by_scanning(sizes, order)) {
    float x = 0.0f;
    for (const std::size_t k : row.indices) {
      offsets[k] = {x, y};
      x = x + sizes[k].x;
    }
    y = y + row.height;
  }
  return offsets;
}

void pack_components(std::vector<std::vector<Vec2>>& components) {
  pack_drawings(components.size(), [&](std::size_t k) { return std::span<Vec2>(components[k]); });
}

ConnectedHierarchy build_connected_hierarchy(Graph graph, std::optional<std::uint64_t> seed,
                                             std::optional<std::vector<float>> lengths,
                                             graph::layout::LayoutObserver* observer) {
  using graph::layout::Phase;
  ConnectedHierarchy built{Rng(seed.value_or(k_default_seed)), {}};
  auto attributes =
      graph::layout::GraphLayoutAttributes::create(graph, std::nullopt, std::move(lengths));
  // Start points that the hierarchy overwrites unread; only their draws matter, as every later
  // draw comes after them.
  for (std::uint32_t v = 0; v < graph.n_nodes(); ++v) {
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
  ConnectedHierarchy built = build_connected_hierarchy(std::move(graph), props.random_seed,
                                                       std::move(props.lengths), props.observer);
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
                                            LayoutProps props) {
  // Flat arrays grouped by component instead of a vector per component: with a million isolated
  // nodes the allocations would cost more than the drawings.
  const std::size_t n_nodes = graph.n_nodes();
  const auto component_of = [&](std::size_t v) { return at(components, v); };
  const std::vector<std::size_t> node_start = group_starts(n_nodes, n_components, component_of);
  std::vector<std::size_t> cursor(node_start.begin(), node_start.end() - 1);
  // Component k's nodes in ascending order; a node's place among them is its local index.
  std::vector<std::uint32_t> grouped_nodes(n_nodes);
  std::vector<std::uint32_t> local_index(n_nodes, 0);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    const std::size_t k = component_of(v);
    local_index[v] = static_cast<std::uint32_t>(cursor[k] - node_start[k]);
    grouped_nodes[cursor[k]++] = static_cast<std::uint32_t>(v);
  }

  // Every edge in local indices, and its length, grouped the same way and in edge order within
  // a component. Lengths are read in edge order, so a short list fails at its first missing entry.
  const auto edges = graph.edges();
  const std::vector<std::size_t> edge_start = group_starts(
      edges.size(), n_components, [&](std::size_t i) { return component_of(edges[i].a); });
  cursor.assign(edge_start.begin(), edge_start.end() - 1);
  std::vector<Edge> local_edges(edges.size());
  std::vector<float> local_lengths(props.lengths ? edges.size() : 0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    const std::size_t slot = cursor[component_of(a)]++;
    local_edges[slot] = {at(local_index, a), at(local_index, b)};
    if (props.lengths) local_lengths[slot] = at(*props.lengths, i);
  }

  // Every drawing in the grouped node order.
  std::vector<Vec2> drawn(n_nodes);
  for (std::size_t k = 0; k < n_components; ++k) {
    if (props.check_interrupt) props.check_interrupt();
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
  pack_drawings(n_components, [&](std::size_t k) {
    return std::span<Vec2>(drawn).subspan(node_start[k], node_start[k + 1] - node_start[k]);
  });

  std::vector<Vec2> result(n_nodes);
  for (std::size_t j = 0; j < n_nodes; ++j)
    result[grouped_nodes[j]] = drawn[j];
  graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
  return result;
}

std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props) {
  auto created = Graph::create(n_nodes, std::move(edges));
  if (auto* text = std::get_if<std::string>(&created)) return std::move(*text);
  Graph graph = std::get<Graph>(std::move(created));
  auto [n_components, components] = graph.get_node_to_component_map();
  graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
  if (n_components <= 1) {
    // The map is all zeros; it need not stay for the whole layout.
    components = {};
    return layout_connected_graph(std::move(graph), std::move(props));
  }
  return layout_disconnected_graph(graph, n_components, components, std::move(props));
}

}  // namespace quorvane
