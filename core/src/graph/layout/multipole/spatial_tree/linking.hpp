#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

// The tree's linking pass and the CellPlacer that sets the cells' sizes and centres, written once
// over an instruction set's lane layer. A kernel header (see expansion/kernel.hpp): everything lies
// in an unnamed namespace.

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

constexpr std::size_t slot(std::size_t v, std::size_t i) {
  return 4 * v + i;
}

// Sets the sizes and centres of cells through lane layer L, both axes of a centre side by side in
// lanes 0 and 1: a cell of side `size` with its corner on grid point (gx, gy) has its centre at
// corner * unit + offset + min + size / 2, each step rounded in f32 in that order on both axes.
template <class L>
class CellPlacer {
 public:
  using I4 = typename L::I4;
  using F4 = typename L::F4;

  CellPlacer(Vec2 min, float unit, float* sizes, Vec2* centres)
      : unit_(unit),
        units_(L::splat(unit)),
        offset_(L::splat(k_centre_offset)),
        min_(L::load_n(&min.x, 2)),
        leaf_half_(L::splat(unit * 0.5f)),
        sizes_(sizes),
        centres_(centres) {}

  // The grid point of a sorted position's point, in lanes 0 and 1.
  static I4 grid_point(const std::array<std::uint32_t, 2>& g) {
    return L::load_n_ints(g.data(), 2);
  }

  // Node v is a leaf: a cell of one grid unit.
  template <bool wide>
  void leaf(std::uint32_t v, I4 g) const {
    sizes_[v] = unit_;
    store(v, to_float<wide>(g), leaf_half_);
  }

  // Node v is the level-`level` cell holding grid point g.
  template <bool wide>
  void cell(std::uint32_t v, std::uint32_t level, I4 g) const {
    const float size = k_powers_of_two[level] * unit_;
    sizes_[v] = size;
    // Clearing the low `level` bits gives the corner; a shift by 32 clears all of them.
    const I4 corner = L::shift_left_by(L::shift_right_by(g, level), level);
    store(v, to_float<wide>(corner), L::splat(size * 0.5f));
  }

 private:
  // The coordinates as f32, rounded as a conversion from a wider integer. Below 2^31 the
  // signed conversion does that; `wide` grid points split into halves converted exactly, the
  // high one scaled by 2^16 exactly, which one addition then rounds.
  template <bool wide>
  static F4 to_float(I4 g) {
    if constexpr (!wide) {
      return L::to_floats(g);
    } else {
      const F4 high = L::to_floats(L::template shift_right<16>(g));
      const F4 low = L::to_floats(L::and_ints(g, L::splat_ints(0xFFFF)));
      return L::add(L::mul(high, L::splat(65536.0f)), low);
    }
  }

  // The last addition takes the half size second on both axes, where the rule as written has it
  // first on the y axis: the half size is never NaN (the extent never is), so the operands'
  // order cannot show.
  void store(std::uint32_t v, F4 corner, F4 half) const {
    F4 t = L::mul(corner, units_);
    t = L::add(t, offset_);
    t = L::add(t, min_);
    L::store_n(&centres_[v].x, L::add(t, half), 2);
  }

  float unit_;
  F4 units_;
  F4 offset_;
  F4 min_;
  F4 leaf_half_;
  float* sizes_;
  Vec2* centres_;
};

// One pass over the runs of equal codes (the leaves) links the tree. The cells still waiting
// for children are open on a stack, with levels falling towards its top: the split after each
// leaf closes every open cell below its level (the cells that end there), joins an open cell
// of exactly its level, or else opens a new cell. A cell's children are complete when it
// closes, so only then does it get a node record, numbered n, n + 1, ... in closing order:
// the post-order, which is also the order of the expansion records. Every index is in range
// by the arrays' sizes: fewer than n cells close, so their records lie below 2n and their
// slots below 8n. `wide` is whether some grid coordinate may reach 2^31.
template <class Placer, bool wide>
Linked link(const Links& links) {
  // Locals, not reads through `links`: every store through a float or u32 pointer could alias
  // it, and the compiler would read it again after each.
  TreePoint* const points = links.points;
  TreeNode* const nodes = links.nodes;
  std::uint32_t* const children = links.children;
  std::uint32_t* const order = links.order;
  const std::array<std::uint32_t, 2>* const grid = links.grid;
  const std::uint32_t n = links.n;
  const Placer placer(links.min, links.unit, links.sizes, links.centres);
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
      if (count >= 4) expansion::fail_assertion("assertion failed: child_count < 4");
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
    if (depth >= open.size())
      expansion::fail_assertion("assertion failed: open cells have distinct levels");
    OpenCell& cell = open[depth - 1];
    const std::uint32_t count = cell.child_count;
    if (count >= 4) expansion::fail_assertion("assertion failed: child_count < 4");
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

// The linking pass on layer L: the narrow form below 2^62, where no grid coordinate reaches 2^31
// (the sorted order ends on the largest code).
template <class L>
struct Linking {
  static Linked link_tree(const Links& links) {
    return links.points[links.n - 1].code >> 62 == 0 ? link<CellPlacer<L>, false>(links)
                                                     : link<CellPlacer<L>, true>(links);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
