#include "lib.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error.hpp"
#include "graph/layout/layout.hpp"
#include "graph/layout/multilevel/multilevel.hpp"
#include "graph/layout/multipole/multipole.hpp"
#include "rng.hpp"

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

// Same choices as scanning every row, in O(rows) only for the rows that can still win. Boxes
// come tallest first, so a row's height is fixed when it opens and row heights never increase
// from one row to the next; with widths >= 0 a row's width only grows, so the widest row and the
// height sum can be kept as running values. A row whose squared height is at least the new-row
// cost can never be strictly cheaper, and those rows form a prefix.
std::vector<RowInfo> place_rows_incrementally(const std::vector<Vec2>& sizes,
                                              const std::vector<std::size_t>& order) {
  std::vector<RowInfo> rows;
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
      rows.push_back({{k}, w, h});
      squared_heights.push_back(square(h));
      total_height += h;
      widest = max_num(widest, w);
    } else {
      RowInfo& row = rows[chosen];
      row.indices.push_back(k);
      row.width += w;
      row.height = max_num(h, row.height);
      widest = max_num(widest, row.width);
    }
  }
  return rows;
}

}  // namespace

std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes) {
  const bool any_nan_height =
      std::any_of(sizes.begin(), sizes.end(), [](Vec2 s) { return std::isnan(s.y); });
  // A sort compares every element at least once when there are two or more.
  if (sizes.size() >= 2 && any_nan_height) fail("box heights cannot be ordered: a height is NaN");
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a].y > sizes[b].y; });

  const bool widths_never_shrink = std::all_of(
      sizes.begin(), sizes.end(), [](Vec2 s) { return s.x >= 0.0f && s.x <= k_largest_finite; });
  const std::vector<RowInfo> rows = widths_never_shrink ? place_rows_incrementally(sizes, order)
                                                        : place_rows_by_scanning(sizes, order);

  std::vector<Vec2> offsets(sizes.size());
  float y = 0.0f;
  for (const RowInfo& row : rows) {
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
  std::vector<Vec2> sizes(components.size());
  std::vector<Vec2> corners(components.size());
  float diagonal_sum = 0.0f;
  for (std::size_t k = 0; k < components.size(); ++k) {
    Vec2 low{k_largest_finite, k_largest_finite};
    Vec2 high{-k_largest_finite, -k_largest_finite};
    // Comparisons with NaN are false, so a NaN coordinate never replaces the running value.
    for (const Vec2 p : components[k]) {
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
  for (std::size_t k = 0; k < components.size(); ++k) {
    const Vec2 shift{(offsets[k].x + margin) - corners[k].x,
                     (offsets[k].y + margin) - corners[k].y};
    for (Vec2& p : components[k])
      p = shift + p;
  }
}

std::vector<Vec2> layout_connected_graph(Graph graph, LayoutProps props) {
  // A lone node ends exactly at the origin whatever its draws: it feels no force (a self-loop's
  // ends coincide) and centring subtracts its own position. Its generator is its own, so skipping
  // the draws changes nothing else.
  if (graph.n_nodes() == 1) return {Vec2{}};

  Rng rng(props.random_seed.value_or(k_default_seed));
  std::vector<Vec2> positions(graph.n_nodes());
  auto attributes =
      graph::layout::GraphLayoutAttributes::create(graph, std::nullopt, std::move(props.lengths));
  // These starting points are overwritten by the hierarchy; the draws still advance the generator.
  for (Vec2& p : positions) {
    p.x = rng.uniform_float();
    p.y = rng.uniform_float();
  }
  graph::layout::multilevel::MultilevelLayout hierarchy;
  hierarchy.build(rng, std::move(graph), std::move(attributes));
  graph::layout::multipole::MultipoleLayout algorithm;
  algorithm.check_interrupt = std::move(props.check_interrupt);
  hierarchy.run(algorithm, rng, positions);
  return positions;
}

std::vector<Vec2> layout_disconnected_graph(const Graph& graph, std::size_t n_components,
                                            const std::vector<std::uint32_t>& components,
                                            LayoutProps props) {
  std::vector<std::vector<std::uint32_t>> component_nodes(n_components);
  std::vector<GraphComponent> parts(n_components);
  if (props.lengths) {
    for (GraphComponent& part : parts)
      part.lengths.emplace();
  }
  std::vector<std::uint32_t> local_index(graph.n_nodes(), 0);
  for (std::uint32_t v = 0; v < graph.n_nodes(); ++v) {
    auto& nodes = at(component_nodes, at(components, v));
    local_index[v] = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(v);
  }
  const auto edges = graph.edges();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    GraphComponent& part = at(parts, at(components, a));
    part.edges.push_back({at(local_index, a), at(local_index, b)});
    if (props.lengths) part.lengths->push_back(at(*props.lengths, i));
  }

  std::vector<std::vector<Vec2>> drawings;
  drawings.reserve(n_components);
  for (std::size_t k = 0; k < n_components; ++k) {
    if (props.check_interrupt) props.check_interrupt();
    const auto n_local = static_cast<std::uint32_t>(component_nodes[k].size());
    Graph local = graph::expect_graph(Graph::create(n_local, std::move(parts[k].edges)));
    drawings.push_back(layout_connected_graph(
        std::move(local),
        LayoutProps{props.random_seed, std::move(parts[k].lengths), props.check_interrupt}));
  }
  pack_components(drawings);

  std::vector<Vec2> result(graph.n_nodes());
  for (std::size_t k = 0; k < n_components; ++k) {
    for (std::size_t j = 0; j < component_nodes[k].size(); ++j)
      result[component_nodes[k][j]] = at(drawings[k], j);
  }
  return result;
}

std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props) {
  auto created = Graph::create(n_nodes, std::move(edges));
  if (auto* text = std::get_if<std::string>(&created)) return std::move(*text);
  Graph graph = std::get<Graph>(std::move(created));
  auto [n_components, components] = graph.get_node_to_component_map();
  if (n_components <= 1) return layout_connected_graph(std::move(graph), std::move(props));
  return layout_disconnected_graph(graph, n_components, components, std::move(props));
}

}  // namespace quorvane
