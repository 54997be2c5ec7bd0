#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

#include "graph/layout/multipole/expansion/isa_sse2.hpp"
#include "graph/layout/multipole/spring_kernels.hpp"
#include "support/compiler.hpp"

// The 128-bit kernels of the springs, the moves and the small levels' copies, for the units of the
// 128-bit and 256-bit sets: Sse2Springs<Wide> takes the whole groups of eight edges or four nodes
// from Wide where Wide has them (the 256-bit kernels), and everything else itself. A kernel header
// (see expansion/kernel.hpp).

namespace quorvane::graph::layout::multipole {
namespace {

// Positions i and j side by side in one register.
QUORVANE_ALWAYS_INLINE __m128 load_two(const Vec2* positions, NodeId i, NodeId j) {
  const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(positions + i)));
  return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(positions + j));
}

// For four edges, what each end takes: shares[4e .. 4e + 4) is f / degree(a) (x, y), which a
// gains, and f / degree(b), which b loses. The lanes make the scalar operations one for one,
// the logarithm included. Edges whose ends are not apart get -0 and +0 instead: adding -0 and
// subtracting +0 leave every value as it is, -0 and NaN included, so the accumulation needs no
// test. Returns the mask of the edges that are apart.
QUORVANE_ALWAYS_INLINE int spring_shares4(const Edge* edges, const Vec2* positions,
                                          const float* degree, __m128 log_length, float* shares) {
  const __m128 d01 = _mm_sub_ps(load_two(positions, edges[0].b, edges[1].b),
                                load_two(positions, edges[0].a, edges[1].a));
  const __m128 d23 = _mm_sub_ps(load_two(positions, edges[2].b, edges[3].b),
                                load_two(positions, edges[2].a, edges[3].a));
  const __m128 dx = _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 dy = _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(3, 1, 3, 1));
  const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128 apart = _mm_cmpgt_ps(r2, _mm_setzero_ps());
  const __m128 c = _mm_mul_ps(
      _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.5f), expansion::Sse2Lanes::log(r2)), log_length),
      _mm_set1_ps(0.25f));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 fx = _mm_mul_ps(_mm_mul_ps(c, dx), half);
  const __m128 fy = _mm_mul_ps(_mm_mul_ps(c, dy), half);
  const __m128 degree_a =
      _mm_setr_ps(degree[edges[0].a], degree[edges[1].a], degree[edges[2].a], degree[edges[3].a]);
  const __m128 degree_b =
      _mm_setr_ps(degree[edges[0].b], degree[edges[1].b], degree[edges[2].b], degree[edges[3].b]);
  const __m128 minus_zero = _mm_set1_ps(-0.0f);
  __m128 gain_x =
      _mm_or_ps(_mm_and_ps(apart, _mm_div_ps(fx, degree_a)), _mm_andnot_ps(apart, minus_zero));
  __m128 gain_y =
      _mm_or_ps(_mm_and_ps(apart, _mm_div_ps(fy, degree_a)), _mm_andnot_ps(apart, minus_zero));
  __m128 loss_x = _mm_and_ps(apart, _mm_div_ps(fx, degree_b));
  __m128 loss_y = _mm_and_ps(apart, _mm_div_ps(fy, degree_b));
  _MM_TRANSPOSE4_PS(gain_x, gain_y, loss_x, loss_y);
  _mm_store_ps(shares, gain_x);
  _mm_store_ps(shares + 4, gain_y);
  _mm_store_ps(shares + 8, loss_x);
  _mm_store_ps(shares + 12, loss_y);
  return _mm_movemask_ps(apart);
}

// The shares of edges e to e + 4 where some edge may have no length, padded past `end` with
// copies of edge e, whose shares are never added. A missing length is an internal error where it
// is read, which is only for ends that are apart.
QUORVANE_NOINLINE void missing_length_shares(std::span<const Edge> edges, std::size_t e,
                                             std::size_t end, const Vec2* positions,
                                             const float* degree,
                                             std::span<const float> log_lengths, float* shares) {
  Edge block_edges[4];
  alignas(16) float block_lengths[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    block_edges[k] = edges[e + k < end ? e + k : e];
    if (e + k < log_lengths.size()) block_lengths[k] = log_lengths[e + k];
  }
  const int apart =
      spring_shares4(block_edges, positions, degree, _mm_load_ps(block_lengths), shares);
  for (std::size_t k = 0; k < 4 && e + k < end; ++k) {
    if ((apart >> k) & 1 && e + k >= log_lengths.size())
      expansion::fail_assertion("assertion failed: an edge length where the ends are apart");
  }
}

// A node's two coordinates in the low lanes of a register, and back; the other lanes are never
// stored.
QUORVANE_ALWAYS_INLINE __m128 load_node(const Vec2* nodes, NodeId v) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(nodes + v));
}
QUORVANE_ALWAYS_INLINE void store_node(Vec2* nodes, NodeId v, __m128 value) {
  _mm_storel_pi(reinterpret_cast<__m64*>(nodes + v), value);
}

// Adds the shares of `n` edges to their ends in edge order, for edges grouped by first end (as
// coarse levels list theirs): the current first end's sum stays in a register while the next
// edges share it, where in memory every addition would wait for the store of the one before. It
// goes back to memory before any other access to that node, so every node sees the same
// additions in the same order. Each end takes its share's two coordinates in two lanes at once,
// the operations of two scalar additions.
QUORVANE_ALWAYS_INLINE void add_shares_held(Vec2* disp, const Edge* edges, std::size_t n,
                                            const float* shares) {
  NodeId held = edges[0].a;
  __m128 sum = load_node(disp, held);
  for (std::size_t e = 0; e < n; ++e) {
    const auto [a, b] = edges[e];
    const __m128 share = _mm_load_ps(shares + 4 * e);
    const __m128 loss = _mm_movehl_ps(share, share);
    if (a != held) {
      store_node(disp, held, sum);
      held = a;
      sum = load_node(disp, a);
    }
    sum = _mm_add_ps(sum, share);
    if (b == held) {
      sum = _mm_sub_ps(sum, loss);
    } else {
      store_node(disp, b, _mm_sub_ps(load_node(disp, b), loss));
    }
  }
  store_node(disp, held, sum);
}

// Adds the shares of `n` edges to their ends in edge order.
QUORVANE_ALWAYS_INLINE void add_shares(Vec2* disp, const Edge* edges, std::size_t n,
                                       const float* shares, bool grouped) {
  if (grouped) {
    add_shares_held(disp, edges, n, shares);
    return;
  }
  for (std::size_t e = 0; e < n; ++e) {
    const auto [a, b] = edges[e];
    const __m128 share = _mm_load_ps(shares + 4 * e);
    store_node(disp, a, _mm_add_ps(load_node(disp, a), share));
    store_node(disp, b, _mm_sub_ps(load_node(disp, b), _mm_movehl_ps(share, share)));
  }
}
// What Sse2Springs takes from a set without eight-lane kernels: nothing.
struct NoWideSprings {};

template <class Wide = NoWideSprings>
struct Sse2Springs {
  // Whether Wide has kernels of eight edges and four nodes to a step.
  static constexpr bool eight = !std::is_same_v<Wide, NoWideSprings>;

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
      if constexpr (eight) {
        Wide::shares(group, count, pos, degree, log_lengths, out);
      } else {
        for (std::size_t k = 0; k < count; k += 4)
          spring_shares4(group + k, pos, degree, _mm_loadu_ps(log_lengths + k), out + 4 * k);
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
            spring_shares4(last + whole, pos, degree, _mm_load_ps(log_lengths + whole),
                           shares + 4 * whole);
          }
        }
      } else {
        for (std::size_t block = first; block < end; block += 4) {
          missing_length_shares({edges, n_edges}, block, end, pos, degree, inputs.log_lengths,
                                shares + 4 * (block - first));
        }
      }
      add_shares(disp, edges + first, end - first, shares, inputs.grouped);
    }
  }

  static float move(Vec2* positions, const Vec2* displacements, std::size_t n, float factor) {
    std::size_t i = 0;
    // Two nodes per register, x and y side by side. Every lane makes the scalar rule's operations
    // (y² + x² is x² + y², as addition commutes), and a node that does not move keeps its position
    // untouched rather than gaining a zero, which would turn -0 into +0. Squared lengths are never
    // NaN or -0 where they count, so their largest does not depend on the order it is taken in.
    // Four nodes to a step where the eight-lane kernels run, then two; the largest of the parts
    // is the largest of all.
    __m128 most = _mm_setzero_ps();
    if constexpr (eight) {
      if (n >= 4) {
        i = n / 4 * 4;
        most = _mm_set_ss(Wide::move(positions, displacements, i, factor));
      }
    }
    const __m128 scale = _mm_set1_ps(factor);
    const __m128 limit = _mm_set1_ps(k_largest_finite);
    static_assert(sizeof(Vec2) == 2 * sizeof(float));
    for (; i + 2 <= n; i += 2) {
      float* const pos = reinterpret_cast<float*>(positions + i);
      const __m128 d =
          _mm_mul_ps(scale, _mm_loadu_ps(reinterpret_cast<const float*>(displacements + i)));
      const __m128 squares = _mm_mul_ps(d, d);
      const __m128 length =
          _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
      const __m128 moves = _mm_cmplt_ps(length, limit);
      const __m128 p = _mm_loadu_ps(pos);
      _mm_storeu_ps(pos, _mm_or_ps(_mm_and_ps(moves, _mm_add_ps(p, d)), _mm_andnot_ps(moves, p)));
      most = _mm_max_ps(most, _mm_and_ps(moves, length));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, most);
    const float largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
    return PortableSprings::move_from(positions, displacements, i, n, factor, largest);
  }

  // Four nodes to a step from four nodes on (eight where Wide has it, from eight nodes on), the
  // last step overlapping the one before where n is not a multiple of the step: copying a node
  // twice gives what copying it once does.
  static void split(const Vec2* positions, std::size_t n, float* x, float* y, float* dx,
                    float* dy) {
    if constexpr (eight) {
      if (n >= 8) {
        Wide::split(positions, n, x, y, dx, dy);
        return;
      }
    }
    const float* const xy = reinterpret_cast<const float*>(positions);
    if (n >= 4) {
      for (std::size_t i = 0;; i += 4) {
        if (i + 4 > n) i = n - 4;
        const __m128 low = _mm_loadu_ps(xy + 2 * i);
        const __m128 high = _mm_loadu_ps(xy + 2 * i + 4);
        _mm_storeu_ps(x + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(y + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_ps(dx + i, _mm_setzero_ps());
        _mm_storeu_ps(dy + i, _mm_setzero_ps());
        if (i + 4 == n) return;
      }
    }
    PortableSprings::split(positions, n, x, y, dx, dy);
  }

  // In steps as split takes them.
  static void join(const float* dx, const float* dy, std::size_t n, Vec2* sums) {
    if constexpr (eight) {
      if (n >= 8) {
        Wide::join(dx, dy, n, sums);
        return;
      }
    }
    float* const out = reinterpret_cast<float*>(sums);
    if (n >= 4) {
      for (std::size_t i = 0;; i += 4) {
        if (i + 4 > n) i = n - 4;
        const __m128 sum_x = _mm_loadu_ps(dx + i);
        const __m128 sum_y = _mm_loadu_ps(dy + i);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(sum_x, sum_y));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(sum_x, sum_y));
        if (i + 4 == n) return;
      }
    }
    PortableSprings::join(dx, dy, n, sums);
  }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole
