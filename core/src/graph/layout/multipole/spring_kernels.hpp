#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "graph/graph.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/springs.hpp"
#include "support/compiler.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The kernels of the springs, the moves and the small levels' copies, written once over a lane
// layer L (see expansion/isa_scalar.hpp): four edges or two to four nodes to a step, and on a
// layer with eight-lane registers (L::wide) eight edges or four to eight nodes. Each step makes
// the scalar rule's operations lane for lane; the comments beside the vector forms say why their
// bits are the rule's. A kernel header (see expansion/kernel.hpp): everything lies in an unnamed
// namespace.

namespace quorvane::graph::layout::multipole {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

// Positions i and j side by side: lanes (i.x, i.y, j.x, j.y).
template <class L>
QUORVANE_ALWAYS_INLINE typename L::F4 load_two(const Vec2* positions, NodeId i, NodeId j) {
  return L::load_pairs(reinterpret_cast<const float*>(positions + i),
                       reinterpret_cast<const float*>(positions + j));
}

// b - a of two edges, x and y side by side.
template <class L>
QUORVANE_ALWAYS_INLINE typename L::F4 differences(const Edge* edges, const Vec2* positions) {
  return L::sub(load_two<L>(positions, edges[0].b, edges[1].b),
                load_two<L>(positions, edges[0].a, edges[1].a));
}

// For four edges, what each end takes: shares[4e .. 4e + 4) is f / degree(a) (x, y), which a
// gains, and f / degree(b), which b loses. The lanes make the scalar operations one for one,
// the logarithm included. Edges whose ends are not apart get -0 and +0 instead: adding -0 and
// subtracting +0 leave every value as it is, -0 and NaN included, so the accumulation needs no
// test. Returns the mask of the edges that are apart, edge k's in bit k.
template <class L>
QUORVANE_ALWAYS_INLINE int spring_shares4(const Edge* edges, const Vec2* positions,
                                          const float* degree, typename L::F4 log_length,
                                          float* shares) {
  using F4 = typename L::F4;
  const F4 d01 = differences<L>(edges, positions);
  const F4 d23 = differences<L>(edges + 2, positions);
  const F4 dx = L::template shuffle<0, 2, 0, 2>(d01, d23);
  const F4 dy = L::template shuffle<1, 3, 1, 3>(d01, d23);
  const F4 r2 = L::add(L::mul(dx, dx), L::mul(dy, dy));
  const auto apart = L::greater(r2, L::zero());
  const F4 c = L::mul(L::sub(L::mul(L::splat(0.5f), L::log(r2)), log_length), L::splat(0.25f));
  const F4 half = L::splat(0.5f);
  const F4 fx = L::mul(L::mul(c, dx), half);
  const F4 fy = L::mul(L::mul(c, dy), half);
  const F4 degree_a =
      L::set(degree[edges[0].a], degree[edges[1].a], degree[edges[2].a], degree[edges[3].a]);
  const F4 degree_b =
      L::set(degree[edges[0].b], degree[edges[1].b], degree[edges[2].b], degree[edges[3].b]);
  const F4 minus_zero = L::splat(-0.0f);
  F4 gain_x = L::blend(apart, L::div(fx, degree_a), minus_zero);
  F4 gain_y = L::blend(apart, L::div(fy, degree_a), minus_zero);
  F4 loss_x = L::masked(apart, L::div(fx, degree_b));
  F4 loss_y = L::masked(apart, L::div(fy, degree_b));
  L::transpose(gain_x, gain_y, loss_x, loss_y);
  L::store(shares, gain_x);
  L::store(shares + 4, gain_y);
  L::store(shares + 8, loss_x);
  L::store(shares + 12, loss_y);
  return L::bits(apart);
}

// The forces f of eight edges, (c d) 0.5 per axis, and the mask of those whose ends are apart,
// with spring_shares4's operations lane for lane.
template <class L>
QUORVANE_ALWAYS_INLINE void spring_forces8(const Edge* edges, const Vec2* positions,
                                           typename L::F8 log_length, typename L::F8& fx,
                                           typename L::F8& fy, typename L::Mask8& apart) {
  using F4 = typename L::F4;
  using F8 = typename L::F8;
  const F4 d01 = differences<L>(edges, positions);
  const F4 d23 = differences<L>(edges + 2, positions);
  const F4 d45 = differences<L>(edges + 4, positions);
  const F4 d67 = differences<L>(edges + 6, positions);
  const F8 dx =
      L::join(L::template shuffle<0, 2, 0, 2>(d01, d23), L::template shuffle<0, 2, 0, 2>(d45, d67));
  const F8 dy =
      L::join(L::template shuffle<1, 3, 1, 3>(d01, d23), L::template shuffle<1, 3, 1, 3>(d45, d67));
  const F8 r2 = L::add(L::mul(dx, dx), L::mul(dy, dy));
  const F8 c = L::mul(L::sub(L::mul(L::splat8(0.5f), L::log(r2)), log_length), L::splat8(0.25f));
  const F8 half = L::splat8(0.5f);
  fx = L::mul(L::mul(c, dx), half);
  fy = L::mul(L::mul(c, dy), half);
  apart = L::greater(r2, L::zero8());
}

// The shares of eight edges from their forces, as spring_shares4 forms them.
template <class L>
QUORVANE_ALWAYS_INLINE void spring_shares8(const Edge* edges, const float* degree,
                                           typename L::F8 fx, typename L::F8 fy,
                                           typename L::Mask8 apart, float* shares) {
  using F8 = typename L::F8;
  const F8 degree_a =
      L::set8(degree[edges[0].a], degree[edges[1].a], degree[edges[2].a], degree[edges[3].a],
              degree[edges[4].a], degree[edges[5].a], degree[edges[6].a], degree[edges[7].a]);
  const F8 degree_b =
      L::set8(degree[edges[0].b], degree[edges[1].b], degree[edges[2].b], degree[edges[3].b],
              degree[edges[4].b], degree[edges[5].b], degree[edges[6].b], degree[edges[7].b]);
  const F8 minus_zero = L::splat8(-0.0f);
  F8 row0 = L::select8(apart, L::div(fx, degree_a), minus_zero);
  F8 row1 = L::select8(apart, L::div(fy, degree_a), minus_zero);
  F8 row2 = L::masked(apart, L::div(fx, degree_b));
  F8 row3 = L::masked(apart, L::div(fy, degree_b));
  // Edge k's four shares in row k % 4 of half k / 4.
  L::transpose_halves(row0, row1, row2, row3);
  L::store(shares, L::lows(row0, row1));
  L::store(shares + 8, L::lows(row2, row3));
  L::store(shares + 16, L::highs(row0, row1));
  L::store(shares + 24, L::highs(row2, row3));
}

// For edges [0, n), n a multiple of 8, each with a length: the shares of spring_shares4, eight
// edges to a step. Every end is within `positions` and `degree`. The forces of a stretch of edges
// first and then their shares: each step of either loop is a long chain of dependent operations,
// and apart, the steps of one loop overlap each other.
template <class L>
void spring_shares_by_eight(const Edge* edges, std::size_t n, const Vec2* positions,
                            const float* degree, const float* log_lengths, float* out) {
  constexpr std::size_t k_stretch = 64;
  typename L::F8 fx[k_stretch / 8];
  typename L::F8 fy[k_stretch / 8];
  typename L::Mask8 apart[k_stretch / 8];
  for (std::size_t first = 0; first < n; first += k_stretch) {
    const std::size_t count = std::min(k_stretch, n - first);
    for (std::size_t k = 0; k < count; k += 8) {
      spring_forces8<L>(edges + first + k, positions, L::load8(log_lengths + first + k), fx[k / 8],
                        fy[k / 8], apart[k / 8]);
    }
    for (std::size_t k = 0; k < count; k += 8) {
      spring_shares8<L>(edges + first + k, degree, fx[k / 8], fy[k / 8], apart[k / 8],
                        out + 4 * (first + k));
    }
  }
}

// The shares of edges e to e + 4 where some edge may have no length, padded past `end` with
// copies of edge e, whose shares are never added. A missing length is an internal error where it
// is read, which is only for ends that are apart.
template <class L>
QUORVANE_NOINLINE void missing_length_shares(std::span<const Edge> edges, std::size_t e,
                                             std::size_t end, const Vec2* positions,
                                             const float* degree,
                                             std::span<const float> log_lengths, float* shares) {
  Edge block_edges[4];
  float block_lengths[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    block_edges[k] = edges[e + k < end ? e + k : e];
    if (e + k < log_lengths.size()) block_lengths[k] = log_lengths[e + k];
  }
  const int apart =
      spring_shares4<L>(block_edges, positions, degree, L::load(block_lengths), shares);
  for (std::size_t k = 0; k < 4 && e + k < end; ++k) {
    if ((apart >> k) & 1 && e + k >= log_lengths.size())
      expansion::fail_assertion("assertion failed: an edge length where the ends are apart");
  }
}

// A node's two coordinates in lanes 0 and 1, and back; the other lanes are never stored.
template <class L>
QUORVANE_ALWAYS_INLINE typename L::F4 load_node(const Vec2* nodes, NodeId v) {
  return L::load_n(reinterpret_cast<const float*>(nodes + v), 2);
}
template <class L>
QUORVANE_ALWAYS_INLINE void store_node(Vec2* nodes, NodeId v, typename L::F4 value) {
  L::store_n(reinterpret_cast<float*>(nodes + v), value, 2);
}

// Adds the shares of `n` edges to their ends in edge order, for edges grouped by first end (as
// coarse levels list theirs): the current first end's sum stays in a register while the next
// edges share it, where in memory every addition would wait for the store of the one before. It
// goes back to memory before any other access to that node, so every node sees the same
// additions in the same order. Each end takes its share's two coordinates in two lanes at once,
// the operations of two scalar additions.
template <class L>
QUORVANE_ALWAYS_INLINE void add_shares_held(Vec2* disp, const Edge* edges, std::size_t n,
                                            const float* shares) {
  using F4 = typename L::F4;
  NodeId held = edges[0].a;
  F4 sum = load_node<L>(disp, held);
  for (std::size_t e = 0; e < n; ++e) {
    const auto [a, b] = edges[e];
    const F4 share = L::load(shares + 4 * e);
    const F4 loss = L::template shuffle<2, 3, 2, 3>(share, share);
    if (a != held) {
      store_node<L>(disp, held, sum);
      held = a;
      sum = load_node<L>(disp, a);
    }
    sum = L::add(sum, share);
    if (b == held) {
      sum = L::sub(sum, loss);
    } else {
      store_node<L>(disp, b, L::sub(load_node<L>(disp, b), loss));
    }
  }
  store_node<L>(disp, held, sum);
}

// Adds the shares of `n` edges to their ends in edge order.
template <class L>
QUORVANE_ALWAYS_INLINE void add_shares(Vec2* disp, const Edge* edges, std::size_t n,
                                       const float* shares, bool grouped) {
  if (grouped) {
    add_shares_held<L>(disp, edges, n, shares);
    return;
  }
  for (std::size_t e = 0; e < n; ++e) {
    const auto [a, b] = edges[e];
    const typename L::F4 share = L::load(shares + 4 * e);
    store_node<L>(disp, a, L::add(load_node<L>(disp, a), share));
    store_node<L>(disp, b,
                  L::sub(load_node<L>(disp, b), L::template shuffle<2, 3, 2, 3>(share, share)));
  }
}

// The moves of nodes [first, n) one at a time, continuing `largest`, the largest move so far.
inline float move_from(Vec2* positions, const Vec2* displacements, std::size_t first, std::size_t n,
                       float factor, float largest) {
  for (std::size_t i = first; i < n; ++i) {
    const Vec2 d = factor * displacements[i];
    const float length = d.x * d.x + d.y * d.y;
    if (!(length < k_largest_finite)) continue;
    positions[i] += d;
    largest = max_num(largest, length);
  }
  return largest;
}

// The engine's entries of the springs, the moves, the small levels' copies and the logarithms
// on the layer L (see Engine for their contracts).
template <class L>
struct SpringKernels {
  using F4 = typename L::F4;

  static void add_springs(Vec2* disp, const Edge* edges, std::size_t n_edges, const Vec2* pos,
                          const SpringInputs& inputs) {
    const float* const degree = inputs.degrees.data();
    // The shares of a run of edges first, eight or four edges to a step, and then their additions
    // in edge order: the logarithms and divisions of many edges overlap, and the additions, which
    // chain through the ends, carry nothing else.
    alignas(32) float shares[4 * k_spring_run];
    // Shares of `count` edges with lengths, a multiple of eight where the eight-edge kernels run,
    // else of four.
    const auto whole_shares = [&](const Edge* group, const float* log_lengths, std::size_t count,
                                  float* out) {
      if constexpr (L::wide) {
        spring_shares_by_eight<L>(group, count, pos, degree, log_lengths, out);
      } else {
        for (std::size_t k = 0; k < count; k += 4)
          spring_shares4<L>(group + k, pos, degree, L::load(log_lengths + k), out + 4 * k);
      }
    };
    for (std::size_t first = 0; first < n_edges; first += k_spring_run) {
      const std::size_t end = std::min(first + k_spring_run, n_edges);
      if (inputs.all_lengths && first < inputs.last_run) {
        whole_shares(edges + first, inputs.log_lengths.data() + first, end - first, shares);
      } else if (inputs.all_lengths) {
        const Edge* const last = inputs.last_edges.data();
        const float* const log_lengths = inputs.last_log_lengths.data();
        const std::size_t whole = (end - first) / 8 * 8;
        // A last group of up to four edges takes the four-edge kernel even where the eight-edge
        // one runs: on small levels it is a large part of all edges, and padding it to eight would
        // double its logarithms and divisions.
        if (end - first - whole > 4) {
          whole_shares(last, log_lengths, whole + 8, shares);
        } else {
          if (whole > 0) whole_shares(last, log_lengths, whole, shares);
          if (end - first > whole) {
            spring_shares4<L>(last + whole, pos, degree, L::load(log_lengths + whole),
                              shares + 4 * whole);
          }
        }
      } else {
        for (std::size_t block = first; block < end; block += 4) {
          missing_length_shares<L>({edges, n_edges}, block, end, pos, degree, inputs.log_lengths,
                                   shares + 4 * (block - first));
        }
      }
      add_shares<L>(disp, edges + first, end - first, shares, inputs.grouped);
    }
  }

  static float move(Vec2* positions, const Vec2* displacements, std::size_t n, float factor) {
    // Two nodes to four lanes, x and y side by side (four nodes to eight lanes first where the
    // layer has them). Every lane makes the scalar rule's operations (y² + x² is x² + y², as
    // addition commutes, so both lanes of a node agree on whether it moves), and a node that does
    // not move keeps its position untouched rather than gaining a zero, which would turn -0 into
    // +0. Squared lengths are never NaN or -0 where they count (the others are masked to +0), so
    // their largest does not depend on the order it is taken in nor on the layer's maximum; the
    // largest of the parts is the largest of all.
    std::size_t i = 0;
    F4 most = L::zero();
    if constexpr (L::wide) {
      using F8 = typename L::F8;
      const F8 scale = L::splat8(factor);
      const F8 limit = L::splat8(k_largest_finite);
      F8 most8 = L::zero8();
      const std::size_t whole = n / 4 * 4;
      for (; i < whole; i += 4) {
        float* const pos = reinterpret_cast<float*>(positions + i);
        const F8 d = L::mul(scale, L::load8(reinterpret_cast<const float*>(displacements + i)));
        const F8 squares = L::mul(d, d);
        const F8 length = L::add(squares, L::template shuffle<1, 0, 3, 2>(squares, squares));
        const auto moves = L::less(length, limit);
        const F8 p = L::load8(pos);
        L::store(pos, L::select8(moves, L::add(p, d), p));
        most8 = L::strict_max(most8, L::masked(moves, length));
      }
      most = L::strict_max(L::low(most8), L::high(most8));
    }
    const F4 scale = L::splat(factor);
    const F4 limit = L::splat(k_largest_finite);
    static_assert(sizeof(Vec2) == 2 * sizeof(float));
    for (; i + 2 <= n; i += 2) {
      float* const pos = reinterpret_cast<float*>(positions + i);
      const F4 d = L::mul(scale, L::load(reinterpret_cast<const float*>(displacements + i)));
      const F4 squares = L::mul(d, d);
      const F4 length = L::add(squares, L::template shuffle<1, 0, 3, 2>(squares, squares));
      const auto moves = L::less(length, limit);
      const F4 p = L::load(pos);
      L::store(pos, L::blend(moves, L::add(p, d), p));
      most = L::strict_max(most, L::masked(moves, length));
    }
    alignas(16) float lanes[4];
    L::store(lanes, most);
    const float largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
    return move_from(positions, displacements, i, n, factor, largest);
  }

  // Four nodes to a step from four nodes on (eight from eight nodes on where the layer has
  // eight lanes), the last step overlapping the one before where n is not a multiple of the
  // step: copying a node twice gives what copying it once does.
  static void split(const Vec2* positions, std::size_t n, float* x, float* y, float* dx,
                    float* dy) {
    const float* const xy = reinterpret_cast<const float*>(positions);
    if constexpr (L::wide) {
      if (n >= 8) {
        using F8 = typename L::F8;
        for (std::size_t i = 0;; i += 8) {
          if (i + 8 > n) i = n - 8;
          const F8 low = L::load8(xy + 2 * i);
          const F8 high = L::load8(xy + 2 * i + 8);
          // Nodes 0, 1, 4, 5 and 2, 3, 6, 7 of the eight, so that one shuffle puts each axis in
          // order.
          const F8 outer = L::lows(low, high);
          const F8 inner = L::highs(low, high);
          L::store(x + i, L::template shuffle<0, 2, 0, 2>(outer, inner));
          L::store(y + i, L::template shuffle<1, 3, 1, 3>(outer, inner));
          L::store(dx + i, L::zero8());
          L::store(dy + i, L::zero8());
          if (i + 8 == n) return;
        }
      }
    }
    if (n >= 4) {
      for (std::size_t i = 0;; i += 4) {
        if (i + 4 > n) i = n - 4;
        const F4 low = L::load(xy + 2 * i);
        const F4 high = L::load(xy + 2 * i + 4);
        L::store(x + i, L::template shuffle<0, 2, 0, 2>(low, high));
        L::store(y + i, L::template shuffle<1, 3, 1, 3>(low, high));
        L::store(dx + i, L::zero());
        L::store(dy + i, L::zero());
        if (i + 4 == n) return;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = positions[i].x;
      y[i] = positions[i].y;
      dx[i] = 0.0f;
      dy[i] = 0.0f;
    }
  }

  // In steps as split takes them.
  static void join(const float* dx, const float* dy, std::size_t n, Vec2* sums) {
    float* const out = reinterpret_cast<float*>(sums);
    if constexpr (L::wide) {
      if (n >= 8) {
        using F8 = typename L::F8;
        for (std::size_t i = 0;; i += 8) {
          if (i + 8 > n) i = n - 8;
          const F8 sum_x = L::load8(dx + i);
          const F8 sum_y = L::load8(dy + i);
          // Nodes 0, 1, 4, 5 and 2, 3, 6, 7 of the eight, x and y side by side.
          const F8 outer = L::interleave_low(sum_x, sum_y);
          const F8 inner = L::interleave_high(sum_x, sum_y);
          L::store(out + 2 * i, L::lows(outer, inner));
          L::store(out + 2 * i + 8, L::highs(outer, inner));
          if (i + 8 == n) return;
        }
      }
    }
    if (n >= 4) {
      for (std::size_t i = 0;; i += 4) {
        if (i + 4 > n) i = n - 4;
        const F4 sum_x = L::load(dx + i);
        const F4 sum_y = L::load(dy + i);
        L::store(out + 2 * i, L::interleave_low(sum_x, sum_y));
        L::store(out + 2 * i + 4, L::interleave_high(sum_x, sum_y));
        if (i + 4 == n) return;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      sums[i] = Vec2{dx[i], dy[i]};
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole
