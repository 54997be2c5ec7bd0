#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <random>

#include "graph/layout/multipole/expansion/points.hpp"

namespace quorvane::testing {

// Points with the values that stress the pair law and its order of additions: coincident
// points, zero, negative, tiny, NaN and infinite sizes and coordinates (subnormal ones
// included), and starting sums with signed zeros, NaN and infinities.
inline graph::layout::multipole::expansion::PointArrays awkward_points(std::size_t n,
                                                                       unsigned seed) {
  std::mt19937 random(seed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto pick = [&](std::initializer_list<float> specials, float low, float high) {
    if (random() % 4 == 0) return *(specials.begin() + random() % specials.size());
    return std::uniform_real_distribution<float>(low, high)(random);
  };
  graph::layout::multipole::expansion::PointArrays points;
  points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    points.x[i] = pick({0.0f, 0.5f, -0.25f, 1e-20f, 1e-40f, 1e30f, nan, inf}, -1.0f, 1.0f);
    points.y[i] = pick({0.0f, 0.5f, -0.0f, 3e-39f, -inf}, -1.0f, 1.0f);
    points.weight[i] = pick({0.02f, 0.0f, -0.0f, -1.0f, 1e-44f, nan, inf}, 0.0f, 0.1f);
    points.dx[i] = pick({0.0f, -0.0f, nan, inf}, -2.0f, 2.0f);
    points.dy[i] = pick({0.0f, -0.0f, -inf}, -2.0f, 2.0f);
  }
  return points;
}

}  // namespace quorvane::testing
