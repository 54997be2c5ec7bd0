#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/pair_tiles.hpp"

// The pair law's tiles of eight rows and eight columns in the eight-lane registers of a layer
// that has them (AvxLanes), for the 256-bit set's unit alone. A kernel header (see kernel.hpp):
// the 128-bit layers would hold a tile in twice as many registers as there are, so they take
// tiles of four (see pair_tiles.hpp).

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// All pairs of the N points from `first` (2 <= N <= 8), lane u for point first + u, end to end in
// registers. Row k's forces on every lane come first, and the later points lose them, rows in
// ascending order; then, transposed, every point gains the forces of the later points, columns in
// ascending order. A point loses all its forces before it gains any, as in the plain loop.
template <class L, std::size_t N>
QUORVANE_KERNEL void within_eight(const PointPtrs& p, std::size_t first) {
  const auto mask = L::mask8(N);
  WideColumns<L> u = load_columns<L>(p, first, N, mask);
  typename L::F8 fx[8], fy[8];
  for (std::size_t k = 0; k < 8; ++k) {
    fx[k] = fy[k] = L::zero8();
    if (k + 1 >= N) continue;
    const std::size_t t = first + k;
    const Force<typename L::F8> f =
        pair_force<L>(L::splat8(p.x[t]), L::splat8(p.y[t]), L::splat8(p.w[t]), u.xu, u.yu, u.wu);
    fx[k] = f.x;
    fy[k] = f.y;
    // Lanes up to k are no later points: subtracting +0 leaves their sums as they are.
    const auto not_later = L::mask8(k + 1);
    u.cx = L::sub(u.cx, L::clear8(not_later, f.x));
    u.cy = L::sub(u.cy, L::clear8(not_later, f.y));
  }
  L::transpose8(fx);
  L::transpose8(fy);
  for (std::size_t j = 1; j < N; ++j) {
    const auto earlier = L::mask8(j);
    u.cx = L::select8(earlier, L::add(u.cx, fx[j]), u.cx);
    u.cy = L::select8(earlier, L::add(u.cy, fy[j]), u.cy);
  }
  store_columns<L>(p, first, N, mask, u);
}

// Rows r .. r+7 (sums in sx and sy, lane k for row r + k) against the eight columns from c, none
// of them a row, lane j for column c + j: the columns lose row r's forces, then row r+1's, and so
// on; then, transposed, every row gains column c's force, then column c+1's, and so on.
template <class L>
QUORVANE_KERNEL void eight_rows_tile(const PointPtrs& p, std::size_t r, std::size_t c,
                                     typename L::F8& sx, typename L::F8& sy) {
  const auto mask = L::mask8(8);
  WideColumns<L> u = load_columns<L>(p, c, 8, mask);
  typename L::F8 fx[8], fy[8];
  for (std::size_t k = 0; k < 8; ++k) {
    const Force<typename L::F8> f = pair_force<L>(L::splat8(p.x[r + k]), L::splat8(p.y[r + k]),
                                                  L::splat8(p.w[r + k]), u.xu, u.yu, u.wu);
    fx[k] = f.x;
    fy[k] = f.y;
    u.cx = L::sub(u.cx, f.x);
    u.cy = L::sub(u.cy, f.y);
  }
  store_columns<L>(p, c, 8, mask, u);
  L::transpose8(fx);
  L::transpose8(fy);
  for (std::size_t j = 0; j < 8; ++j) {
    sx = L::add(sx, fx[j]);
    sy = L::add(sy, fy[j]);
  }
}

// `sums` (lane j for column j, Cols of them) minus lane j of f[0], f[1], ..., f[7] in turn, where
// f[j] holds column j's forces on eight rows (lane k for row k); f is left rearranged.
template <class L, std::size_t Cols>
QUORVANE_KERNEL void lose_eight_rows(float* sums, typename L::F8 (&f)[8]) {
  if constexpr (Cols <= 4) {
    // Each half transposed on its own: vector k holds row k in its low half, row k + 4 in its
    // high half.
    L::transpose_halves(f[0], f[1], f[2], f[3]);
    typename L::F4 s = L::load_n(sums, Cols);
    for (std::size_t k = 0; k < 4; ++k)
      s = L::sub(s, L::low(f[k]));
    for (std::size_t k = 0; k < 4; ++k)
      s = L::sub(s, L::high(f[k]));
    L::store_n(sums, s, Cols);
  } else {
    L::transpose8(f);
    const auto mask = L::mask8(Cols);
    typename L::F8 s = L::load8(sums, Cols, mask);
    for (std::size_t k = 0; k < 8; ++k)
      s = L::sub(s, f[k]);
    L::store8(sums, s, Cols, mask);
  }
}

// Rows r .. r+7 (sums in sx and sy, lane k for row r + k) against the Cols (1 to 7) columns from c,
// none of them a row, with the rows in the lanes: a column's forces fill all eight lanes, where a
// row's would fill only Cols. The rows gain column c's force, then column c+1's, and so on; then,
// transposed, every column loses row r's force, then row r+1's, and so on.
template <class L, std::size_t Cols>
QUORVANE_KERNEL void eight_rows_few_columns(const PointPtrs& p, std::size_t r, std::size_t c,
                                            typename L::F8& sx, typename L::F8& sy) {
  const typename L::F8 xt = L::load8(p.x + r);
  const typename L::F8 yt = L::load8(p.y + r);
  const typename L::F8 wt = L::load8(p.w + r);
  typename L::F8 fx[8], fy[8];
  for (std::size_t j = 0; j < 8; ++j) {
    fx[j] = fy[j] = L::zero8();
    if (j >= Cols) continue;
    const Force<typename L::F8> f = pair_force<L>(xt, yt, wt, L::splat8(p.x[c + j]),
                                                  L::splat8(p.y[c + j]), L::splat8(p.w[c + j]));
    fx[j] = f.x;
    fy[j] = f.y;
    sx = L::add(sx, f.x);
    sy = L::add(sy, f.y);
  }
  lose_eight_rows<L, Cols>(p.dx + c, fx);
  lose_eight_rows<L, Cols>(p.dy + c, fy);
}

// Rows r .. r+7 against the columns [b0, b1), none of them a row, eight columns at a time in
// ascending order and then the last 1 to 7; the rows' sums stay in registers throughout.
template <class L>
QUORVANE_KERNEL void eight_rows_against(const PointPtrs& p, std::size_t r, std::size_t b0,
                                        std::size_t b1) {
  typename L::F8 sx = L::load8(p.dx + r);
  typename L::F8 sy = L::load8(p.dy + r);
  std::size_t c = b0;
  for (; c + 8 <= b1; c += 8)
    eight_rows_tile<L>(p, r, c, sx, sy);
  with_count<1, 7>(
      b1 - c, [&](auto cols) QUORVANE_LAMBDA { eight_rows_few_columns<L, cols>(p, r, c, sx, sy); });
  L::store(p.dx + r, sx);
  L::store(p.dy + r, sy);
}

// All pairs of [first, end) in blocks of eight points: each block resolves its own pairs in
// registers, then meets every later point. A point loses the forces of all earlier rows (earlier
// blocks first) before it gains any, and gains them in ascending order, as in the plain loop.
template <class L>
QUORVANE_KERNEL void within_eights(const PointPtrs& p, std::size_t first, std::size_t end) {
  std::size_t r = first;
  for (; end - r > 8; r += 8) {
    within_eight<L, 8>(p, r);
    eight_rows_against<L>(p, r, r + 8, end);
  }
  with_count<2, 8>(end - r, [&](auto n) QUORVANE_LAMBDA { within_eight<L, n>(p, r); });
}

template <class L>
struct EightLaneTiles {
  QUORVANE_KERNEL static void within(const PointPtrs& p, std::size_t first, std::size_t end) {
    within_eights<L>(p, first, end);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
