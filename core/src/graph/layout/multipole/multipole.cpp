#include "graph/layout/multipole/multipole.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "support/compiler.hpp"

#if defined(QUORVANE_SSE2)
#include <emmintrin.h>
#endif

#include "error.hpp"
#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/spring_kernels.hpp"
#include "support/freed_memory.hpp"
#include "support/natural_log.hpp"

namespace quorvane::graph::layout::multipole {
namespace {

constexpr float k_largest_finite = 3.4028235e38f;

float squared_length(Vec2 v) {
  return v.x * v.x + v.y * v.y;
}

// The springs form the shares of this many edges at a time before adding them.
constexpr std::size_t k_run = 256;

// What the spring forces take from the graph and its lengths, fixed for a whole run: every
// node's degree as the f32 divisor and ln of every edge length that is present. The logarithm is
// the library's own, never the C library's, whose rounding differs from one system to another; it
// is a function of its argument alone, so taking it once per run gives the bits of taking it in
// every iteration.
struct SpringInputs {
  std::vector<float> degrees;
  std::vector<float> log_lengths;
  // One past the largest edge end: the node arrays must be at least this long.
  std::size_t node_bound = 0;
  // Whether consecutive edges mostly share their first end, in runs long enough that holding
  // that end's sum in a register pays for the mispredicted branch at the end of every run.
  bool grouped = false;
  // The eight-edge kernels, where the library has them and the processor runs them.
  const SpringKernels* wide = nullptr;
  // Where every edge has a length, the last run of edges (from `last_run` on, k_run or fewer)
  // padded to a whole group of eight with copies of the last edge, and their log lengths: the
  // run goes to the kernels of whole groups in one call, which on small levels is their every
  // edge, and the padding's shares are never added.
  bool all_lengths = false;
  std::size_t last_run = 0;
  std::array<Edge, k_run + 8> last_edges{};
  alignas(32) std::array<float, k_run + 8> last_log_lengths{};
};

// Runs of edges sharing their first end with this mean length or more count as grouped.
constexpr std::size_t k_grouped_run = 5;

SpringInputs spring_inputs(std::span<const std::uint32_t> degrees,
                           std::span<const float> edge_lengths, std::span<const Edge> edges) {
  SpringInputs inputs;
  inputs.degrees.resize(degrees.size());
  for (std::size_t v = 0; v < degrees.size(); ++v)
    inputs.degrees[v] = static_cast<float>(degrees[v]);
  inputs.log_lengths.resize(std::min(edges.size(), edge_lengths.size()));
  for (std::size_t e = 0; e < inputs.log_lengths.size(); ++e)
    inputs.log_lengths[e] = support::natural_log(edge_lengths[e]);
  std::size_t runs = 0;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    inputs.node_bound = std::max<std::size_t>(inputs.node_bound, std::size_t{std::max(a, b)} + 1);
    if (e == 0 || edges[e - 1].a != a) ++runs;
  }
  inputs.grouped = runs * k_grouped_run <= edges.size();
  inputs.wide = wide_spring_kernels();
  inputs.all_lengths = inputs.log_lengths.size() == edges.size();
  inputs.last_run = edges.empty() ? 0 : (edges.size() - 1) / k_run * k_run;
  if (inputs.all_lengths) {
    const std::size_t count = edges.size() - inputs.last_run;
    for (std::size_t k = 0; k < (count + 7) / 8 * 8; ++k) {
      const std::size_t e = std::min(inputs.last_run + k, edges.size() - 1);
      inputs.last_edges[k] = edges[e];
      inputs.last_log_lengths[k] = k < count ? inputs.log_lengths[e] : 0.0f;
    }
  }
  return inputs;
}

#if defined(QUORVANE_SSE2)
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
  const __m128 c =
      _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.5f), support::natural_log4(r2)), log_length),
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
    if ((apart >> k) & 1) at(log_lengths, e + k);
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
#endif

// Adds the spring force of every edge, in edge order. An end beyond the positions, the
// displacements or the degrees is an internal error, and so is a missing length, which is only
// looked for when the ends are apart.
void add_spring_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                       std::span<const Vec2> positions, const SpringInputs& inputs) {
  check(inputs.node_bound <=
            std::min({displacements.size(), positions.size(), inputs.degrees.size()}),
        "assertion failed: edge ends within the node arrays");
  Vec2* const disp = displacements.data();
  const Vec2* const pos = positions.data();
  const float* const degree = inputs.degrees.data();
#if defined(QUORVANE_SSE2)
  // The shares of a run of edges first, eight or four edges to a step, and then their additions
  // in edge order: the logarithms and divisions of many edges overlap, and the additions, which
  // chain through the ends, carry nothing else.
  alignas(32) float shares[4 * k_run];
  const std::size_t n_edges = edges.size();
  // Shares of `count` edges with lengths, a multiple of eight where the eight-edge kernels run,
  // else of four.
  const auto whole_shares = [&](const Edge* group, const float* log_lengths, std::size_t count,
                                float* out) {
    if (inputs.wide != nullptr) {
      inputs.wide->shares(group, count, pos, degree, log_lengths, out);
      return;
    }
    for (std::size_t k = 0; k < count; k += 4)
      spring_shares4(group + k, pos, degree, _mm_loadu_ps(log_lengths + k), out + 4 * k);
  };
  for (std::size_t first = 0; first < n_edges; first += k_run) {
    const std::size_t end = std::min(first + k_run, n_edges);
    if (inputs.all_lengths && first < inputs.last_run) {
      whole_shares(&edges[first], inputs.log_lengths.data() + first, end - first, shares);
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
        missing_length_shares(edges, block, end, pos, degree, inputs.log_lengths,
                              shares + 4 * (block - first));
      }
    }
    add_shares(disp, edges.data() + first, end - first, shares, inputs.grouped);
  }
#else
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [a, b] = edges[e];
    const Vec2 d = pos[b] - pos[a];
    const float r2 = d.x * d.x + d.y * d.y;
    if (!(r2 > 0.0f)) continue;
    const float c = (0.5f * support::natural_log(r2) - at(inputs.log_lengths, e)) * 0.25f;
    const Vec2 f = (c * d) * 0.5f;
    disp[a] += f / degree[a];
    disp[b] -= f / degree[b];
  }
#endif
}

}  // namespace

const SpringKernels* wide_spring_kernels() {
#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
  if (expansion::supported(expansion::InstructionSet::avx)) return &k_avx_spring_kernels;
#endif
  return nullptr;
}

void evaluate_edge_forces(std::span<Vec2> displacements, std::span<const Edge> edges,
                          std::span<const Vec2> positions, std::span<const std::uint32_t> degrees,
                          std::span<const float> edge_lengths) {
  add_spring_forces(displacements, edges, positions, spring_inputs(degrees, edge_lengths, edges));
}

namespace {

// move_nodes with the eight-lane kernels `wide` where they run (else null).
float move_nodes_with(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor,
                      [[maybe_unused]] const SpringKernels* wide) {
  check(displacements.size() >= positions.size(),
        "assertion failed: displacements.len() >= positions.len()");
  const std::size_t n = positions.size();
  float largest = 0.0f;
  std::size_t i = 0;
#if defined(QUORVANE_SSE2)
  // Two nodes per register, x and y side by side. Every lane makes the scalar rule's operations
  // (y² + x² is x² + y², as addition commutes), and a node that does not move keeps its position
  // untouched rather than gaining a zero, which would turn -0 into +0. Squared lengths are never
  // NaN or -0 where they count, so their largest does not depend on the order it is taken in.
  // Four nodes to a step where the eight-lane kernels run, then two; the largest of the parts
  // is the largest of all.
  __m128 most = _mm_setzero_ps();
  if (wide != nullptr && n >= 4) {
    i = n / 4 * 4;
    most = _mm_set_ss(wide->move(positions.data(), displacements.data(), i, factor));
  }
  const __m128 scale = _mm_set1_ps(factor);
  const __m128 limit = _mm_set1_ps(k_largest_finite);
  static_assert(sizeof(Vec2) == 2 * sizeof(float));
  for (; i + 2 <= n; i += 2) {
    float* const pos = reinterpret_cast<float*>(positions.data() + i);
    const __m128 d =
        _mm_mul_ps(scale, _mm_loadu_ps(reinterpret_cast<const float*>(displacements.data() + i)));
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
  largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
  for (; i < n; ++i) {
    const Vec2 d = factor * displacements[i];
    const float length = squared_length(d);
    if (!(length < k_largest_finite)) continue;
    positions[i] += d;
    largest = max_num(largest, length);
  }
  return largest;
}

}  // namespace

float move_nodes(std::span<Vec2> positions, std::span<const Vec2> displacements, float factor) {
  return move_nodes_with(positions, displacements, factor, wide_spring_kernels());
}

namespace {

// x and y of positions [0, n), and dx and dy cleared; four nodes to a step from four nodes on,
// the last step overlapping the one before where n is not a multiple of four (copying a node
// twice gives what copying it once does).
void split_positions(std::span<const Vec2> positions, float* x, float* y, float* dx, float* dy) {
  const std::size_t n = positions.size();
  const float* const xy = reinterpret_cast<const float*>(positions.data());
#if defined(QUORVANE_SSE2)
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
#endif
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = xy[2 * i];
    y[i] = xy[2 * i + 1];
    dx[i] = 0.0f;
    dy[i] = 0.0f;
  }
}

// sums[i] = (dx[i], dy[i]) for nodes [0, n), in steps as split_positions takes them.
void join_sums(const float* dx, const float* dy, std::size_t n, Vec2* sums) {
  float* const out = reinterpret_cast<float*>(sums);
#if defined(QUORVANE_SSE2)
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
#endif
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = dx[i];
    out[2 * i + 1] = dy[i];
  }
}

}  // namespace

void MultipoleLayout::clear_displacements(std::size_t n_nodes) {
  displacements.resize(n_nodes);
  std::fill(displacements.begin(), displacements.end(), Vec2{});
}

template <class Report>
void MultipoleLayout::apply_direct_repulsion(std::span<const Vec2> positions,
                                             const expansion::Engine& engine,
                                             const SpringKernels* wide, Report report) {
  const std::size_t n = positions.size();
  // The sizes stay as the run set them; the coordinates come in and the sums start from zero,
  // which is what a cleared displacement would give them.
  check(pair_points.size() == n, "assertion failed: a point per node");
  const expansion::PointPtrs points{pair_points.x.data(), pair_points.y.data(),
                                    pair_points.weight.data(), pair_points.dx.data(),
                                    pair_points.dy.data()};
  displacements.resize(n);
  // The arrays hold a few dozen nodes, and the copies and clearing of every iteration would
  // otherwise cost a fair share of the repulsion itself: eight nodes to a step where the
  // eight-lane kernels run, else four.
  const SpringKernels* const eight = n >= 8 ? wide : nullptr;
  if (eight != nullptr) {
    eight->split(positions.data(), n, pair_points.x.data(), pair_points.y.data(), points.dx,
                 points.dy);
  } else {
    split_positions(positions, pair_points.x.data(), pair_points.y.data(), points.dx, points.dy);
  }
  // Every pair i < j, i ascending and j ascending for each i: node i gains the force and node
  // j loses it, in exactly the order of that double loop.
  engine.repel_within(points, 0, n);
  if (eight != nullptr) {
    eight->join(points.dx, points.dy, n, displacements.data());
  } else {
    join_sums(points.dx, points.dy, n, displacements.data());
  }
  report(Phase::direct);
}

template <class Report>
void MultipoleLayout::apply_multipole_repulsion(std::span<const Vec2> positions,
                                                std::span<const float> node_sizes, Report report) {
  tree.build(positions);
  report(Phase::tree);
  const std::span<const spatial_tree::TreePoint> points = tree.points();
  const std::size_t n = points.size();
  // The tree's passes run over the points in sorted order; each node's sums see the same
  // additions in the same order wherever they are stored.
  expansion::gather_points(pair_points, points, positions, node_sizes, displacements);
  report(Phase::other);
  expansion.build_multipoles(tree, pair_points);
  report(Phase::upward);
  expansion.resolve_pairs(tree, pair_points, check_interrupt);
  report(Phase::pairs);
  expansion.evaluate_locals(tree, pair_points);
  // The doubling covers the near field as well as the far field.
  for (std::size_t t = 0; t < n; ++t)
    displacements[points[t].index] = 2.0f * Vec2{pair_points.dx[t], pair_points.dy[t]};
  report(Phase::downward);
}

template <class Report>
void MultipoleLayout::iterate(const Graph& graph, std::vector<Vec2>& positions,
                              const GraphLayoutAttributes& attributes, Report report) {
  const std::size_t n = positions.size();
  // A larger level than any before would grow every scratch array, each leaving its old block
  // behind: they go first, so the new arrays start from a heap with nothing resident to spare.
  // Every iteration rebuilds the scratch contents, so nothing else changes.
  if (n >= release_nodes && displacements.capacity() < n) {
    tree = spatial_tree::SpatialTree{};
    displacements = {};
    expansion = expansion::Expansion{};
    pair_points = expansion::PointArrays{};
    support::release_freed_memory();
    report(Phase::other);
  }
  const SpringInputs springs =
      spring_inputs(graph.collect_degrees(), attributes.edge_lengths, graph.edges());
  report(Phase::springs);

  for (std::size_t k = 0; k < edge_only_iterations; ++k) {
    if (check_interrupt) check_interrupt();
    clear_displacements(graph.n_nodes());
    report(Phase::other);
    add_spring_forces(displacements, graph.edges(), positions, springs);
    report(Phase::springs);
    move_nodes_with(positions, displacements, 0.5f, springs.wide);
    report(Phase::other);
  }

  // The direct repulsion's kernels, chosen once per run.
  const expansion::Engine& engine = expansion::engine(expansion.instruction_set);
  if (n < multipole_threshold) {
    check(attributes.node_sizes.size() >= n, "assertion failed: a size per node");
    pair_points.resize(n);
    std::copy_n(attributes.node_sizes.begin(), n, pair_points.weight.begin());
  }
  float step = 1.0f;
  last_main_iterations = 0;
  // A node with a NaN coordinate gets a NaN share of every repulsion it takes part in, so when
  // every node has one, no move of the main phase can be made.
  const bool all_nan = n >= 2 && std::all_of(positions.begin(), positions.end(), [](Vec2 p) {
                         return std::isnan(p.x) || std::isnan(p.y);
                       });
  for (std::size_t k = 0; k < max_iterations && !all_nan; ++k) {
    ++last_main_iterations;
    if (check_interrupt) check_interrupt();
    step = step * cooling_factor;
    // The direct repulsion sets every displacement itself.
    if (n < multipole_threshold) {
      report(Phase::other);
      apply_direct_repulsion(positions, engine, springs.wide, report);
    } else {
      clear_displacements(graph.n_nodes());
      report(Phase::other);
      apply_multipole_repulsion(positions, attributes.node_sizes, report);
    }
    add_spring_forces(displacements, graph.edges(), positions, springs);
    report(Phase::springs);
    const float largest_move =
        move_nodes_with(positions, displacements, 0.25f * step, springs.wide);
    // A displacement with a NaN or infinite part stays one under any step, so when every node has
    // one, nothing moved and the next iteration would compute the same again.
    if (std::all_of(displacements.begin(), displacements.begin() + n,
                    [](Vec2 d) { return !std::isfinite(d.x) || !std::isfinite(d.y); }))
      break;
    // The first iterations may move little while the drawing unfolds, so the test waits.
    if (k >= 5 && largest_move / attributes.mean_edge_length < convergence_threshold) break;
  }

  centre_on_origin(positions);
  report(Phase::other);
}

void MultipoleLayout::run(const Graph& graph, std::vector<Vec2>& positions,
                          const GraphLayoutAttributes& attributes) {
  if (observer == nullptr) {
    iterate(graph, positions, attributes, [](Phase) {});
    return;
  }
  iterate(graph, positions, attributes, [this](Phase phase) { observer->phase_ended(phase); });
  observer->level_refined(graph, last_main_iterations);
}

void centre_on_origin(std::span<Vec2> positions) {
  if (positions.empty()) return;
  Vec2 sum{};
  for (const Vec2 p : positions)
    sum += p;
  const Vec2 mean = sum / static_cast<float>(positions.size());
  for (Vec2& p : positions)
    p -= mean;
}

}  // namespace quorvane::graph::layout::multipole
