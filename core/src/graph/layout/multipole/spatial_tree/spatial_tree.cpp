#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "support/radix_sort.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree {

namespace {

constexpr std::size_t slot(std::size_t v, std::size_t i) {
  return 4 * v + i;
}

// From this many points, the radix sort takes four passes of 12-bit digits rather than six of
// bytes: summing the larger counts pays for itself.
constexpr std::uint32_t k_wide_digits_from = 1500;

// The most builds that skip starting from the previous order after it has failed.
constexpr std::uint32_t k_max_skips = 64;

// Starting from the previous order gives up beyond one point dropped in this many. Points that
// keep moving far, as on graphs with a few hubs, drop a third to a half of them in a build, and
// sorting and merging back that many costs more than the radix sort of them all.
constexpr std::uint32_t k_most_dropped_per = 4;

// Orders points by code, equal codes by index: no two points share this key, so any correct
// sort by it gives the stable sort by code from index order.
// A function object rather than a function, so that std::sort inlines it.
struct Before {
  bool operator()(const TreePoint& a, const TreePoint& b) const {
    return a.code < b.code || (a.code == b.code && a.index < b.index);
  }
};
constexpr Before before;

// Gives every point its new code and sorts them by `before` when they are nearly sorted, through
// `buffer`, and returns whether it did. One pass recodes, keeps an ascending run and drops what
// breaks it (an element below the last kept one drops both); the few dropped ones are sorted and
// merged back. When more than `max_dropped` are dropped it gives up, leaving the points in no
// useful order. The pass goes in blocks that fit the first-level cache: `recode_block` recodes a
// block in place. Recoding in place is safe: the kept run never reaches past the point being
// taken.
template <class RecodeBlock>
bool drop_merge_sort(std::vector<TreePoint>& points, std::vector<TreePoint>& buffer,
                     std::size_t max_dropped, RecodeBlock recode_block) {
  constexpr std::size_t k_block = 64;
  const std::size_t n = points.size();
  buffer.resize(n);
  TreePoint* const kept = points.data();
  TreePoint* const dropped = buffer.data() + n;  // filled downwards from the end
  std::size_t kept_count = 0;
  std::size_t dropped_count = 0;
  const auto take = [&](const TreePoint& p) {
    if (kept_count != 0 && before(p, kept[kept_count - 1])) {
      if (dropped_count + 2 > max_dropped) return false;
      *(dropped - ++dropped_count) = kept[--kept_count];
      *(dropped - ++dropped_count) = p;
    } else {
      kept[kept_count++] = p;
    }
    return true;
  };
  for (std::size_t first = 0; first < n; first += k_block) {
    const std::size_t end = std::min(first + k_block, n);
    recode_block(kept + first, end - first);
    for (std::size_t i = first; i < end; ++i)
      if (!take(kept[i])) return false;
  }
  if (dropped_count == 0) return true;
  TreePoint* const first_dropped = dropped - dropped_count;
  std::sort(first_dropped, dropped, before);
  std::merge(kept, kept + kept_count, first_dropped, dropped, buffer.data(), before);
  points.swap(buffer);
  return true;
}

Box bounding_box_with(std::span<const Vec2> positions, const expansion::Engine& engine) {
  const Vec2 first = at(positions, 0);
  const std::size_t n = positions.size();
  // NaN coordinates are skipped, so they never widen the box. The two axes fold independently,
  // so one loop gives each the fold of its own pass.
  Vec2 min = first;
  Vec2 max = first;
  std::size_t j = 0;
  for (; j < n && (std::isnan(min.x) || std::isnan(min.y)); ++j) {
    const Vec2 p = positions[j];
    min.x = min_num(min.x, p.x);
    max.x = max_num(max.x, p.x);
    min.y = min_num(min.y, p.y);
    max.y = max_num(max.y, p.y);
  }
  // Once both axes have met a number, the folds are plain comparisons: a NaN compares false
  // and leaves the number.
  for (j += engine.fold_box(positions.data() + j, n - j, min, max); j < n; ++j) {
    const Vec2 p = positions[j];
    min.x = p.x < min.x ? p.x : min.x;
    max.x = max.x < p.x ? p.x : max.x;
    min.y = p.y < min.y ? p.y : min.y;
    max.y = max.y < p.y ? p.y : max.y;
  }
  return {min, max};
}

}  // namespace

Box bounding_box(std::span<const Vec2> positions, expansion::InstructionSet set) {
  return bounding_box_with(positions, expansion::engine(set));
}

GridCode grid_code(Vec2 p, Vec2 min, float extent) {
  const std::uint32_t x = quantise(p.x, min.x, extent);
  const std::uint32_t y = quantise(p.y, min.y, extent);
  return {x, y, morton::encode(x, y)};
}

void SpatialTree::build(std::span<const Vec2> positions, expansion::InstructionSet set) {
  const expansion::Engine& engine = expansion::engine(set);
  // Node indices run below 2n, which must fit a u32.
  check(positions.size() <= 0x7FFFFFFF, "assertion failed: positions.size() <= 0x7FFFFFFF");
  const auto n = static_cast<std::uint32_t>(positions.size());

  const auto [min, max] = bounding_box_with(positions, engine);
  // Starting from the most negative finite value, not 0, keeps a NaN range from turning into 0.
  float extent = std::numeric_limits<float>::lowest();
  extent = max_num(extent, max.x - min.x);
  extent = max_num(extent, max.y - min.y);

  sort_points(positions, min, extent, engine);

  // Records past the inner nodes name no node and are cleared. A rebuild over as many points
  // finds them clear from the previous build up to where its inner nodes ended.
  const std::size_t cleared_end = nodes_.size() == std::size_t{2} * n
                                      ? std::min<std::size_t>(std::size_t{2} * n, n + inner_count_)
                                      : std::size_t{2} * n;
  nodes_.resize(std::size_t{2} * n);
  sizes_.resize(std::size_t{2} * n);
  centres_.resize(std::size_t{2} * n);
  // Growing from empty copies nothing into the new storage, which keeps its leaves' half
  // untouched; what an earlier build left in the slots is never read.
  if (children_.capacity() < std::size_t{8} * n) children_.clear();
  children_.resize(std::size_t{8} * n);
  inner_order_.resize(n);

  const Links links{points_.data(),
                    nodes_.data(),
                    children_.data(),
                    inner_order_.data(),
                    grid_.data(),
                    n,
                    min,
                    extent / k_grid_steps,
                    sizes_.data(),
                    centres_.data()};
  // The sorted order ends on the largest code; below 2^62 no grid coordinate reaches 2^31.
  const Linked linked = engine.link_tree(links);
  root_ = linked.root;
  TreeNode* const nodes = nodes_.data();
  std::fill(nodes + n + linked.closed,
            nodes + std::max<std::size_t>(cleared_end, n + linked.closed), TreeNode{});
  inner_count_ = linked.closed;
  inner_order_.resize(linked.closed);
}

bool SpatialTree::in_tree(std::size_t v) const {
  // Every leaf's first point names it, and the inner nodes are numbered densely from n.
  const std::size_t n = points_.size();
  if (v < n) return points_[v].leaf == v;
  return v - n < inner_count_;
}

void SpatialTree::sort_points(std::span<const Vec2> positions, Vec2 min, float extent,
                              const expansion::Engine& engine) {
  const auto n = static_cast<std::uint32_t>(positions.size());
  if (grid_.capacity() < n) grid_.clear();
  grid_.resize(n);
  std::array<std::uint32_t, 2>* const grid = grid_.data();
  // Between iterations the points move little, so the previous build's order (kept in
  // points_) is usually nearly sorted for the new codes.
  const auto recode_block = [&](TreePoint* block, std::size_t count) {
    check(engine.code_by_index(positions.data(), n, block, count, min, extent, grid, block),
          "assertion failed: index < n");
  };
  if (points_.size() == n) {
    if (skips_left_ != 0) {
      --skips_left_;
    } else if (drop_merge_sort(points_, sort_buffer_, n / k_most_dropped_per, recode_block)) {
      skip_after_give_up_ = 1;
      return;
    } else {
      skips_left_ = skip_after_give_up_;
      skip_after_give_up_ = std::min(2 * skip_after_give_up_, k_max_skips);
    }
  }
  points_.resize(n);
  const std::uint64_t any_bits =
      engine.code_in_order(positions.data(), 0, n, min, extent, grid, points_.data());
  // Stable, so points on one grid point stay in index order within their leaf. Finite
  // coordinates give 24-bit grid coordinates, so the codes' top two bytes are zero but where a
  // product overflowed.
  const auto code_of = [](const TreePoint& p) { return p.code; };
  if (any_bits >> 48 != 0)
    support::radix_sort_by_key(points_, sort_buffer_, code_of);
  else if (n >= k_wide_digits_from)
    support::radix_sort_by_key<6, 12>(points_, sort_buffer_, code_of);
  else
    support::radix_sort_by_key<6>(points_, sort_buffer_, code_of);
}

std::span<const std::uint32_t> SpatialTree::children_of(std::size_t v) const {
  const std::size_t count = at(nodes_, v).child_count;
  if (count == 0) return {};
  (void)at(children_, slot(v, count - 1));  // bounds test of the whole view
  return std::span<const std::uint32_t>(children_).subspan(slot(v, 0), count);
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree
