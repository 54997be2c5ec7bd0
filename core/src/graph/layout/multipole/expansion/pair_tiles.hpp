#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/pair_law.hpp"

// The pair law over ranges of contiguous points, in tiles of up to 4 rows against up to 4 columns
// (8 with a wide layer), written once against a lane layer L (see isa_scalar.hpp). Whatever the
// tiling, every point takes its additions in the order of the plain loop: all pairs of a range t
// ascending and, for each t, u ascending (t gains the force, u loses it); the pairs of two ranges
// with the rows outer and the columns inner.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// The operands of four lanes of the law, lane k for a pair (t, u) in which t gains the force.
template <class L>
struct Lanes {
  typename L::F4 xt, yt, wt, xu, yu, wu;
};

template <class L>
using Force4 = Force<typename L::F4>;

template <class L>
QUORVANE_KERNEL void clear(Force4<L> (&f)[4]) {
  for (Force4<L>& e : f)
    e = {L::zero(), L::zero()};
}

template <class L>
QUORVANE_KERNEL Force4<L> pair_forces(const Lanes<L>& o) {
  return pair_force<L>(o.xt, o.yt, o.wt, o.xu, o.yu, o.wu);
}

// Point r against points c .. c+count-1 (lane k for c + k; the lanes past count hold values to
// be discarded).
template <class L>
QUORVANE_KERNEL Lanes<L> row_lanes(const PointPtrs& p, std::size_t r, std::size_t c,
                                   std::size_t count) {
  return {L::splat(p.x[r]),          L::splat(p.y[r]),          L::splat(p.w[r]),
          L::load_n(p.x + c, count), L::load_n(p.y + c, count), L::load_n(p.w + c, count)};
}

// Points r .. r+Rows-1 (lane k for r + k; the lanes past Rows hold values to be discarded)
// against point c.
template <class L, std::size_t Rows>
QUORVANE_KERNEL Lanes<L> column_lanes(const PointPtrs& p, std::size_t r, std::size_t c) {
  return {L::load_n(p.x + r, Rows), L::load_n(p.y + r, Rows), L::load_n(p.w + r, Rows),
          L::splat(p.x[c]),         L::splat(p.y[c]),         L::splat(p.w[c])};
}

// Two independent four-lane laws as one law on eight lanes. Each lane is the same operations
// either way.
template <class L>
QUORVANE_KERNEL void pair_forces_two(const Lanes<L>& a, const Lanes<L>& b, Force4<L>& fa,
                                     Force4<L>& fb) {
  const auto f = pair_force<L>(L::join(a.xt, b.xt), L::join(a.yt, b.yt), L::join(a.wt, b.wt),
                               L::join(a.xu, b.xu), L::join(a.yu, b.yu), L::join(a.wu, b.wu));
  fa = {L::low(f.x), L::low(f.y)};
  fb = {L::high(f.x), L::high(f.y)};
}

// `total` (in lane 0) with lanes 0 .. count-1 of v added, or subtracted, one at a time in
// lane order.
template <class L, bool Subtract>
QUORVANE_KERNEL typename L::F4 fold_lanes(typename L::F4 total, typename L::F4 v,
                                          std::size_t count) {
  auto step = [&](typename L::F4 term) {
    total = Subtract ? L::sub_first(total, term) : L::add_first(total, term);
  };
  step(v);
  if (count > 1) step(L::template lane<1>(v));
  if (count > 2) step(L::template lane<2>(v));
  if (count > 3) step(L::template lane<3>(v));
  return total;
}

// The sums of a block of up to 4 consecutive rows, lane k for row r + k.
template <class L>
struct RowSums {
  typename L::F4 x;
  typename L::F4 y;
};

// Adds to every row's sum (lane k for row k) the forces fk of its columns 0 .. cols-1 (vector
// k holds row k's forces, lane j for column j), column 0 first.
template <class L, std::size_t Rows>
QUORVANE_KERNEL typename L::F4 add_columns(typename L::F4 sums, typename L::F4 f0,
                                           typename L::F4 f1, typename L::F4 f2, typename L::F4 f3,
                                           std::size_t cols) {
  // The lanes past `cols` become -0, which leaves every sum it is added to as it was (x + -0 is x
  // for every x, +0 and NaN included): all four columns are added, with no branch on `cols`.
  if (cols < 4) {
    const auto kept = L::lanes_below(cols);
    const auto none = L::splat(-0.0f);
    f0 = L::blend(kept, f0, none);
    f1 = L::blend(kept, f1, none);
    f2 = L::blend(kept, f2, none);
    f3 = L::blend(kept, f3, none);
  }
  if constexpr (Rows == 1) {
    return fold_lanes<L, false>(sums, f0, 4);
  } else {
    // After the transposition, vector j holds column j of every row.
    L::transpose(f0, f1, f2, f3);
    return L::add(L::add(L::add(L::add(sums, f0), f1), f2), f3);
  }
}

// Rows r .. r+Rows-1 (sums in `sums`) against columns c .. c+cols-1 (cols <= 4), none of them a
// row. Each column loses the forces of rows r, r+1, ... in turn, and each row gains the forces of
// columns c, c+1, ... in turn, as in the plain loop. The lanes run over the columns when there
// are at least as many as rows, else over the rows, so that few lanes are wasted.
template <class L, std::size_t Rows>
QUORVANE_KERNEL void tile(const PointPtrs& p, std::size_t r, std::size_t c, std::size_t cols,
                          RowSums<L>& sums) {
  Force4<L> f[4];
  clear<L>(f);
  if (cols < Rows) {
    for (std::size_t j = 0; j + 1 < cols; j += 2)
      pair_forces_two<L>(column_lanes<L, Rows>(p, r, c + j), column_lanes<L, Rows>(p, r, c + j + 1),
                         f[j], f[j + 1]);
    if (cols % 2 == 1) f[cols - 1] = pair_forces<L>(column_lanes<L, Rows>(p, r, c + cols - 1));
    for (std::size_t j = 0; j < cols; ++j) {
      sums.x = L::add(sums.x, f[j].x);
      sums.y = L::add(sums.y, f[j].y);
      p.dx[c + j] = L::first(fold_lanes<L, true>(L::first_only(p.dx[c + j]), f[j].x, Rows));
      p.dy[c + j] = L::first(fold_lanes<L, true>(L::first_only(p.dy[c + j]), f[j].y, Rows));
    }
    return;
  }
  for (std::size_t k = 0; k + 1 < Rows; k += 2)
    pair_forces_two<L>(row_lanes<L>(p, r + k, c, cols), row_lanes<L>(p, r + k + 1, c, cols), f[k],
                       f[k + 1]);
  if constexpr (Rows % 2 == 1) f[Rows - 1] = pair_forces<L>(row_lanes<L>(p, r + Rows - 1, c, cols));
  typename L::F4 cx = L::load_n(p.dx + c, cols);
  typename L::F4 cy = L::load_n(p.dy + c, cols);
  for (std::size_t k = 0; k < Rows; ++k) {
    cx = L::sub(cx, f[k].x);
    cy = L::sub(cy, f[k].y);
  }
  L::store_n(p.dx + c, cx, cols);
  L::store_n(p.dy + c, cy, cols);
  sums.x = add_columns<L, Rows>(sums.x, f[0].x, f[1].x, f[2].x, f[3].x, cols);
  sums.y = add_columns<L, Rows>(sums.y, f[0].y, f[1].y, f[2].y, f[3].y, cols);
}

// Up to eight columns in eight lanes: their points, and their sums, which lose the rows in turn.
template <class L>
struct WideColumns {
  typename L::F8 xu, yu, wu, cx, cy;
};

template <class L>
QUORVANE_KERNEL WideColumns<L> load_columns(const PointPtrs& p, std::size_t c, std::size_t cols,
                                            typename L::Mask8 mask) {
  return {L::load8(p.x + c, cols, mask), L::load8(p.y + c, cols, mask),
          L::load8(p.w + c, cols, mask), L::load8(p.dx + c, cols, mask),
          L::load8(p.dy + c, cols, mask)};
}

template <class L>
QUORVANE_KERNEL void store_columns(const PointPtrs& p, std::size_t c, std::size_t cols,
                                   typename L::Mask8 mask, const WideColumns<L>& u) {
  L::store8(p.dx + c, u.cx, cols, mask);
  L::store8(p.dy + c, u.cy, cols, mask);
}

// add_columns for 5 to 8 columns in eight lanes (vector k holds row k's forces, lane j for column
// j): both halves are transposed at once, so that vector j holds columns j and j + 4 of every row.
template <class L>
QUORVANE_KERNEL typename L::F4 add_wide_columns(typename L::F4 sums, typename L::F8 f0,
                                                typename L::F8 f1, typename L::F8 f2,
                                                typename L::F8 f3, std::size_t cols,
                                                typename L::Mask8 mask) {
  // As in add_columns, a missing column adds -0, which leaves every sum as it was.
  if (cols < 8) {
    const auto none = L::splat8(-0.0f);
    f0 = L::select8(mask, f0, none);
    f1 = L::select8(mask, f1, none);
    f2 = L::select8(mask, f2, none);
    f3 = L::select8(mask, f3, none);
  }
  L::transpose_halves(f0, f1, f2, f3);
  sums = L::add(L::add(L::add(L::add(sums, L::low(f0)), L::low(f1)), L::low(f2)), L::low(f3));
  return L::add(L::add(L::add(L::add(sums, L::high(f0)), L::high(f1)), L::high(f2)), L::high(f3));
}

// Rows r .. r+Rows-1 against the columns in `u` (5 to 8 of them): the columns lose the rows in
// turn, then every row gains the first four columns and then the rest.
template <class L, std::size_t Rows>
QUORVANE_KERNEL void wide_rows(const PointPtrs& p, std::size_t r, std::size_t cols,
                               typename L::Mask8 mask, WideColumns<L>& u, RowSums<L>& sums) {
  Force<typename L::F8> f[4];
  for (std::size_t k = 0; k < 4; ++k)
    f[k] = k < Rows ? pair_force<L>(L::splat8(p.x[r + k]), L::splat8(p.y[r + k]),
                                    L::splat8(p.w[r + k]), u.xu, u.yu, u.wu)
                    : Force<typename L::F8>{L::zero8(), L::zero8()};
  for (std::size_t k = 0; k < Rows; ++k) {
    u.cx = L::sub(u.cx, f[k].x);
    u.cy = L::sub(u.cy, f[k].y);
  }
  if constexpr (Rows == 1) {
    const auto low = [&](std::size_t k, bool y) { return L::low(y ? f[k].y : f[k].x); };
    const auto high = [&](std::size_t k, bool y) { return L::high(y ? f[k].y : f[k].x); };
    sums.x =
        add_columns<L, Rows>(sums.x, low(0, false), low(1, false), low(2, false), low(3, false), 4);
    sums.y =
        add_columns<L, Rows>(sums.y, low(0, true), low(1, true), low(2, true), low(3, true), 4);
    sums.x = add_columns<L, Rows>(sums.x, high(0, false), high(1, false), high(2, false),
                                  high(3, false), cols - 4);
    sums.y = add_columns<L, Rows>(sums.y, high(0, true), high(1, true), high(2, true),
                                  high(3, true), cols - 4);
  } else {
    sums.x = add_wide_columns<L>(sums.x, f[0].x, f[1].x, f[2].x, f[3].x, cols, mask);
    sums.y = add_wide_columns<L>(sums.y, f[0].y, f[1].y, f[2].y, f[3].y, cols, mask);
  }
}

// The pairs among rows r .. r+Rows-1 themselves (Rows < 4). Point r + j first loses the forces of
// the earlier rows r .. r+j-1 in turn, then gains those of the later points r+j+1, ... in turn:
// the plain loop's order, where row r + j comes after the rows before it.
template <class L, std::size_t Rows>
QUORVANE_KERNEL void diagonal_rows(const PointPtrs& p, std::size_t r, RowSums<L>& sums) {
  static_assert(Rows < 4, "a full block takes block_pairs");
  Force4<L> f[4];
  clear<L>(f);
  if constexpr (Rows == 3) {
    pair_forces_two<L>(row_lanes<L>(p, r, r, Rows), row_lanes<L>(p, r + 1, r, Rows), f[0], f[1]);
  } else if constexpr (Rows == 2) {
    f[0] = pair_forces<L>(row_lanes<L>(p, r, r, Rows));
  }
  for (std::size_t k = 0; k + 1 < Rows; ++k) {
    // Only the points after row k are its columns.
    const auto later = L::lanes(k + 1, Rows);
    sums.x = L::blend(later, L::sub(sums.x, f[k].x), sums.x);
    sums.y = L::blend(later, L::sub(sums.y, f[k].y), sums.y);
  }
  L::transpose(f[0].x, f[1].x, f[2].x, f[3].x);
  L::transpose(f[0].y, f[1].y, f[2].y, f[3].y);
  for (std::size_t j = 1; j < Rows; ++j) {
    // Column j is a later point only for the rows before it.
    const auto earlier = L::lanes_below(j);
    sums.x = L::blend(earlier, L::add(sums.x, f[j].x), sums.x);
    sums.y = L::blend(earlier, L::add(sums.y, f[j].y), sums.y);
  }
}

// The six pairs of a full block r .. r+3 packed into lanes: lo holds the pairs (0,1) (0,2)
// (0,3) (1,2) and hi the pairs (1,3) (2,3), the first point gaining the force.
template <class L>
struct BlockPairs {
  Force4<L> lo;
  Force4<L> hi;
};

// Lane operands of the six pairs from one register of a block's values.
template <class L>
struct PairOperands {
  typename L::F4 t_lo, u_lo, t_hi, u_hi;
};

template <class L>
QUORVANE_KERNEL PairOperands<L> pair_operands(typename L::F4 v) {
  return {L::template shuffle<0, 0, 0, 1>(v, v), L::template shuffle<1, 2, 3, 2>(v, v),
          L::template shuffle<1, 2, 2, 2>(v, v), L::template shuffle<3, 3, 3, 3>(v, v)};
}

template <class L>
QUORVANE_KERNEL BlockPairs<L> block_pairs(const PointPtrs& p, std::size_t r) {
  const PairOperands<L> x = pair_operands<L>(L::load_n(p.x + r, 4));
  const PairOperands<L> y = pair_operands<L>(L::load_n(p.y + r, 4));
  const PairOperands<L> w = pair_operands<L>(L::load_n(p.w + r, 4));
  BlockPairs<L> f;
  pair_forces_two<L>({x.t_lo, y.t_lo, w.t_lo, x.u_lo, y.u_lo, w.u_lo},
                     {x.t_hi, y.t_hi, w.t_hi, x.u_hi, y.u_hi, w.u_hi}, f.lo, f.hi);
  return f;
}

// Applies the six pair forces of a full block (lo = f01 f02 f03 f12, hi = f13 f23) to the
// block's sums, each point taking them in the plain loop's order: point 0 gains f01, f02, f03;
// point 1 loses f01, then gains f12, f13; point 2 loses f02, f12, then gains f23; point 3 loses
// f03, f13, f23. Each step adds in the lanes before `gaining` and subtracts in the others.
template <class L>
QUORVANE_KERNEL typename L::F4 apply_block_pairs(typename L::F4 sums, typename L::F4 lo,
                                                 typename L::F4 hi) {
  auto step = [&](typename L::F4 terms, std::size_t gaining) {
    sums = L::blend(L::lanes_below(gaining), L::add(sums, terms), L::sub(sums, terms));
  };
  // f01 f01 f02 f03
  step(L::template shuffle<0, 0, 1, 2>(lo, lo), 1);
  // f02 f12 f12 f13
  const auto t = L::template shuffle<1, 3, 0, 0>(lo, hi);
  step(L::template shuffle<0, 1, 1, 2>(t, t), 2);
  // f03 f13 f23 f23
  const auto u = L::template shuffle<2, 2, 0, 1>(lo, hi);
  step(L::template shuffle<0, 2, 3, 3>(u, u), 3);
  return sums;
}

// Rows r .. r+Rows-1 against their own pairs and then the columns [b0, b1), in blocks of 4 and then
// the remaining ones, in ascending order; the row sums stay in registers throughout.
template <class L, std::size_t Rows>
QUORVANE_KERNEL void row_block(const PointPtrs& p, std::size_t r, std::size_t b0, std::size_t b1) {
  RowSums<L> sums{L::load_n(p.dx + r, Rows), L::load_n(p.dy + r, Rows)};
  if constexpr (Rows == 4) {
    const BlockPairs<L> f = block_pairs<L>(p, r);
    sums.x = apply_block_pairs<L>(sums.x, f.lo.x, f.hi.x);
    sums.y = apply_block_pairs<L>(sums.y, f.lo.y, f.hi.y);
  } else {
    diagonal_rows<L, Rows>(p, r, sums);
  }
  std::size_t c = b0;
  for (; c + 4 <= b1; c += 4)
    tile<L, Rows>(p, r, c, 4, sums);
  if (c < b1) tile<L, Rows>(p, r, c, b1 - c, sums);
  L::store_n(p.dx + r, sums.x, Rows);
  L::store_n(p.dy + r, sums.y, Rows);
}

// Rows r .. r+Rows-1 against the columns in `u`, the row sums loaded and stored around.
template <class L, std::size_t Rows>
QUORVANE_KERNEL void wide_row_block(const PointPtrs& p, std::size_t r, std::size_t cols,
                                    typename L::Mask8 mask, WideColumns<L>& u) {
  RowSums<L> sums{L::load_n(p.dx + r, Rows), L::load_n(p.dy + r, Rows)};
  wide_rows<L, Rows>(p, r, cols, mask, u, sums);
  L::store_n(p.dx + r, sums.x, Rows);
  L::store_n(p.dy + r, sums.y, Rows);
}

// Rows r .. r+Rows-1 against the Cols (at most 8) columns from c, in tiles of 4 columns and then
// the rest.
template <class L, std::size_t Rows, std::size_t Cols>
QUORVANE_KERNEL void fixed_row_block(const PointPtrs& p, std::size_t r, std::size_t c) {
  RowSums<L> sums{L::load_n(p.dx + r, Rows), L::load_n(p.dy + r, Rows)};
  tile<L, Rows>(p, r, c, Cols < 4 ? Cols : 4, sums);
  if constexpr (Cols > 4) tile<L, Rows>(p, r, c + 4, Cols - 4, sums);
  L::store_n(p.dx + r, sums.x, Rows);
  L::store_n(p.dy + r, sums.y, Rows);
}

// block(Count<4>{}, r) for the blocks of 4 rows from a0, then block(Count<k>{}, r) for the last
// 1 to 3 rows, in ascending order.
template <class Block>
QUORVANE_KERNEL void each_row_block(std::size_t a0, std::size_t a1, Block&& block) {
  std::size_t r = a0;
  for (; r + 4 <= a1; r += 4)
    block(Count<4>{}, r);
  with_count<1, 3>(a1 - r, [&](auto rows) QUORVANE_LAMBDA { block(rows, r); });
}

// Rows [a0, a1) against the Cols (1 to 8) columns from c. The column count is known when this is
// compiled, so no row block branches on it: a block's shape costs one jump to pick this function,
// not a loop exit per row block. With 5 to 8 columns on a wide layer, the columns' points and
// sums stay in registers from the first row to the last instead of passing through memory
// between the blocks.
template <class L, std::size_t Cols>
void rows_against_columns(const PointPtrs& p, std::size_t a0, std::size_t a1, std::size_t c) {
  // The 128-bit layers would hold the eight columns' points and sums in ten registers, a tile's
  // forces in sixteen more: they take tiles of four columns instead.
  if constexpr (L::wide && Cols > 4) {
    const auto mask = L::mask8(Cols);
    WideColumns<L> u = load_columns<L>(p, c, Cols, mask);
    each_row_block(a0, a1, [&](auto rows, std::size_t r) QUORVANE_LAMBDA {
      wide_row_block<L, decltype(rows)::value>(p, r, Cols, mask, u);
    });
    store_columns<L>(p, c, Cols, mask, u);
  } else {
    each_row_block(a0, a1, [&](auto rows, std::size_t r) QUORVANE_LAMBDA {
      fixed_row_block<L, decltype(rows)::value, Cols>(p, r, c);
    });
  }
}

template <class L, std::size_t... Counts>
constexpr auto column_kernels(std::index_sequence<Counts...>) {
  return std::array{&rows_against_columns<L, Counts + 1>...};
}

// rows_against_columns for 1 to 8 columns, entry k - 1 for k columns.
template <class L>
constexpr auto k_column_kernels = column_kernels<L>(std::make_index_sequence<8>{});

// Rows [a0, a1) against the disjoint columns [b0, b1), in stripes of 8 columns and then the last
// 1 to 8, each stripe meeting all the rows through its column count's kernel. The stripes run in
// ascending order and each meets the rows in ascending order, so every row gains its columns in
// ascending order and every column loses its rows in ascending order, as in the plain loop. No
// row block branches on its stripe's width, and on a wide layer a stripe of 5 to 8 columns keeps
// its points and sums in registers from the first row to the last.
template <class L>
void repel_between(const PointPtrs& p, std::size_t a0, std::size_t a1, std::size_t b0,
                   std::size_t b1) {
  constexpr std::size_t stripe = k_column_kernels<L>.size();
  if (b0 == b1) return;
  std::size_t c = b0;
  for (; b1 - c > stripe; c += stripe)
    k_column_kernels<L>[stripe - 1](p, a0, a1, c);
  k_column_kernels<L>[b1 - c - 1](p, a0, a1, c);
}

// The eight-lane tiles of a wide layer's repel_within: within(p, first, end). Defined in
// pair_tiles_avx2.hpp, which only the 256-bit set's unit includes.
template <class L>
struct EightLaneTiles;

// All pairs of [first, end): each block of rows first resolves its own pairs, then meets every
// later point. A point loses the forces of all earlier rows (earlier blocks first) before it
// gains any, and gains them in ascending order, as in the plain loop.
template <class L>
void repel_within(const PointPtrs& p, std::size_t first, std::size_t end) {
  if (end - first > k_one_spot_check_points && within_one_spot(p, first, end)) return;
  // The eight-lane tiles are the wide layer's declared target kernel (pair_tiles_avx2.hpp).
  if constexpr (L::wide) {
    EightLaneTiles<L>::within(p, first, end);
    return;
  }
  each_row_block(first, end, [&](auto rows, std::size_t r) QUORVANE_LAMBDA {
    row_block<L, rows>(p, r, r + rows, end);
  });
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
