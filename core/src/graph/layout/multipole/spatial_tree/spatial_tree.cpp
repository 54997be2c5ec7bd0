#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "support/radix_sort.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::graph::layout::multipole::spatial_tree {

namespace {

// Split level after the last leaf: above every real level, so it closes every open cell.
constexpr std::uint32_t k_end_level = 64;
// -0.5 / 16777215 rounded to f32; one ulp away from -2^-25, and the centres depend on that ulp.
const float k_centre_offset = std::bit_cast<float>(std::uint32_t{0xB3000001});

// 2^level for every level a cell can have; the conversions are exact either way.
constexpr auto k_powers_of_two = [] {
  std::array<float, 33> powers{};
  for (std::size_t level = 0; level < powers.size(); ++level)
    powers[level] = static_cast<float>(std::uint64_t{1} << level);
  return powers;
}();

// From this many points, the radix sort takes four passes of 12-bit digits rather than six of
// bytes: summing the larger counts pays for itself.
constexpr std::uint32_t k_wide_digits_from = 1500;

// The most builds that skip starting from the previous order after it has failed.
constexpr std::uint32_t k_max_skips = 64;

// Starting from the previous order gives up beyond one point dropped in this many. Points that
// keep moving far, as on graphs with a few hubs, drop a third to a half of them in a build, and
// sorting and merging back that many costs more than the radix sort of them all.
constexpr std::uint32_t k_most_dropped_per = 4;

constexpr std::size_t slot(std::size_t v, std::size_t i) {
  return 4 * v + i;
}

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

// Sets the sizes and centres of cells: a cell of side `size` with its corner on grid point
// (gx, gy) has its centre at corner * unit + offset + min + size / 2, each step rounded in f32
// in that order on both axes.
#if defined(__SSE2__)
class Placer {
 public:
  Placer(Vec2 min, float unit, float* sizes, Vec2* centres)
      : unit_(unit),
        units_(_mm_set1_ps(unit)),
        offset_(_mm_set1_ps(k_centre_offset)),
        min_(_mm_setr_ps(min.x, min.y, 0.0f, 0.0f)),
        leaf_half_(_mm_set1_ps(unit * 0.5f)),
        sizes_(sizes),
        centres_(centres) {}

  // The grid point of sorted position `p`'s point, in lanes 0 and 1.
  static __m128i grid_point(const std::array<std::uint32_t, 2>& g) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.data()));
  }

  // Node v is a leaf: a cell of one grid unit.
  template <bool wide>
  void leaf(std::uint32_t v, __m128i g) const {
    sizes_[v] = unit_;
    store(v, to_float<wide>(g), leaf_half_);
  }

  // Node v is the level-`level` cell holding grid point g.
  template <bool wide>
  void cell(std::uint32_t v, std::uint32_t level, __m128i g) const {
    const float size = k_powers_of_two[level] * unit_;
    sizes_[v] = size;
    // Clearing the low `level` bits gives the corner; a shift by 32 clears all of them.
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(level));
    const __m128i corner = _mm_sll_epi32(_mm_srl_epi32(g, count), count);
    store(v, to_float<wide>(corner), _mm_set1_ps(size * 0.5f));
  }

 private:
  // The coordinates as f32, rounded as a conversion from a wider integer. Below 2^31 the
  // signed conversion does that; `wide` grid points split into halves converted exactly, which
  // one addition then rounds.
  template <bool wide>
  static __m128 to_float(__m128i g) {
    if constexpr (!wide) {
      return _mm_cvtepi32_ps(g);
    } else {
      const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(g, 16));
      const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(g, _mm_set1_epi32(0xFFFF)));
      return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
    }
  }

  // The last addition takes the half size second on both axes: the half size is never NaN (the
  // extent never is), so the operands' order cannot show.
  void store(std::uint32_t v, __m128 corner, __m128 half) const {
    __m128 t = _mm_mul_ps(corner, units_);
    t = _mm_add_ps(t, offset_);
    t = _mm_add_ps(t, min_);
    _mm_storel_pi(reinterpret_cast<__m64*>(&centres_[v]), _mm_add_ps(t, half));
  }

  float unit_;
  __m128 units_;
  __m128 offset_;
  __m128 min_;
  __m128 leaf_half_;
  float* sizes_;
  Vec2* centres_;
};
#else
class Placer {
 public:
  Placer(Vec2 min, float unit, float* sizes, Vec2* centres)
      : min_(min), unit_(unit), sizes_(sizes), centres_(centres) {}

  static std::array<std::uint32_t, 2> grid_point(const std::array<std::uint32_t, 2>& g) {
    return g;
  }

  template <bool wide>
  void leaf(std::uint32_t v, std::array<std::uint32_t, 2> g) const {
    place(v, unit_, g[0], g[1]);
  }

  template <bool wide>
  void cell(std::uint32_t v, std::uint32_t level, std::array<std::uint32_t, 2> g) const {
    const std::uint64_t keep = ~((std::uint64_t{1} << level) - 1);
    place(v, k_powers_of_two[level] * unit_, g[0] & keep, g[1] & keep);
  }

 private:
  void place(std::uint32_t v, float size, std::uint64_t gx, std::uint64_t gy) const {
    sizes_[v] = size;
    // Through a signed 64-bit value, which converts in one instruction and rounds the same.
    const auto x = static_cast<float>(static_cast<std::int64_t>(gx));
    const auto y = static_cast<float>(static_cast<std::int64_t>(gy));
    // The two sums are grouped differently on purpose; both keep their written order.
    float t = x * unit_;
    t = t + k_centre_offset;
    t = t + min_.x;
    const float cx = t + size * 0.5f;
    t = y * unit_;
    t = t + k_centre_offset;
    t = t + min_.y;
    const float cy = size * 0.5f + t;
    centres_[v] = Vec2{cx, cy};
  }

  Vec2 min_;
  float unit_;
  float* sizes_;
  Vec2* centres_;
};
#endif

// What the linking pass reads and writes.
struct Links {
  TreePoint* points;
  TreeNode* nodes;
  std::uint32_t* children;
  std::uint32_t* order;
  const std::array<std::uint32_t, 2>* grid;
  std::uint32_t n;
  Placer placer;
};

struct Linked {
  std::uint32_t root;
  std::uint32_t closed;
};

// One pass over the runs of equal codes (the leaves) links the tree. The cells still waiting
// for children are open on a stack, with levels falling towards its top: the split after each
// leaf closes every open cell below its level (the cells that end there), joins an open cell
// of exactly its level, or else opens a new cell. A cell's children are complete when it
// closes, so only then does it get a node record, numbered n, n + 1, ... in closing order:
// the post-order, which is also the order of the expansion records. Every index is in range
// by the arrays' sizes: fewer than n cells close, so their records lie below 2n and their
// slots below 8n. `wide` is whether some grid coordinate may reach 2^31.
template <bool wide>
Linked link(const Links& links) {
  // Locals, not reads through `links`: every store through a float or u32 pointer could alias
  // it, and the compiler would read it again after each.
  TreePoint* const points = links.points;
  TreeNode* const nodes = links.nodes;
  std::uint32_t* const children = links.children;
  std::uint32_t* const order = links.order;
  const std::array<std::uint32_t, 2>* const grid = links.grid;
  const std::uint32_t n = links.n;
  const Placer placer = links.placer;
  struct alignas(32) OpenCell {
    std::uint32_t level;
    std::uint32_t first_point;
    std::uint32_t child_count;
    std::array<std::uint32_t, 4> children;
  };
  // At the bottom, a cell above every level, so that the stack is never empty. Cells are clear
  // when opened, and a child slot past a node's children holds 0.
  std::array<OpenCell, 64> open{};
  open[0].level = std::numeric_limits<std::uint32_t>::max();
  std::size_t depth = 1;
  std::uint32_t closed = 0;
  for (std::uint32_t u = 0;;) {
    const std::uint64_t code = points[u].code;
    points[u].leaf = u;
    std::uint32_t run_end = u + 1;
    // The indices inside a run name no node; their records are cleared like those after the
    // last inner node.
    while (run_end < n && points[run_end].code == code) {
      points[run_end].leaf = u;
      nodes[run_end++] = TreeNode{};
    }
    nodes[u] = TreeNode{0, 0, u, run_end - u};
    // Every cell that closes below holds this leaf's grid point.
    const auto g = Placer::grid_point(grid[points[u].index]);
    placer.template leaf<wide>(u, g);

    const std::uint32_t level = run_end < n ? split_level(points[run_end].code, code) : k_end_level;
    std::uint32_t current = u;
    std::uint32_t current_first = u;
    while (open[depth - 1].level < level) {
      OpenCell& cell = open[--depth];
      const std::uint32_t count = cell.child_count;
      check(count < 4, "assertion failed: child_count < 4");
      cell.children[count] = current;
      current = n + closed;
      order[closed++] = current;
      nodes[current] =
          TreeNode{cell.level, count + 1, cell.first_point, run_end - cell.first_point};
      std::copy(cell.children.begin(), cell.children.end(), children + slot(current, 0));
      placer.template cell<wide>(current, cell.level, g);
      current_first = cell.first_point;
      cell = OpenCell{};
    }
    if (run_end == n) return {current, closed};
    // Joins the open cell of exactly this level, or else opens one: which, is as hard to
    // predict as a coin, so it is chosen by data rather than by a branch.
    const bool join = open[depth - 1].level == level;
    depth += join ? 0 : 1;
    check(depth < open.size(), "assertion failed: open cells have distinct levels");
    OpenCell& cell = open[depth - 1];
    const std::uint32_t count = cell.child_count;
    check(count < 4, "assertion failed: child_count < 4");
    cell.level = level;
    // A new cell's range starts with its first child's; as a mask, which the compiler does not
    // turn back into a branch.
    const std::uint32_t opened = 0u - static_cast<std::uint32_t>(count == 0);
    cell.first_point = (current_first & opened) | (cell.first_point & ~opened);
    cell.children[count] = current;
    cell.child_count = count + 1;
    u = run_end;
  }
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
                    Placer(min, extent / k_grid_steps, sizes_.data(), centres_.data())};
  // The sorted order ends on the largest code; below 2^62 no grid coordinate reaches 2^31.
  const Linked linked = points_[n - 1].code >> 62 == 0 ? link<false>(links) : link<true>(links);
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
