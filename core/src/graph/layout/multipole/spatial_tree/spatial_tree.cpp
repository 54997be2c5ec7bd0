#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "graph/layout/multipole/spatial_tree/restore_chain.hpp"

namespace quorvane::graph::layout::multipole::spatial_tree {

namespace {

constexpr float k_grid_steps = 16777215.0f;  // 2^24 - 1 steps per side of the square
// Level of the end-marker split record: above every real level, below the top-level bound.
constexpr std::uint32_t k_end_level = 64;
constexpr std::uint32_t k_top_level_bound = 128;
// -0.5 / 16777215 rounded to f32; one ulp away from -2^-25, and the centres depend on that ulp.
const float k_centre_offset = std::bit_cast<float>(std::uint32_t{0xB3000001});

constexpr std::size_t slot(std::size_t v, std::size_t i) {
  return 4 * v + i;
}

// The level of the smallest cell that holds both codes (which differ): 32 - floor(fsb / 2),
// evaluated in f32 with the C library's ceilf so the rounding is the same everywhere.
std::uint32_t split_level(std::uint64_t a, std::uint64_t b) {
  const float fsb = static_cast<float>(morton::first_set_bit(a ^ b));
  return static_cast<std::uint32_t>(::ceilf(fsb * -0.5f + 32.0f));
}

}  // namespace

std::uint32_t saturating_u32(float value) {
  if (!(value > 0.0f)) return 0;  // NaN, zero and negatives
  if (value > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t quantise(float d, float min_d, float extent) {
  const float offset = d - min_d;
  const float scaled = offset * k_grid_steps;
  return saturating_u32(scaled / extent);
}

void SpatialTree::build(std::span<const Vec2> positions) {
  // Node indices run to 2n (the end marker's link), which must fit a u32.
  check(positions.size() <= 0x7FFFFFFF, "assertion failed: positions.size() <= 0x7FFFFFFF");
  const Vec2 first = at(positions, 0);
  const auto n = static_cast<std::uint32_t>(positions.size());

  // Bounding square. NaN coordinates are skipped, so they never widen the square.
  Vec2 min = first;
  Vec2 max = first;
  for (const Vec2 p : positions) {
    min.x = min_num(min.x, p.x);
    max.x = max_num(max.x, p.x);
  }
  for (const Vec2 p : positions) {
    min.y = min_num(min.y, p.y);
    max.y = max_num(max.y, p.y);
  }
  // Starting from the most negative finite value, not 0, keeps a NaN range from turning into 0.
  float extent = std::numeric_limits<float>::lowest();
  extent = max_num(extent, max.x - min.x);
  extent = max_num(extent, max.y - min.y);

  points_.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const Vec2 p = positions[j];
    const std::uint32_t gx = quantise(p.x, min.x, extent);
    const std::uint32_t gy = quantise(p.y, min.y, extent);
    at(points_, j) = TreePoint{morton::encode(gx, gy), j, 0};
  }
  // Stable, so points on one grid point stay in index order within their leaf.
  std::stable_sort(points_.begin(), points_.end(),
                   [](const TreePoint& a, const TreePoint& b) { return a.code < b.code; });

  nodes_.resize(std::size_t{2} * n);
  std::fill(nodes_.begin(), nodes_.end(), TreeNode{});
  sizes_.resize(std::size_t{2} * n);
  centres_.resize(std::size_t{2} * n);
  children_.resize(std::size_t{8} * n);

  // Leaves are the runs of equal codes; split record n + u stands for the smallest cell holding
  // leaf u and the next leaf, with those two as its children.
  std::uint32_t leaf_count = 0;
  std::uint32_t last_split = n;
  for (std::uint32_t u = 0; u < n;) {
    const std::uint64_t code = at(points_, u).code;
    std::uint32_t run_end = u + 1;
    while (run_end < n && at(points_, run_end).code == code)
      ++run_end;
    for (std::uint32_t p = u; p < run_end; ++p)
      at(points_, p).leaf = u;

    at(nodes_, u) = TreeNode{0, 0, u, run_end - u, run_end};
    const std::uint32_t level =
        run_end < n ? split_level(at(points_, run_end).code, code) : k_end_level;
    const std::uint32_t split = n + u;
    at(nodes_, split) = TreeNode{level, 2, u, run_end - u, n + run_end};
    at(children_, slot(split, 0)) = u;
    at(children_, slot(split, 1)) = run_end;

    ++leaf_count;
    last_split = split;
    u = run_end;
  }

  const Vec2 corner = min;
  if (leaf_count == 1) {
    // Every point shares one code: there is no split to link, so the tree is leaf 0 alone.
    root_ = 0;
    inner_count_ = 0;
  } else {
    root_ = build_hierarchy(n, k_top_level_bound, last_split);
    restore_chain::ChainCursor cursor;
    restore_chain::restore_chain_recursive(cursor, nodes_, children_,
                                           static_cast<std::uint32_t>(root_));
    if (cursor.last != 0) at(nodes_, cursor.last).next = 0;
    inner_count_ = cursor.count;
    compute_coords(n, cursor.count, corner, extent);
  }
  compute_coords(0, leaf_count, corner, extent);
}

std::uint32_t SpatialTree::build_hierarchy(std::uint32_t start, std::uint32_t level_bound,
                                           std::uint32_t stop) {
  std::uint32_t a = start;
  for (;;) {
    const std::uint32_t f = at(nodes_, a).next;
    if (f == stop) return a;
    TreeNode& fn = at(nodes_, f);
    if (fn.level >= level_bound) return a;
    TreeNode& an = at(nodes_, a);
    if (fn.level == an.level) {
      // f splits a's cell again: its further children join a (its first child is a's last).
      for (std::uint32_t i = 1; i < fn.child_count; ++i) {
        check(an.child_count < 4, "assertion failed: child_count < 4");
        at(children_, slot(a, an.child_count)) = at(children_, slot(f, i));
        ++an.child_count;
      }
      an.next = fn.next;
    } else if (an.level < fn.level) {
      // a's cell lies inside f's cell.
      at(children_, slot(f, 0)) = a;
      a = f;
    } else {
      // f's cell lies inside a's cell: link the finer run first, it replaces a's last child.
      const std::uint32_t o = build_hierarchy(f, an.level, stop);
      at(children_, slot(a, an.child_count - 1)) = o;
      an.next = at(nodes_, o).next;
    }
  }
}

void SpatialTree::compute_coords(std::uint32_t start, std::uint32_t count, Vec2 corner,
                                 float extent) {
  const float unit = extent / k_grid_steps;
  std::uint32_t i = start;
  for (std::uint32_t k = 0; k < count; ++k) {
    const TreeNode& node = at(nodes_, i);
    check(node.level <= 32, "assertion failed: level <= 32");
    const float size = static_cast<float>(std::uint64_t{1} << node.level) * unit;
    at(sizes_, i) = size;

    // Clearing the low 2 * level bits leaves the cell's corner; a level-32 cell is the whole
    // code space (a shift by 64 would be undefined).
    const std::uint32_t shift = 2 * node.level;
    const std::uint64_t code = at(points_, node.first_point).code;
    const std::uint64_t corner_code = shift >= 64 ? 0 : (code >> shift) << shift;
    const auto gx = static_cast<float>(morton::decode(corner_code));
    const auto gy = static_cast<float>(morton::decode(corner_code >> 1));

    // The two sums are grouped differently on purpose; both keep their written order.
    float t = gx * unit;
    t = t + k_centre_offset;
    t = t + corner.x;
    const float cx = t + size * 0.5f;
    t = gy * unit;
    t = t + k_centre_offset;
    t = t + corner.y;
    const float cy = size * 0.5f + t;
    at(centres_, i) = Vec2{cx, cy};

    i = node.next;
  }
}

std::span<const std::uint32_t> SpatialTree::children_of(std::size_t v) const {
  const std::size_t count = at(nodes_, v).child_count;
  if (count == 0) return {};
  (void)at(children_, slot(v, count - 1));  // bounds test of the whole view
  return std::span<const std::uint32_t>(children_).subspan(slot(v, 0), count);
}

}  // namespace quorvane::graph::layout::multipole::spatial_tree
