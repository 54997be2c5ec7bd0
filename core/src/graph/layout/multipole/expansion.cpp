#include "graph/layout/multipole/expansion.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "error.hpp"

namespace quorvane::graph::layout::multipole {

namespace {

using spatial_tree::SpatialTree;
using spatial_tree::TreeNode;

// The complex helpers spell out one fixed formula each; every expansion operator is written
// with them in the order its formula reads, so the rounding of every step is pinned down.

constexpr Complex add(Complex a, Complex b) {
  return {a.re + b.re, a.im + b.im};
}

constexpr Complex sub(Complex a, Complex b) {
  return {a.re - b.re, a.im - b.im};
}

constexpr Complex neg(Complex a) {
  return {-a.re, -a.im};
}

// (a + bi)(c + di) = (ac - bd) + (ad + bc)i.
constexpr Complex mul(Complex x, Complex y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// (a + bi) / (c + di) = ((ac + bd) + (bc - ad)i) / (c^2 + d^2), without any rescaling.
constexpr Complex div(Complex x, Complex y) {
  const double n = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / n, (x.im * y.re - x.re * y.im) / n};
}

// A real factor times a complex value: each part on its own.
constexpr Complex scale(double s, Complex a) {
  return {s * a.re, s * a.im};
}

constexpr Complex div_real(Complex a, double s) {
  return {a.re / s, a.im / s};
}

// The offset is taken in f32 by the caller; widening is exact.
constexpr Complex widen(Vec2 v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y)};
}

// z^0 .. z^3 as z, z*z and (z*z)*z.
std::array<Complex, 4> powers(Complex z) {
  const Complex z2 = mul(z, z);
  return {Complex{1.0, 0.0}, z, z2, mul(z2, z)};
}

// Rounds to the nearest f32 as the hardware does, but spelled out beyond the f32 range, where a
// plain conversion is not defined by the language.
float round_to_f32(double v) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Halfway between the largest f32 and 2^128: from there on the nearest f32 is infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (v >= overflow) return std::numeric_limits<float>::infinity();
  if (v <= -overflow) return -std::numeric_limits<float>::infinity();
  if (v > largest) return std::numeric_limits<float>::max();
  if (v < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

const BinCoeff& table_of(const std::optional<BinCoeff>& binomials) {
  check(binomials.has_value(), "assertion failed: binomials.has_value()");
  return *binomials;
}

// All pairs made of one sorted point beneath a (outer, ascending) and one beneath b (inner,
// ascending).
void direct_pairs(const SpatialTree& tree, std::span<const Vec2> positions,
                  std::span<const float> node_sizes, std::span<Vec2> displacements,
                  const TreeNode& a, const TreeNode& b) {
  const std::span<const spatial_tree::TreePoint> points = tree.points();
  const std::size_t a_end = std::size_t{a.first_point} + a.point_count;
  const std::size_t b_end = std::size_t{b.first_point} + b.point_count;
  for (std::size_t t = a.first_point; t < a_end; ++t)
    for (std::size_t u = b.first_point; u < b_end; ++u)
      p2p_evaluate_displacement(displacements, points, positions, node_sizes, t, u);
}

// Pair-traversal thresholds on point counts.
constexpr std::uint32_t k_direct_node_points = 25;
constexpr std::uint32_t k_direct_far_points = 7;
constexpr std::uint32_t k_direct_near_points = 16;

}  // namespace

BinCoeff BinCoeff::create(std::size_t order) {
  BinCoeff result;
  result.row_length = order + 1;
  result.table.assign(result.row_length * result.row_length, 0.0);
  auto entry = [&](std::size_t r, std::size_t c) -> double& {
    return at(result.table, r * result.row_length + c);
  };
  for (std::size_t r = 0; r <= order; ++r) {
    entry(r, 0) = 1.0;
    entry(r, r) = 1.0;
  }
  for (std::size_t r = 2; r <= order; ++r)
    for (std::size_t c = 1; c < r; ++c)
      entry(r, c) = entry(r - 1, c - 1) + entry(r - 1, c);
  return result;
}

double BinCoeff::value(std::size_t row, std::size_t col) const {
  // A column past the row would silently read the next row's entry.
  check(col < row_length, "assertion failed: col < row_length");
  check(row < table.size() / row_length, "assertion failed: row < row_count");
  return at(table, row * row_length + col);
}

void Expansion::setup(std::size_t n_points) {
  binomials = BinCoeff::create(8);
  multipoles.resize(2 * n_points);
  locals.resize(2 * n_points);
  std::fill(multipoles.begin(), multipoles.end(), Coefficients{});
  std::fill(locals.begin(), locals.end(), Coefficients{});
}

void Expansion::p2m(Vec2 position, Vec2 centre, std::size_t v, float weight) {
  Coefficients& m = at(multipoles, v);
  const double q = static_cast<double>(weight);
  const Complex z = widen(position - centre);
  const Complex z2 = mul(z, z);
  const Complex z3 = mul(z2, z);
  m[0].re += q;
  m[1] = sub(m[1], scale(q, z));
  m[2] = sub(m[2], scale(q / 2.0, z2));
  m[3] = sub(m[3], scale(q / 3.0, z3));
}

void Expansion::m2m(Vec2 child_centre, Vec2 parent_centre, std::size_t child, std::size_t parent) {
  const BinCoeff& binomial = table_of(binomials);
  const Coefficients a = at(multipoles, child);
  Coefficients& target = at(multipoles, parent);
  const std::array<Complex, 4> z = powers(widen(child_centre - parent_centre));
  target[0] = add(target[0], a[0]);
  for (std::size_t l = 1; l <= 3; ++l) {
    // -a0 z^l / l, then C(l-1, k-1) a_k z^(l-k) for k = 1 .. l, accumulated in that order.
    Complex sum = div_real(mul(neg(a[0]), z[l]), static_cast<double>(l));
    for (std::size_t k = 1; k <= l; ++k) {
      const Complex term = scale(binomial.value(l - 1, k - 1), a[k]);
      sum = add(sum, k == l ? term : mul(term, z[l - k]));
    }
    target[l] = add(target[l], sum);
  }
}

void Expansion::m2l(std::size_t source, std::size_t target, Vec2 source_centre,
                    Vec2 target_centre) {
  const BinCoeff& binomial = table_of(binomials);
  const Coefficients a = at(multipoles, source);
  Coefficients& b = at(locals, target);
  const std::array<Complex, 4> z = powers(widen(source_centre - target_centre));
  for (std::size_t l = 1; l <= 3; ++l) {
    // -a0 / l, then (-1)^k C(l+k-1, k-1) a_k / z^k for k = 1 .. 3, accumulated in that order;
    // the bracket is multiplied by 1 / z^l as a whole.
    Complex sum = div_real(neg(a[0]), static_cast<double>(l));
    for (std::size_t k = 1; k <= 3; ++k) {
      const double c = binomial.value(l + k - 1, k - 1);
      sum = add(sum, div(scale(k % 2 == 1 ? -c : c, a[k]), z[k]));
    }
    b[l] = add(b[l], mul(div(Complex{1.0, 0.0}, z[l]), sum));
  }
}

void Expansion::l2l(Vec2 parent_centre, Vec2 child_centre, std::size_t parent, std::size_t child) {
  const BinCoeff& binomial = table_of(binomials);
  const Coefficients b = at(locals, parent);
  Coefficients& target = at(locals, child);
  const std::array<Complex, 4> w = powers(widen(child_centre - parent_centre));
  // Coefficient 0 is never evaluated, so it is not translated.
  for (std::size_t l = 1; l <= 3; ++l) {
    Complex sum = scale(binomial.value(l, l), b[l]);
    for (std::size_t k = l + 1; k <= 3; ++k)
      sum = add(sum, mul(scale(binomial.value(k, l), b[k]), w[k - l]));
    target[l] = add(target[l], sum);
  }
}

void Expansion::l2p(Vec2& displacement, Vec2 centre, Vec2 position, std::size_t v) const {
  const Coefficients& b = at(locals, v);
  const Complex z = widen(position - centre);
  const Complex d = add(add(b[1], mul(scale(2.0, b[2]), z)), mul(scale(3.0, b[3]), mul(z, z)));
  // The gradient of the real potential is the conjugate of the complex derivative.
  displacement.x += round_to_f32(d.re);
  displacement.y -= round_to_f32(d.im);
}

void Expansion::handle_pairs(const SpatialTree& tree, std::span<const Vec2> positions,
                             std::span<const float> node_sizes, std::span<Vec2> displacements,
                             std::optional<std::size_t> v) {
  const std::size_t node_index = v.value_or(tree.root());
  const TreeNode& node = tree.node(node_index);
  if (node.child_count != 0 && node.point_count > k_direct_node_points) {
    for (const std::uint32_t child : tree.children_of(node_index))
      handle_pairs(tree, positions, node_sizes, displacements, child);
    tree.forall_ordered_pairs_of_children(node_index, [&](std::size_t a, std::size_t b) {
      handle_pair(tree, positions, node_sizes, displacements, a, b);
    });
  } else if (node.point_count > 1) {
    const std::span<const spatial_tree::TreePoint> points = tree.points();
    const std::size_t end = std::size_t{node.first_point} + node.point_count;
    for (std::size_t t = node.first_point; t < end; ++t)
      for (std::size_t u = t + 1; u < end; ++u)
        p2p_evaluate_displacement(displacements, points, positions, node_sizes, t, u);
  }
}

void Expansion::handle_pair(const SpatialTree& tree, std::span<const Vec2> positions,
                            std::span<const float> node_sizes, std::span<Vec2> displacements,
                            std::size_t a, std::size_t b) {
  const TreeNode& node_a = tree.node(a);
  const TreeNode& node_b = tree.node(b);
  const Vec2 centre_a = tree.centre(a);
  const Vec2 centre_b = tree.centre(b);
  const float dx = centre_a.x - centre_b.x;
  const float dy = centre_a.y - centre_b.y;
  const float r2 = ((dx * dx) + (dy * dy)) + 0.0f;
  const float m = max_num(tree.size(a), tree.size(b));
  if (r2 > (m + m) * m) {
    if (node_a.point_count > k_direct_far_points || node_b.point_count > k_direct_far_points) {
      m2l(a, b, centre_a, centre_b);
      m2l(b, a, centre_b, centre_a);
    } else {
      direct_pairs(tree, positions, node_sizes, displacements, node_a, node_b);
    }
    return;
  }
  if (node_a.child_count != 0 && node_b.child_count != 0 &&
      (node_a.point_count > k_direct_near_points || node_b.point_count > k_direct_near_points)) {
    // Split the larger cell; the node kept whole stays the first argument.
    if (node_a.level < node_b.level) {
      for (const std::uint32_t c : tree.children_of(b))
        handle_pair(tree, positions, node_sizes, displacements, a, c);
    } else {
      for (const std::uint32_t c : tree.children_of(a))
        handle_pair(tree, positions, node_sizes, displacements, b, c);
    }
    return;
  }
  direct_pairs(tree, positions, node_sizes, displacements, node_a, node_b);
}

void p2p_evaluate_displacement(std::span<Vec2> displacements,
                               std::span<const spatial_tree::TreePoint> points,
                               std::span<const Vec2> positions, std::span<const float> node_sizes,
                               std::size_t t, std::size_t u) {
  const std::size_t i = at(points, t).index;
  const std::size_t j = at(points, u).index;
  const float s = at(node_sizes, j) + at(node_sizes, i);
  const Vec2 d = at(positions, i) - at(positions, j);
  const float r2 = d.x * d.x + d.y * d.y;
  // Softened near zero distance, so coincident nodes exert exactly 0 on each other.
  const float den = max_num(r2, s / 4.0f);
  const Vec2 f{(d.x * s) / den, (s * d.y) / den};
  at(displacements, i) += f;
  at(displacements, j) -= f;
}

}  // namespace quorvane::graph::layout::multipole
