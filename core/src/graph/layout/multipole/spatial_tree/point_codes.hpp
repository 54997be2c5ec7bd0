#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/spatial_tree/morton.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

// The portable kernels of the tree's sort and bounding box: the scalar set's, and the reference
// that every other set's give the bits of. A kernel header (see expansion/kernel.hpp):
// everything lies in an unnamed namespace.

namespace quorvane::graph::layout::multipole::spatial_tree {
namespace {

using Grid = std::array<std::uint32_t, 2>;

// The coding of points one at a time through Point::code (grid_code's value, with the grid
// coordinates stored in `grid`), for any set whose whole groups are coded elsewhere.
template <class Point>
struct PointByPoint {
  static std::uint64_t in_order(const Vec2* positions, std::uint32_t first, std::size_t count,
                                Vec2 min, float extent, Grid* grid, TreePoint* out) {
    std::uint64_t any_bits = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const auto j = static_cast<std::uint32_t>(first + k);
      out[k] = TreePoint{Point::code(positions[j], min, extent, grid[j]), j, 0};
      any_bits |= out[k].code;
    }
    return any_bits;
  }

  static bool by_index(const Vec2* positions, std::uint32_t n, const TreePoint* in,
                       std::size_t count, Vec2 min, float extent, Grid* grid, TreePoint* out) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t j = in[k].index;
      if (j >= n) return false;
      out[k] = TreePoint{Point::code(positions[j], min, extent, grid[j]), j, 0};
    }
    return true;
  }
};

struct PortablePoint {
  static std::uint64_t code(Vec2 p, Vec2 min, float extent, Grid& grid) {
    grid = {quantise(p.x, min.x, extent), quantise(p.y, min.y, extent)};
    return morton::encode(grid[0], grid[1]);
  }
};

struct PortableCodes : PointByPoint<PortablePoint> {
  // The sequential folds are what bounding_box runs itself.
  static std::size_t fold_box(const Vec2*, std::size_t, Vec2&, Vec2&) { return 0; }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::spatial_tree
