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

// The tree's linking pass, written once over a Placer that sets the cells' sizes and centres, and
// the portable Placer: the scalar set's, and the reference that every other set's gives the bits
// of. A kernel header (see expansion/kernel.hpp): everything lies in an unnamed namespace.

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

// Sets the sizes and centres of cells: a cell of side `size` with its corner on grid point
// (gx, gy) has its centre at corner * unit + offset + min + size / 2, each step rounded in f32
// in that order on both axes.
class PortablePlacer {
 public:
  PortablePlacer(Vec2 min, float unit, float* sizes, Vec2* centres)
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

// The linking pass with a Placer: the narrow form below 2^62, where no grid coordinate reaches
// 2^31 (the sorted order ends on the largest code).
template <class Placer>
struct Linking {
  static Linked link_tree(const Links& links) {
    return links.points[links.n - 1].code >> 62 == 0 ? link<Placer, false>(links)
                                                     : link<Placer, true>(links);
  }
};

using PortableLinking = Linking<PortablePlacer>;

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
