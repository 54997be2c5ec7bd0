#include "box_packing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error.hpp"
#include "support/interrupt.hpp"

namespace quorvane {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

float square(float v) {
  return v * v;
}

// The literal row choice for box k: scan every row. Used when widths could shrink a row's
// width or carry NaN, where the incremental bookkeeping of the fast path would not hold.
std::vector<RowInfo> place_rows_by_scanning(const std::vector<Vec2>& sizes,
                                            const std::vector<std::size_t>& order,
                                            const support::InterruptCheck& check_interrupt) {
  std::vector<RowInfo> rows;
  for (const std::size_t k : order) {
    // Every box, as each scans every row.
    if (check_interrupt) check_interrupt();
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
                                     const std::vector<std::size_t>& order,
                                     const support::InterruptCheck& check_interrupt) {
  ChainedRows chained(sizes.size());
  std::vector<ChainedRows::Row>& rows = chained.rows;
  std::vector<float> squared_heights;  // non-increasing, one per row
  float widest = 0.0f;
  float total_height = 0.0f;
  for (std::size_t i = 0; i < order.size(); ++i) {
    support::poll_interrupt(check_interrupt, i);
    const std::size_t k = order[i];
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
void pack_into_cells(std::size_t count, Drawing drawing,
                     const support::InterruptCheck& check_interrupt) {
  std::vector<Vec2> sizes(count);
  std::vector<Vec2> corners(count);
  float diagonal_sum = 0.0f;
  // Counts positions rather than drawings, as one drawing may hold most of them.
  std::size_t visited = 0;
  for (std::size_t k = 0; k < count; ++k) {
    support::poll_interrupt(check_interrupt, k);
    Vec2 low{k_largest_finite, k_largest_finite};
    Vec2 high{-k_largest_finite, -k_largest_finite};
    // Comparisons with NaN are false, so a NaN coordinate never replaces the running value.
    for (const Vec2 p : drawing(k)) {
      support::poll_interrupt(check_interrupt, ++visited);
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
  for (std::size_t k = 0; k < count; ++k) {
    support::poll_interrupt(check_interrupt, k);
    sizes[k] = {sizes[k].x + (margin + margin), sizes[k].y + (margin + margin)};
  }
  const std::vector<Vec2> offsets = get_box_offsets(sizes, check_interrupt);
  for (std::size_t k = 0; k < count; ++k) {
    support::poll_interrupt(check_interrupt, k);
    const Vec2 shift{(offsets[k].x + margin) - corners[k].x,
                     (offsets[k].y + margin) - corners[k].y};
    for (Vec2& p : drawing(k)) {
      support::poll_interrupt(check_interrupt, ++visited);
      p = shift + p;
    }
  }
}

}  // namespace

std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes,
                                  const support::InterruptCheck& check_interrupt) {
  const bool any_nan_height =
      std::any_of(sizes.begin(), sizes.end(), [](Vec2 s) { return std::isnan(s.y); });
  // A sort compares every element at least once when there are two or more.
  if (sizes.size() >= 2 && any_nan_height) fail("box heights cannot be ordered: a height is NaN");
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort checks through its comparisons; what a check throws leaves `order` in some order.
  std::size_t comparisons = 0;
  const auto taller = [&](std::size_t a, std::size_t b) {
    support::poll_interrupt(check_interrupt, ++comparisons);
    return sizes[a].y > sizes[b].y;
  };
  // Equal heights (all single nodes, say) are already in order, and a stable sort keeps them so.
  if (!std::is_sorted(order.begin(), order.end(), taller)) {
    std::stable_sort(order.begin(), order.end(), taller);
  }

  std::vector<Vec2> offsets(sizes.size());
  float y = 0.0f;
  const bool widths_never_shrink = std::all_of(
      sizes.begin(), sizes.end(), [](Vec2 s) { return s.x >= 0.0f && s.x <= k_largest_finite; });
  if (widths_never_shrink) {
    const ChainedRows chained = place_rows_incrementally(sizes, order, check_interrupt);
    std::size_t placed = 0;
    for (const ChainedRows::Row& row : chained.rows) {
      float x = 0.0f;
      for (std::size_t k = row.first; k != ChainedRows::k_end; k = chained.next[k]) {
        support::poll_interrupt(check_interrupt, placed++);
        offsets[k] = {x, y};
        x = x + sizes[k].x;
      }
      y = y + row.height;
    }
    return offsets;
  }
  for (const RowInfo& row : place_rows_by_scanning(sizes, order, check_interrupt)) {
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
  pack_into_cells(components.size(), [&](std::size_t k) { return std::span<Vec2>(components[k]); },
                  {});
}

void pack_drawings(std::span<Vec2> positions, std::span<const std::size_t> starts,
                   const support::InterruptCheck& check_interrupt) {
  check(!starts.empty() && starts.back() <= positions.size(),
        "assertion failed: starts close with the end of the drawings");
  pack_into_cells(
      starts.size() - 1,
      [&](std::size_t k) { return positions.subspan(starts[k], starts[k + 1] - starts[k]); },
      check_interrupt);
}

}  // namespace quorvane
