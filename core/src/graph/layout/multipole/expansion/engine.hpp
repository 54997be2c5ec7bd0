#pragma once

#include <cstddef>
#include <cstdint>

#include <array>

#include "graph/graph.hpp"
#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "support/instruction_set.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole {
struct SpringInputs;
}

namespace quorvane::graph::layout::multipole::spatial_tree {

// What the tree's linking pass reads and writes: the sorted points (whose leaves it sets), the
// node records, the child slots, the post-order of the inner nodes, each point's grid point, and
// the cells' sizes and centres, placed from the box's corner and the grid's unit.
struct Links {
  TreePoint* points;
  TreeNode* nodes;
  std::uint32_t* children;
  std::uint32_t* order;
  const std::array<std::uint32_t, 2>* grid;
  std::uint32_t n;
  Vec2 min;
  float unit;
  float* sizes;
  Vec2* centres;
};

struct Linked {
  std::uint32_t root;
  std::uint32_t closed;
};

}  // namespace quorvane::graph::layout::multipole::spatial_tree

namespace quorvane::graph::layout::multipole::expansion {

using support::best_instruction_set;
using support::InstructionSet;
using support::supported;

// Raw views of the point arrays (see PointArrays), whose lengths the caller has checked.
struct PointPtrs {
  const float* x;
  const float* y;
  const float* w;
  float* dx;
  float* dy;
};

// Where gather_points writes the points: the point arrays, each at least as long as the points.
struct GatheredPoints {
  float* x;
  float* y;
  float* w;
  float* dx;
  float* dy;
};

// The arrays of a checked tree (see SpatialTree): every node index read from them is a node,
// every child has a lower level than its parent and every point range lies within the points,
// so the passes need no bounds test.
struct TreeArrays {
  const spatial_tree::TreeNode* nodes;
  const std::uint32_t* children;  // 4 slots per node
  const Vec2* centres;
  const float* sizes;
  const std::uint32_t* inner_order;  // inner_nodes_bottom_up
  std::size_t inner_count;
  std::uint32_t root;
};

// A callback the pair traversal may call before very large direct blocks, to let the caller
// abandon the run (by throwing); absent when `call` is null.
struct Interrupt {
  void (*call)(const void* state) = nullptr;
  const void* state = nullptr;
};

// Everything one pass works on.
struct PassContext {
  TreeArrays tree;
  Coefficients* multipoles;
  Coefficients* locals;
  PointPtrs points;
  Interrupt interrupt;
  // Direct blocks of more pairs than this are split into row chunks, each after a call of the
  // interrupt; without an interrupt they run whole. Either way every sum sees the same additions
  // in the same order.
  std::uint64_t chunk_pairs;
  // False after the production upward pass, which keeps no record for a leaf of one point.
  bool one_point_leaves_recorded;
};

// One instruction set's kernels and passes: everything in the library whose code depends on the
// instruction set, chosen once per pass or per run.
struct Engine {
  // The pair law for every pair t < u of [first, end), and for every pair of [a0, a1) x [b0, b1)
  // (disjoint ranges), with the additions into every accumulator in the order of the plain loops,
  // t outer and ascending, u inner and ascending (t gains the force, u loses it).
  void (*repel_within)(const PointPtrs& points, std::size_t first, std::size_t end);
  void (*repel_between)(const PointPtrs& points, std::size_t a0, std::size_t a1, std::size_t b0,
                        std::size_t b1);
  // The passes of Expansion, over a context the caller has checked.
  void (*build_multipoles)(const PassContext& context);
  void (*pairs_within)(const PassContext& context, std::uint32_t v);
  void (*pairs_between)(const PassContext& context, std::uint32_t a, std::uint32_t b);
  void (*evaluate_locals)(const PassContext& context);

  // The spring force of every edge of [0, n_edges), in edge order, added to the displacements of
  // its ends as evaluate_edge_forces says, from the run's fixed inputs; the caller has checked
  // the ends against the node arrays.
  void (*add_springs)(Vec2* displacements, const Edge* edges, std::size_t n_edges,
                      const Vec2* positions, const SpringInputs& inputs);
  // move_nodes over nodes [0, n): the moves, and the largest squared length among them (0 if
  // none).
  float (*move)(Vec2* positions, const Vec2* displacements, std::size_t n, float factor);
  // For nodes [0, n): x and y of every position, and dx and dy cleared.
  void (*split)(const Vec2* positions, std::size_t n, float* x, float* y, float* dx, float* dy);
  // For nodes [0, n): sums[i] = (dx[i], dy[i]).
  void (*join)(const float* dx, const float* dy, std::size_t n, Vec2* sums);
  // out[i] = support::natural_log(in[i]) for i in [0, n), through the set's widest logarithm.
  void (*logs)(const float* in, std::size_t n, float* out);

  // The sort's coding: each point's grid code (spatial_tree::grid_code), its grid coordinates
  // stored at grid[index] and TreePoint{code, index, 0} written out. code_in_order takes points
  // first .. first + count - 1 in index order into out[0 .. count) and returns the bitwise or of
  // their codes; code_by_index the points that in[0 .. count) name, in that order, into
  // out[0 .. count) (which may be `in`), and returns false, before reading its position, when an
  // index is not below n.
  std::uint64_t (*code_in_order)(const Vec2* positions, std::uint32_t first, std::size_t count,
                                 Vec2 min, float extent, std::array<std::uint32_t, 2>* grid,
                                 spatial_tree::TreePoint* out);
  bool (*code_by_index)(const Vec2* positions, std::uint32_t n, const spatial_tree::TreePoint* in,
                        std::size_t count, Vec2 min, float extent,
                        std::array<std::uint32_t, 2>* grid, spatial_tree::TreePoint* out);
  // Continues the bounding box's strict-comparison folds from `min` and `max` (numbers on both
  // axes) over a leading part of points[0 .. count), and returns its length: 0, leaving `min` and
  // `max` as they were, where the set cannot give the sequential folds' bits faster.
  std::size_t (*fold_box)(const Vec2* points, std::size_t count, Vec2& min, Vec2& max);
  // The tree's linking pass over n >= 1 sorted points (see SpatialTree::build): the root and the
  // number of inner nodes.
  spatial_tree::Linked (*link_tree)(const spatial_tree::Links& links);
  // Entry t of `out` (its sums included) from the position, size and displacement of node
  // points[t].index, for t in [0, n); every index is below the arrays' lengths.
  void (*gather)(const spatial_tree::TreePoint* points, std::size_t n, const Vec2* positions,
                 const float* node_sizes, const Vec2* displacements, const GatheredPoints& out);
};

// The engine of a supported set; an unsupported one is an internal error.
const Engine& engine(InstructionSet set);

// Each set's engine, in a namespace of its own, defined by the set's unit: null where the build
// has no kernels for the set.
namespace scalar {
extern const Engine* const k_table;
}
namespace sse2 {
extern const Engine* const k_table;
}
namespace avx2 {
extern const Engine* const k_table;
}
namespace neon {
extern const Engine* const k_table;
}

// Throws the internal error with `text`; for the kernels, which call nothing inline from outside
// their own translation unit.
[[noreturn]] void fail_assertion(const char* text);

}  // namespace quorvane::graph::layout::multipole::expansion
